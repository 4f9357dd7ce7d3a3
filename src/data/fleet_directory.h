// The tenant directory of a fleet: one table in the control database that
// maps each tenant to its server, with its state and model fingerprint
// (its record type and migration: fleet_tables.h).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/fleet_tables.h"
#include "zelk/dbcontext.h"
#include "zelk/fleet.h"

namespace zelk::sql::detail {
struct ServerDriver;
}  // namespace zelk::sql::detail

namespace zelk::fleet {

// The directory table's name: prefixed so that it cannot meet a table of the
// application's model in the same database.
inline constexpr const char* kDirectoryTable = "zelk_fleet_directory";

class Directory {
 public:
  Directory() = default;

  // Creates `db` on the control server when missing, opens a pool on it
  // and migrates the directory table there.
  static Result<Directory> Open(const ZELK& control, const std::string& db);

  // The tenant's row, or nothing when the tenant is not in the directory.
  Result<std::optional<FleetTenant>> Find(const std::string& tenant);
  // Records a new tenant on `server` in state "creating". False (no error)
  // when a row for the tenant exists already: another caller placed it.
  Result<bool> InsertCreating(const std::string& tenant, const std::string& server);
  Error MarkReady(const std::string& tenant, const std::string& fingerprint);
  Error MarkFailed(const std::string& tenant, const std::string& error);
  // Records state `to` for the tenant when its row is in one of the states
  // `from`; false (no error) when it is not (or there is no row).
  Result<bool> ChangeState(const std::string& tenant, TenantState to,
                           std::initializer_list<TenantState> from);
  // Removes the row of a tenant being dropped.
  Error Remove(const std::string& tenant);
  // Tenant count of every server that holds at least one.
  Result<std::map<std::string, std::size_t>> CountByServer();
  // Every row, ordered by tenant.
  Result<std::vector<FleetTenant>> All();
  void Close() { db_.Close(); }  // the fleet closes it on the way out

 private:
  // Sets `set` (with `args`) and the time of change on the tenant's row
  // while it is in one of the states `from`.
  Result<sql::ExecResult> updateInStates(const std::string& tenant, std::string_view set,
                                         sql::Args args, std::initializer_list<TenantState> from);
  bool isDuplicateKey(const Error& err) const;

  const sql::detail::ServerDriver* driver_ = nullptr;
  ControlDatabase db_;
};

// The state named by `text`; Failed for a text no build writes.
TenantState TenantStateFromName(std::string_view text);

}  // namespace zelk::fleet
