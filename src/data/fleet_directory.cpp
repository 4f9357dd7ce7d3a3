// The tenant directory's statements for each server kind, and the reading
// and writing of its rows.
#include "fleet_directory.h"

#include <algorithm>
#include <thread>

#include "data/servers.h"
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

std::string createTableText(const zelk::detail::DirectoryDdl& ddl) {
  const std::string columns =
      "(tenant %T(255) NOT NULL PRIMARY KEY, server %T(255) NOT NULL, state %T(16) NOT NULL, "
      "fingerprint %T(64) NULL, last_error %X NULL, updated_at %D NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP)";
  std::string body;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == '%' && i + 1 < columns.size()) {
      char c = columns[++i];
      body += c == 'T' ? ddl.shortText : c == 'X' ? ddl.longText : ddl.timestamp;
    } else {
      body += columns[i];
    }
  }
  return ddl.createIfMissing(kDirectoryTable, body);
}

constexpr const char* kSelectColumns =
    "SELECT tenant, server, state, COALESCE(fingerprint, ''), COALESCE(last_error, '') FROM "
    "zelk_fleet_directory";

Result<std::vector<FleetTenant>> readRows(Result<sql::Cursor> query) {
  auto& [rows, err] = query;
  if (err) return {{}, err};
  std::vector<FleetTenant> out;
  while (rows.Next()) {
    FleetTenant t;
    std::string state;
    if (Error e = rows.Scan(&t.Tenant, &t.Server, &state, &t.Fingerprint, &t.LastError)) {
      return {{}, e};
    }
    t.State = TenantStateFromName(state);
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
  dir.kind_ = zelk::detail::findServerKind(cfg.Driver);
  dir.driver_ = sql::detail::findServerDriver(cfg.Driver);
  if (!dir.kind_ || !dir.driver_) return {{}, Error("not support driver " + cfg.Driver)};
  auto [pool, err] = openDb();
  if (err) return {{}, err};
  dir.pool_ = std::move(pool);
  if (Error e = dir.createTable()) {
    dir.Close();
    return {{}, e};
  }
  return {std::move(dir), Error()};
}

Error Directory::createTable() {
  const std::string text = createTableText(kind_->directory);
  Error err = pool_.Exec(text).err;
  // Two processes creating the table at once: PostgreSQL lets one of them
  // fail on its catalogue's unique key even with IF NOT EXISTS. The table
  // is there then; running the statement again confirms it.
  for (int attempt = 0; err && attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = pool_.Exec(text).err;
  }
  return err;
}

std::string NumberedPlaceholders(std::string_view text) {
  std::string out;
  int n = 0;
  for (char c : text) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Directory::statement(std::string_view text) const {
  if (!driver_ || !driver_->numberedPlaceholders) return std::string(text);
  return NumberedPlaceholders(text);
}

bool Directory::isDuplicateKey(const Error& err) const {
  return driver_ && driver_->isDuplicateKey(err);
}

Result<std::optional<FleetTenant>> Directory::Find(const std::string& tenant) {
  auto [rows, err] =
      readRows(pool_.Query(statement(std::string(kSelectColumns) + " WHERE tenant = ?"), {tenant}));
  if (err) return {std::nullopt, err};
  if (rows.empty()) return {std::nullopt, Error()};
  return {std::move(rows.front()), Error()};
}

Result<bool> Directory::InsertCreating(const std::string& tenant, const std::string& server) {
  auto [res, err] = pool_.Exec(
      statement("INSERT INTO zelk_fleet_directory (tenant, server, state) VALUES (?, ?, ?)"),
      {tenant, server, std::string(TenantStateName(TenantState::Creating))});
  if (err && isDuplicateKey(err)) return {false, Error()};
  if (err) return {false, err};
  return {true, Error()};
}

namespace {

// The states a creation or migration records over: never a suspension,
// move or drop that another caller recorded meanwhile.
constexpr const char* kCreatedStates = " AND state IN ('creating', 'ready', 'failed')";

}  // namespace

Error Directory::MarkReady(const std::string& tenant, const std::string& fingerprint) {
  return pool_
      .Exec(statement(std::string("UPDATE zelk_fleet_directory SET state = ?, fingerprint = ?, "
                                  "last_error = NULL, updated_at = CURRENT_TIMESTAMP WHERE "
                                  "tenant = ?") +
                      kCreatedStates),
            {std::string(TenantStateName(TenantState::Ready)), fingerprint, tenant})
      .err;
}

Error Directory::MarkFailed(const std::string& tenant, const std::string& error) {
  return pool_
      .Exec(statement(std::string("UPDATE zelk_fleet_directory SET state = ?, last_error = ?, "
                                  "updated_at = CURRENT_TIMESTAMP WHERE tenant = ?") +
                      kCreatedStates),
            {std::string(TenantStateName(TenantState::Failed)), clippedError(error), tenant})
      .err;
}

Result<bool> Directory::ChangeState(const std::string& tenant, TenantState to,
                                    std::initializer_list<TenantState> from) {
  std::string text =
      "UPDATE zelk_fleet_directory SET state = ?, updated_at = CURRENT_TIMESTAMP WHERE tenant = ? "
      "AND state IN (";
  sql::Args args{std::string(TenantStateName(to)), tenant};
  for (TenantState state : from) {
    text += args.size() > 2 ? ", ?" : "?";
    args.push_back(std::string(TenantStateName(state)));
  }
  text += ")";
  auto [res, err] = pool_.Exec(statement(text), args);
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
  return pool_
      .Exec(statement("DELETE FROM zelk_fleet_directory WHERE tenant = ? AND state = ?"),
            {tenant, std::string(TenantStateName(TenantState::Dropping))})
      .err;
}

Result<std::map<std::string, std::size_t>> Directory::CountByServer() {
  auto [rows, err] =
      pool_.Query(statement("SELECT server, COUNT(*) FROM zelk_fleet_directory GROUP BY server"));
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
  return readRows(pool_.Query(statement(std::string(kSelectColumns) + " ORDER BY tenant")));
}

}  // namespace zelk::fleet
