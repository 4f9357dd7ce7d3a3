// The record of the moves under way in a fleet: one table, zelk_fleet_moves,
// beside the tenant directory in the control database, one row per tenant
// being moved, holding the step the move has reached. With the directory
// it is what a rerun after a crash reads to finish or roll back a move:
//   tenant       the tenant's name (primary key: one move per tenant)
//   source       the member it is moved from
//   target       the member it is moved to
//   step         the last step the move began (see MoveStep)
//   keep_source  "keep" or "drop": what happens to the source afterwards
//   updated_at   when the row last changed
// The directory's row is the one truth of where the tenant lives; this
// table only says what else may have to be cleaned up. Its record type and
// migration: fleet_tables.h.
#pragma once

#include <optional>
#include <string>

#include "data/fleet_tables.h"
#include "zelk/dbcontext.h"
#include "zelk/fleet.h"

namespace zelk::fleet {

inline constexpr const char* kMovesTable = "zelk_fleet_moves";

struct MoveRecord {
  std::string tenant, source, target, step;
  bool keepSource = false;
};

class MoveLog {
 public:
  MoveLog() = default;

  // A pool on the control database `db` (which Directory::Open made), and
  // the table when missing.
  static Result<MoveLog> Open(const ZELK& control, const std::string& db);

  Result<std::optional<MoveRecord>> Find(const std::string& tenant);
  // False (no error) when a move of the tenant is recorded already.
  Result<bool> Insert(const MoveRecord& record);
  Error SetStep(const std::string& tenant, const std::string& step);
  Error Remove(const std::string& tenant);

  // The directory's row of `tenant`, changed only while it is on `server`:
  // its state, or its server (the flip, back to "ready"). False when the
  // row is not (or no longer) on `server`.
  Result<bool> SetDirectoryState(const std::string& tenant, const std::string& server,
                                 TenantState state);
  Result<bool> Flip(const std::string& tenant, const std::string& from, const std::string& to);

  void Close() { db_.Close(); }  // the fleet closes it on the way out

 private:
  ControlDatabase db_;
};

}  // namespace zelk::fleet
