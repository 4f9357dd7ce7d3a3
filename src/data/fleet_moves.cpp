#include "data/fleet_moves.h"

#include <thread>

#include "data/fleet_directory.h"
#include "data/servers.h"
#include "sql/servers.h"

namespace zelk::fleet {

namespace {

std::string createTableText(const zelk::detail::DirectoryDdl& ddl) {
  const std::string text(ddl.shortText);
  const std::string body = "(tenant " + text + "(255) NOT NULL PRIMARY KEY, source " + text +
                           "(255) NOT NULL, target " + text + "(255) NOT NULL, step " + text +
                           "(16) NOT NULL, keep_source " + text + "(8) NOT NULL, updated_at " +
                           std::string(ddl.timestamp) + " NOT NULL DEFAULT CURRENT_TIMESTAMP)";
  return ddl.createIfMissing(kMovesTable, body);
}

}  // namespace

Result<MoveLog> MoveLog::Open(const ZELK& control, const std::string& db) {
  const Cfg& cfg = control.Config();
  const auto* kind = zelk::detail::findServerKind(cfg.Driver);
  const auto* driver = sql::detail::findServerDriver(cfg.Driver);
  if (!kind || !driver) return {{}, Error("not support driver " + cfg.Driver)};
  auto [pool, err] = sql::DB::Open(cfg.Driver, cfg.dns(db));
  if (err) return {{}, err};
  MoveLog log;
  log.numbered_ = driver->numberedPlaceholders;
  log.pool_ = std::move(pool);
  const std::string create = createTableText(kind->directory);
  Error createErr = log.pool_.Exec(create).err;
  // As for the directory: PostgreSQL may refuse one of two concurrent
  // CREATE TABLE IF NOT EXISTS on its catalogue's key; the table is there.
  for (int attempt = 0; createErr && attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    createErr = log.pool_.Exec(create).err;
  }
  if (createErr) {
    log.Close();
    return {{}, createErr};
  }
  return {std::move(log), Error()};
}

std::string MoveLog::statement(std::string_view text) const {
  return numbered_ ? NumberedPlaceholders(text) : std::string(text);
}

Result<std::optional<MoveRecord>> MoveLog::Find(const std::string& tenant) {
  auto [rows, err] = pool_.Query(statement("SELECT tenant, source, target, step, keep_source FROM "
                                           "zelk_fleet_moves WHERE tenant = ?"),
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
      pool_
          .Exec(statement("INSERT INTO zelk_fleet_moves (tenant, source, target, step, "
                          "keep_source) VALUES (?, ?, ?, ?, ?)"),
                {r.tenant, r.source, r.target, r.step, std::string(r.keepSource ? "keep" : "drop")})
          .err;
  if (err && err.Category() == ErrorCategory::DuplicateKey) return {false, Error()};
  if (err) return {false, err};
  return {true, Error()};
}

Error MoveLog::SetStep(const std::string& tenant, const std::string& step) {
  return pool_
      .Exec(statement("UPDATE zelk_fleet_moves SET step = ?, updated_at = CURRENT_TIMESTAMP "
                      "WHERE tenant = ?"),
            {step, tenant})
      .err;
}

Error MoveLog::Remove(const std::string& tenant) {
  return pool_.Exec(statement("DELETE FROM zelk_fleet_moves WHERE tenant = ?"), {tenant}).err;
}

Result<bool> MoveLog::SetDirectoryState(const std::string& tenant, const std::string& server,
                                        TenantState state) {
  auto [res, err] = pool_.Exec(statement("UPDATE zelk_fleet_directory SET state = ?, updated_at = "
                                         "CURRENT_TIMESTAMP WHERE tenant = ? AND server = ?"),
                               {std::string(TenantStateName(state)), tenant, server});
  if (err) return {false, err};
  return {res.RowsAffected().value > 0, Error()};
}

Result<bool> MoveLog::Flip(const std::string& tenant, const std::string& from,
                           const std::string& to) {
  auto [res, err] = pool_.Exec(
      statement("UPDATE zelk_fleet_directory SET server = ?, state = ?, last_error = NULL, "
                "updated_at = CURRENT_TIMESTAMP WHERE tenant = ? AND server = ?"),
      {to, std::string(TenantStateName(TenantState::Ready)), tenant, from});
  if (err) return {false, err};
  return {res.RowsAffected().value > 0, Error()};
}

}  // namespace zelk::fleet
