// The reading and writing of the tenant directory's rows.
#include "fleet_directory.h"

#include <algorithm>
#include <thread>

#include "sql/servers.h"

namespace zelk::fleet {

namespace {

// Error texts are kept short enough for every server's column and cut at a
// character boundary, so that a UTF-8 message stays valid text.
std::string clippedError(const std::string& message) {
  constexpr std::size_t kMax = 4000;
  if (message.size() <= kMax) return message;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  return message.substr(0, end);
}

constexpr const char* kSelectColumns =
    "SELECT tenant, server, state, fingerprint, last_error FROM zelk_fleet_directory";

Result<std::vector<FleetTenant>> readRows(Result<sql::Cursor> query) {
  auto& [rows, err] = query;
  if (err) return {{}, err};
  std::vector<FleetTenant> out;
  while (rows.Next()) {
    FleetTenant t;
    std::string state;
    std::optional<std::string> fingerprint, lastError;
    if (Error e = rows.Scan(&t.Tenant, &t.Server, &state, &fingerprint, &lastError)) {
      return {{}, e};
    }
    t.State = TenantStateFromName(state);
    t.Fingerprint = fingerprint.value_or("");
    t.LastError = lastError.value_or("");
    out.push_back(std::move(t));
  }
  if (Error e = rows.Err()) return {{}, e};
  return {std::move(out), Error()};
}

}  // namespace

TenantState TenantStateFromName(std::string_view text) {
  if (text == "creating") return TenantState::Creating;
  if (text == "ready") return TenantState::Ready;
  if (text == "moving") return TenantState::Moving;
  if (text == "suspended") return TenantState::Suspended;
  if (text == "writes-suspended") return TenantState::WritesSuspended;
  if (text == "dropping") return TenantState::Dropping;
  return TenantState::Failed;
}

Result<Directory> Directory::Open(const ZELK& control, const std::string& db) {
  const Cfg& cfg = control.Config();
  OpenTenantPool openDb = [&]() -> Result<sql::DB> {
    return sql::DB::Open(cfg.Driver, cfg.dns(db));
  };
  auto [server, openErr] = sql::DB::Open(cfg.Driver, control.ConnectionString());
  if (openErr) return {{}, openErr};
  // Processes that start together may all create the control database at
  // once; the losers of that race succeed on a second look.
  Error createErr = control.GetExecutor()->createDb(db)(server, openDb);
  for (int attempt = 0; createErr && attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    createErr = control.GetExecutor()->createDb(db)(server, openDb);
  }
  (void)server.Close();  // only needed to create the database
  if (createErr) return {{}, createErr};

  Directory dir;
  dir.driver_ = sql::detail::findServerDriver(cfg.Driver);
  if (!dir.driver_) return {{}, Error("not support driver " + cfg.Driver)};
  auto [pool, err] = openDb();
  if (err) return {{}, err};
  auto [database, tableErr] = ControlDatabase::Open<zelk_fleet_directory>(control, db, pool);
  if (tableErr) return {{}, tableErr};
  dir.db_ = std::move(database);
  return {std::move(dir), Error()};
}

bool Directory::isDuplicateKey(const Error& err) const {
  return driver_ && driver_->isDuplicateKey(err);
}

Result<std::optional<FleetTenant>> Directory::Find(const std::string& tenant) {
  auto [rows, err] =
      readRows(db_.Query(std::string(kSelectColumns) + " WHERE tenant = ?", {tenant}));
  if (err) return {std::nullopt, err};
  if (rows.empty()) return {std::nullopt, Error()};
  return {std::move(rows.front()), Error()};
}

Result<bool> Directory::InsertCreating(const std::string& tenant, const std::string& server) {
  auto [res, err] =
      db_.Exec("INSERT INTO zelk_fleet_directory (tenant, server, state) VALUES (?, ?, ?)",
               {tenant, server, std::string(TenantStateName(TenantState::Creating))});
  if (err && isDuplicateKey(err)) return {false, Error()};
  if (err) return {false, err};
  return {true, Error()};
}

namespace {

// The states a creation or migration records over: never a suspension,
// move or drop that another caller recorded meanwhile.
constexpr std::initializer_list<TenantState> kCreatedStates = {
    TenantState::Creating, TenantState::Ready, TenantState::Failed};

}  // namespace

Result<sql::ExecResult> Directory::updateInStates(const std::string& tenant, std::string_view set,
                                                  sql::Args args,
                                                  std::initializer_list<TenantState> from) {
  if (from.size() == 0) return {sql::ExecResult(), Error()};
  // One "tenant = ? AND state = ?" per state, joined by OR: the compiler
  // takes neither an IN list nor an OR inside parentheses.
  std::string text = "UPDATE zelk_fleet_directory SET ";
  text += set;
  text += ", updated_at = now() WHERE ";
  const char* separator = "";
  for (TenantState state : from) {
    text += separator;
    text += "tenant = ? AND state = ?";
    separator = " OR ";
    args.push_back(tenant);
    args.push_back(std::string(TenantStateName(state)));
  }
  return db_.Exec(text, args);
}

Error Directory::MarkReady(const std::string& tenant, const std::string& fingerprint) {
  return updateInStates(tenant, "state = ?, fingerprint = ?, last_error = NULL",
                        {std::string(TenantStateName(TenantState::Ready)), fingerprint},
                        kCreatedStates)
      .err;
}

Error Directory::MarkFailed(const std::string& tenant, const std::string& error) {
  return updateInStates(tenant, "state = ?, last_error = ?",
                        {std::string(TenantStateName(TenantState::Failed)), clippedError(error)},
                        kCreatedStates)
      .err;
}

Result<bool> Directory::ChangeState(const std::string& tenant, TenantState to,
                                    std::initializer_list<TenantState> from) {
  auto [res, err] = updateInStates(tenant, "state = ?", {std::string(TenantStateName(to))}, from);
  if (err) return {false, err};
  auto [changed, countErr] = res.RowsAffected();
  if (countErr) return {false, countErr};
  // MySQL counts a row whose state was `to` already as unchanged.
  if (changed == 0 && std::find(from.begin(), from.end(), to) != from.end()) {
    auto [row, findErr] = Find(tenant);
    if (findErr) return {false, findErr};
    return {row && row->State == to, Error()};
  }
  return {changed > 0, Error()};
}

Error Directory::Remove(const std::string& tenant) {
  return db_
      .Exec("DELETE FROM zelk_fleet_directory WHERE tenant = ? AND state = ?",
            {tenant, std::string(TenantStateName(TenantState::Dropping))})
      .err;
}

Result<std::map<std::string, std::size_t>> Directory::CountByServer() {
  auto [rows, err] = db_.Query("SELECT server, COUNT(*) FROM zelk_fleet_directory GROUP BY server");
  if (err) return {{}, err};
  std::map<std::string, std::size_t> counts;
  while (rows.Next()) {
    std::string server;
    long long n = 0;
    if (Error e = rows.Scan(&server, &n)) return {{}, e};
    counts[server] = static_cast<std::size_t>(n);
  }
  if (Error e = rows.Err()) return {{}, e};
  return {std::move(counts), Error()};
}

Result<std::vector<FleetTenant>> Directory::All() {
  return readRows(db_.Query(std::string(kSelectColumns) + " ORDER BY tenant"));
}

}  // namespace zelk::fleet
