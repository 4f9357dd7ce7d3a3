#include "fleet_setup.h"

#include <cstdlib>

#include "demo/model.h"
#include "demo/model_release2.h"
#include "zelk/entities.h"

namespace fleetdemo {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

std::optional<Setup> ParseServers(const std::string& servers, const std::string& user,
                                  const std::string& password, std::string& error) {
  Setup setup;
  for (const std::string& item : split(servers, ',')) {
    // NAME=DRIVER@HOST:PORT
    auto eq = item.find('=');
    auto at = item.find('@', eq == std::string::npos ? 0 : eq);
    auto colon = item.rfind(':');
    if (eq == std::string::npos || at == std::string::npos || colon == std::string::npos ||
        colon < at) {
      error = "server \"" + item + "\" is not NAME=DRIVER@HOST:PORT";
      return std::nullopt;
    }
    zelk::Cfg cfg{.Driver = item.substr(eq + 1, at - eq - 1),
                  .Host = item.substr(at + 1, colon - at - 1),
                  .User = user,
                  .Password = password};
    const std::string port = item.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        port.size() > 5) {
      error = "server \"" + item + "\" has no valid port";
      return std::nullopt;
    }
    cfg.Port = std::stoll(port);
    if (cfg.Driver != "postgres" && cfg.Driver != "mysql" && cfg.Driver != "mssql") {
      error = "server \"" + item + "\": driver must be postgres, mysql or mssql";
      return std::nullopt;
    }
    if (!setup.control) setup.control = zelk::NewZELK(cfg);
    setup.members.push_back({.Name = item.substr(0, eq), .Server = zelk::NewZELK(cfg)});
  }
  return setup;
}

std::optional<Setup> SetupFromEnvironment(std::string& error) {
  std::string servers = env("ZELK_FLEET_SERVERS");
  if (servers.empty()) {
    error = "ZELK_FLEET_SERVERS is not set";
    return std::nullopt;
  }
  return ParseServers(servers, env("ZELK_FLEET_USER"), env("ZELK_FLEET_PASSWORD"), error);
}

zelk::Error RegisterDemoModel(int release) {
  zelk::Error err =
      zelk::AddEntities(std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
                        std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>());
  // Same table name: replaces release 1's entry.
  if (!err && release >= 2) err = zelk::AddEntities(demo::release2::Departments{});
  return err;
}

}  // namespace fleetdemo
