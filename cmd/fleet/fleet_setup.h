// The fleet of the demo and benchmark programs: its servers from the
// environment, and the demo model in two releases.
//
//   ZELK_FLEET_SERVERS   NAME=DRIVER@HOST:PORT,...   e.g.
//                        pg1=postgres@127.0.0.1:5433,my1=mysql@127.0.0.1:3307
//                        (the first server also holds the tenant directory)
//   ZELK_FLEET_USER      login on every server
//   ZELK_FLEET_PASSWORD  its password (never taken from the command line)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/fleet.h"

namespace fleetdemo {

struct Setup {
  std::vector<zelk::FleetMember> members;
  std::shared_ptr<zelk::ZELK> control;
};

// Reads the servers from `servers` with `user` and `password`; sets `error`
// and returns nothing on a malformed list.
std::optional<Setup> ParseServers(const std::string& servers, const std::string& user,
                                  const std::string& password, std::string& error);
// The same from the environment variables above.
std::optional<Setup> SetupFromEnvironment(std::string& error);

// Registers the demo model: release 1 as the benchmark program has it,
// release 2 with one field more (Departments.Budget).
zelk::Error RegisterDemoModel(int release);

}  // namespace fleetdemo
