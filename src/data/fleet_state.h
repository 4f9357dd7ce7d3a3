// What a Fleet holds, shared by its operations (placement and tenant
// handles, migration, queries across tenants).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fleet_directory.h"
#include "fleet_moves.h"
#include "zelk/fleet.h"

namespace zelk {

namespace detail {
class TenantGate;
}  // namespace detail

struct Fleet::State : std::enable_shared_from_this<Fleet::State> {
  FleetOptions options;
  std::vector<FleetMember> members;
  // Members whose pool the fleet opened, and so closes.
  std::vector<bool> openedByFleet;
  fleet::Directory directory;

  // The tenant handles this process has opened, one per tenant: the lock of
  // an entry makes concurrent callers for one tenant resolve it once.
  struct TenantEntry {
    std::mutex mu;
    std::shared_ptr<ZELKTenant> handle;
    std::string server;
    // What lets the handle's calls in: the gate of the database it is on,
    // which stays with the handle when a drop there makes a new one.
    std::shared_ptr<detail::TenantGate> gate;
  };
  std::mutex mu;  // guards `tenants` (not the entries)
  std::map<std::string, std::shared_ptr<TenantEntry>> tenants;

  // The record of moves, opened by the first move; the tenants this
  // process is moving now.
  std::mutex movesMu;
  bool movesOpen = false;
  fleet::MoveLog moves;
  std::set<std::string> moving;

  // The member called `name`, or null.
  const FleetMember* member(const std::string& name) const;
  std::shared_ptr<TenantEntry> entry(const std::string& tenant);

  // The open handle of a tenant: from this process's entries, else through
  // its directory row (`known` when the caller has read it already), else,
  // when `mayCreate`, placed and created. Errors name the tenant's server.
  Result<std::shared_ptr<ZELKTenant>> openTenant(const std::string& tenant, bool mayCreate,
                                                 const FleetTenant* known = nullptr);
};

namespace fleet {

// `err` with a message that names the tenant and its server in front of
// what the server or client said; SQLSTATE and error number are kept.
Error onServer(const Error& err, const std::string& tenant, const std::string& server);

// The refusal (TenantUnavailable) that a call of `tenant` meets in
// directory state `state`, for a call that may `write` or only reads.
Error stateRefusal(const std::string& tenant, TenantState state, bool write);

// Makes this process's handles of `tenant` on member `m` follow the
// directory's state for it (refusing what a suspension refuses, or nothing);
// returns the refusal that a GetTenant of the tenant meets in that state.
Error followState(const FleetMember& m, const std::string& tenant, TenantState state);

// Has the calls of this process's handles of `tenant` on `m` read its
// directory row again once what this process knows of it is
// options.StateRecheck old (see FleetOptions::StateRecheck).
void watchState(Fleet::State& s, const FleetMember& m, const std::string& tenant);

// The gate of `tenant` on `m` in this process now.
std::shared_ptr<detail::TenantGate> gateNow(const FleetMember& m, const std::string& tenant);

}  // namespace fleet

}  // namespace zelk
