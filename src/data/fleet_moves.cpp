#include "data/fleet_moves.h"

namespace zelk::fleet {

Result<MoveLog> MoveLog::Open(const ZELK& control, const std::string& db) {
  const Cfg& cfg = control.Config();
  auto [pool, err] = sql::DB::Open(cfg.Driver, cfg.dns(db));
  if (err) return {{}, err};
  auto [database, tableErr] = ControlDatabase::Open<zelk_fleet_moves>(control, db, pool);
  if (tableErr) return {{}, tableErr};
  MoveLog log;
  log.db_ = std::move(database);
  return {std::move(log), Error()};
}

Result<std::optional<MoveRecord>> MoveLog::Find(const std::string& tenant) {
  auto [rows, err] = db_.Query(
      "SELECT tenant, source, target, step, keep_source FROM zelk_fleet_moves WHERE tenant = ?",
      {tenant});
  if (err) return {std::nullopt, err};
  std::optional<MoveRecord> found;
  while (rows.Next()) {
    MoveRecord r;
    std::string keep;
    if (Error e = rows.Scan(&r.tenant, &r.source, &r.target, &r.step, &keep))
      return {std::nullopt, e};
    r.keepSource = keep == "keep";
    found = std::move(r);
  }
  if (Error e = rows.Err()) return {std::nullopt, e};
  return {std::move(found), Error()};
}

Result<bool> MoveLog::Insert(const MoveRecord& r) {
  Error err =
      db_.Exec(
             "INSERT INTO zelk_fleet_moves (tenant, source, target, step, keep_source) "
             "VALUES (?, ?, ?, ?, ?)",
             {r.tenant, r.source, r.target, r.step, std::string(r.keepSource ? "keep" : "drop")})
          .err;
  if (err && err.Category() == ErrorCategory::DuplicateKey) return {false, Error()};
  if (err) return {false, err};
  return {true, Error()};
}

Error MoveLog::SetStep(const std::string& tenant, const std::string& step) {
  return db_
      .Exec("UPDATE zelk_fleet_moves SET step = ?, updated_at = now() WHERE tenant = ?",
            {step, tenant})
      .err;
}

Error MoveLog::Remove(const std::string& tenant) {
  return db_.Exec("DELETE FROM zelk_fleet_moves WHERE tenant = ?", {tenant}).err;
}

Result<bool> MoveLog::SetDirectoryState(const std::string& tenant, const std::string& server,
                                        TenantState state) {
  auto [res, err] = db_.Exec(
      "UPDATE zelk_fleet_directory SET state = ?, updated_at = now() WHERE tenant = ? AND "
      "server = ?",
      {std::string(TenantStateName(state)), tenant, server});
  if (err) return {false, err};
  return {res.RowsAffected().value > 0, Error()};
}

Result<bool> MoveLog::Flip(const std::string& tenant, const std::string& from,
                           const std::string& to) {
  auto [res, err] = db_.Exec(
      "UPDATE zelk_fleet_directory SET server = ?, state = ?, last_error = NULL, "
      "updated_at = now() WHERE tenant = ? AND server = ?",
      {to, std::string(TenantStateName(TenantState::Ready)), tenant, from});
  if (err) return {false, err};
  return {res.RowsAffected().value > 0, Error()};
}

}  // namespace zelk::fleet
