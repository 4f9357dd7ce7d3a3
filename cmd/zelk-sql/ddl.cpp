// zelk-sql ddl: the schema migration that the library would run for one
// entity type of the demo model, printed without a server.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "demo/model.h"
#include "zelk/entities.h"
#include "zelk/types.h"

namespace zelk::tool {

namespace {

int ddlUsageError(const std::string& message) {
  std::cerr << "zelk-sql ddl: " << message << " (see zelk-sql ddl --help)\n";
  return 2;
}

std::string demoTypeNames() {
  std::string names;
  for (const auto& [name, entity] : _entities.entitiesTypes) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace

void DdlHelp() {
  std::cout <<
      R"(zelk-sql ddl --dialect mssql|mysql|postgres --entity NAME

Prints the DDL commands that migrating the demo model's entity type NAME
(Employees, Departments, Users or WorkingDays) sends to a server of the
dialect, in the order they run, as one JSON array of strings: the tables of
the record types it owns first, then its own table, columns, indexes, unique
constraints and foreign keys. Nothing is sent anywhere.

Example:
  zelk-sql ddl --dialect postgres --entity Users
)";
}

int RunDdl(const std::vector<std::string>& args) {
  std::string dialect, entityName;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = a == "--dialect" ? &dialect : a == "--entity" ? &entityName : nullptr;
    if (!target) return ddlUsageError("unknown argument \"" + a + "\"");
    if (i + 1 >= args.size()) return ddlUsageError(a + " needs a value");
    *target = args[++i];
  }
  const IExecutor* executor = executorForDriver(dialect);
  if (!executor) return ddlUsageError("--dialect must be mssql, mysql or postgres");
  if (entityName.empty()) return ddlUsageError("--entity is missing");

  if (Error err =
          AddEntities(demo::Employees{}, demo::Departments{}, demo::Users{}, demo::WorkingDays{})) {
    std::cerr << "zelk-sql ddl: " << err.Message() << "\n";
    return 1;
  }
  auto it = _entities.entitiesTypes.find(entityName);
  if (it == _entities.entitiesTypes.end()) {
    return ddlUsageError("no entity type \"" + entityName + "\" in the demo model (" +
                         demoTypeNames() + ")");
  }

  auto [commands, err] = executor->getSQlCreateTable(std::make_shared<EntityType>(it->second));
  if (err) {
    std::cerr << "zelk-sql ddl: " << err.Message() << "\n";
    return 1;
  }
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& command : commands) texts.push_back(command->String());
  std::cout << texts.dump(2) << "\n";
  return 0;
}

}  // namespace zelk::tool
