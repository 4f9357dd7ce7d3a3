// The fleet's two tables in the control database, declared as record types
// and migrated and queried as any tenant's table: the executor's createTable
// makes them (or finds them made), and their statements are written once
// with "?" placeholders and compiled for the control server.
//
// Every text column is tagged "bin": a tenant's and a member's name compare
// byte for byte on every server ("a" and "A" are two tenants), where text
// columns otherwise ignore letter case. A table that an older build made
// with its own statement (varchar columns, on MySQL a utf8mb4_bin table)
// has every column already: its migration sends nothing, and the compiled
// statements read and write it as before.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/compiler.h"
#include "zelk/dbcontext.h"
#include "zelk/entity_type.h"
#include "zelk/reflect.h"
#include "zelk/values.h"

namespace zelk::fleet {

// One row per tenant: where it lives and its state (see fleet_directory.h).
struct zelk_fleet_directory {
  std::string tenant;
  std::string server;
  std::string state;
  std::optional<std::string> fingerprint;
  std::optional<std::string> last_error;
  TimePoint updated_at;
};
ZELK_RECORD(zelk_fleet_directory, ZELK_FIELD(tenant, "pk;bin;size:255"),
            ZELK_FIELD(server, "bin;size:255"), ZELK_FIELD(state, "bin;size:16"),
            ZELK_FIELD(fingerprint, "bin;size:64"), ZELK_FIELD(last_error, "bin"),
            ZELK_FIELD(updated_at, "df:now()"))

// One row per move under way (see fleet_moves.h).
struct zelk_fleet_moves {
  std::string tenant;
  std::string source;
  std::string target;
  std::string step;
  std::string keep_source;
  TimePoint updated_at;
};
ZELK_RECORD(zelk_fleet_moves, ZELK_FIELD(tenant, "pk;bin;size:255"),
            ZELK_FIELD(source, "bin;size:255"), ZELK_FIELD(target, "bin;size:255"),
            ZELK_FIELD(step, "bin;size:16"), ZELK_FIELD(keep_source, "bin;size:8"),
            ZELK_FIELD(updated_at, "df:now()"))

// A pool on the control database, whose statements are compiled for the
// control server as a tenant's are.
// Threads: as its pool once opened; Close on one thread, last.
class ControlDatabase {
 public:
  ControlDatabase() = default;

  // Takes `pool` (on database `db`, with the control server's login),
  // migrates the table of `Table` there, and compiles for both control
  // tables. The pool is closed when this fails.
  template <class Table>
  static Result<ControlDatabase> Open(const ZELK& control, const std::string& db, sql::DB pool) {
    return open(control, db, std::move(pool), TypeOf<Table>());
  }

  // `text` (the portable dialect, "?" placeholders) compiled for the
  // control server and run.
  Result<sql::Cursor> Query(std::string_view text, const sql::Args& args = {});
  Result<sql::ExecResult> Exec(std::string_view text, const sql::Args& args = {});

  void Close() { (void)pool_.Close(); }  // the fleet closes it on the way out

 private:
  static Result<ControlDatabase> open(const ZELK& control, const std::string& db, sql::DB pool,
                                      TypeInfo table);
  sql::DB pool_;
  std::shared_ptr<ICompiler> compiler_;
};

}  // namespace zelk::fleet
