#include "data/tenant_rows.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "data/row_codec.h"

namespace zelk::detail {

namespace {

// Rows a PostgreSQL cursor hands over per FETCH: large enough that the
// round trips cost little, small enough that a batch of wide rows stays a
// few megabytes.
constexpr int kFetchRows = 5000;
constexpr const char* kCursorName = "zelk_transfer_rows";

// Placeholders per INSERT: well below what either server takes (65535),
// and rows per INSERT, past which a larger statement gains nothing.
constexpr std::size_t kMaxBatchArgs = 30000;
constexpr std::size_t kMaxBatchRows = 1000;

std::string q(const TableAccess& access, const std::string& name) {
  return access.names.quote({name});
}

// A table's name, qualified by the tenant's schema where it has one.
std::string qt(const TableAccess& access, const std::string& table) {
  return access.schema.empty() ? q(access, table) : access.names.quote({access.schema, table});
}

std::string selectText(const TableAccess& access, const TransferTable& table) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += q(access, table.columns[i].name);
  }
  sql += " FROM " + qt(access, table.name) + " ORDER BY ";
  for (std::size_t i = 0; i < table.keyColumns.size(); ++i) {
    const TransferColumn& key = table.columns[table.keyColumns[i]];
    if (i) sql += ", ";
    sql += access.server.orderTerm(q(access, key.name), key.kind);
  }
  return sql;
}

Error onTable(const Error& err, const TransferTable& table) {
  return err.WithMessage("table \"" + table.name + "\": " + err.Message());
}

// Reads the rows of one result: false when it held none.
Result<std::size_t> readResult(sql::Cursor& rows, const TransferTable& table, std::string& row,
                               RowDigest& digest, const RowSink& sink) {
  std::size_t n = 0;
  const std::size_t columns = table.columns.size();
  while (rows.Next()) {
    row.clear();
    for (std::size_t i = 0; i < columns; ++i) {
      if (Error err = encodeValue(rows.At(i), table.columns[i].kind, row)) {
        (void)rows.Close();  // the encoding error is the one to report
        return {n, err.WithMessage("column \"" + table.columns[i].name + "\": " + err.Message())};
      }
    }
    digest.Add(row);
    if (sink) {
      if (Error err = sink(row)) {
        (void)rows.Close();  // the sink's error is the one to report
        return {n, err};
      }
    }
    ++n;
  }
  return {n, rows.Err()};
}

}  // namespace

Error checkRowsAccess(const ZELK& server) {
  if (server.Config().Placement == Placement::Schema && server.Driver() != "postgres") {
    return Error("tenants are placed as schemas on PostgreSQL only");
  }
  return Error();
}

TableAccess tableAccess(const ZELK& server, const TransferServer& kind, const std::string& tenant) {
  const bool schema = server.Config().Placement == Placement::Schema;
  return {kind, *server.GetExecutor(), schema ? tenant : std::string()};
}

std::string rowsDatabase(const ZELK& server, const std::string& tenant) {
  const Cfg& cfg = server.Config();
  return cfg.Placement == Placement::Schema ? cfg.SharedDatabaseName() : tenant;
}

Result<sql::DB> openRowsPool(const ZELK& server, const std::string& dbName) {
  if (Error err = checkRowsAccess(server)) return {{}, err};
  const bool schema = server.Config().Placement == Placement::Schema;
  if (Error err = schema ? executorPostgres::checkSchemaName(dbName)
                         : server.GetExecutor()->checkTenantName(dbName)) {
    return {{}, err};
  }
  auto opened = sql::DB::Open(server.Driver(), server.Config().dns(rowsDatabase(server, dbName)));
  if (!opened.err) {
    opened.value.UseBudget(server.Budget());
    opened.value.SetTimeouts(server.Timeouts());
  }
  return opened;
}

Result<sql::Tx> beginSnapshot(sql::DB& pool) {
  return pool.Begin({.isolation = sql::IsolationLevel::RepeatableRead, .readOnly = true});
}

Result<std::size_t> countRows(sql::Tx& tx, const TableAccess& access, const TransferTable& table) {
  long long n = 0;
  if (Error err = tx.QueryRow("SELECT COUNT(*) FROM " + qt(access, table.name)).Scan(&n)) {
    return {0, onTable(err, table)};
  }
  return {std::size_t(n), Error()};
}

Result<TableDigest> readTable(sql::Tx& tx, const TableAccess& access, const TransferTable& table,
                              const RowSink& sink) {
  RowDigest digest;
  std::string row;
  TableDigest out{table.name, 0, {}};
  const std::string select = selectText(access, table);
  if (access.server.serverCursor) {
    if (Error err =
            tx.Exec("DECLARE " + std::string(kCursorName) + " NO SCROLL CURSOR FOR " + select)
                .err) {
      return {{}, onTable(err, table)};
    }
    const std::string fetch =
        "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM " + kCursorName;
    for (;;) {
      auto [rows, err] = tx.Query(fetch);
      if (err) return {{}, onTable(err, table)};
      auto [n, readErr] = readResult(rows, table, row, digest, sink);
      out.Rows += n;
      if (readErr) return {{}, onTable(readErr, table)};
      if (n < std::size_t(kFetchRows)) break;
    }
    if (Error err = tx.Exec("CLOSE " + std::string(kCursorName)).err) {
      return {{}, onTable(err, table)};
    }
  } else {
    auto [stmt, prepErr] = tx.Prepare(select);
    if (prepErr) return {{}, onTable(prepErr, table)};
    auto [rows, err] = stmt.Query();
    if (err) {
      (void)stmt.Close();  // the query's error is the one to report
      return {{}, onTable(err, table)};
    }
    auto [n, readErr] = readResult(rows, table, row, digest, sink);
    out.Rows = n;
    (void)rows.Close();  // read to the end, or ended by readErr
    (void)stmt.Close();  // a statement of its own, used once
    if (readErr) return {{}, onTable(readErr, table)};
  }
  out.Digest = digest.Finish();
  return {std::move(out), Error()};
}

Result<LoadSession> beginLoad(sql::DB& pool, const TransferServer& server) {
  auto [conn, err] = pool.AcquireConn();
  if (err) return {{}, err};
  for (std::string_view sql : server.loadSession) {
    if (Error e = conn.Exec(sql).err) {
      (void)conn.Close();  // the set-up's error is the one to report
      return {{}, e};
    }
  }
  auto [tx, txErr] = conn.Begin();
  if (txErr) {
    (void)conn.Close();  // the BEGIN's error is the one to report
    return {{}, txErr};
  }
  return {LoadSession{std::move(conn), std::move(tx)}, Error()};
}

TableLoader::TableLoader(sql::Tx& tx, const TableAccess& access, const TransferTable& table)
    : tx_(tx), access_(access), table_(table) {
  const std::size_t columns = std::max<std::size_t>(table.columns.size(), 1);
  batchRows_ = std::clamp<std::size_t>(kMaxBatchArgs / columns, 1, kMaxBatchRows);
  args_.reserve(batchRows_ * columns);
  fullBatchText_ = insertText(batchRows_);
}

std::string TableLoader::insertText(std::size_t rows) const {
  std::string sql = "INSERT INTO " + qt(access_, table_.name) + " (";
  for (std::size_t i = 0; i < table_.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += q(access_, table_.columns[i].name);
  }
  sql += ") VALUES ";
  std::size_t n = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (std::size_t i = 0; i < table_.columns.size(); ++i) {
      if (i) sql += ',';
      sql += access_.server.numberedPlaceholders ? "$" + std::to_string(++n) : "?";
    }
    sql += ')';
  }
  return sql;
}

Error TableLoader::Add(std::string_view row) {
  std::size_t pos = 0;
  for (const auto& column : table_.columns) {
    sql::Value v;
    if (Error err = decodeValue(row, pos, column.kind, column.nullable, v)) {
      return onTable(err.WithMessage("column \"" + column.name + "\": " + err.Message()), table_);
    }
    args_.push_back(std::move(v));
  }
  if (pos != row.size()) return onTable(Error("a row holds more values than its columns"), table_);
  if (++pending_ == batchRows_) return Flush();
  return Error();
}

Error TableLoader::Flush() {
  if (pending_ == 0) return Error();
  const std::string partial = pending_ == batchRows_ ? std::string() : insertText(pending_);
  Error err = tx_.Exec(partial.empty() ? fullBatchText_ : partial, args_).err;
  args_.clear();
  pending_ = 0;
  return err ? onTable(err, table_) : Error();
}

Error TableLoader::SetCounters() {
  for (const auto& column : table_.columns) {
    if (!column.generated || !access_.server.counterSql) continue;
    std::optional<long long> highest;
    if (Error err = tx_.QueryRow("SELECT MAX(" + q(access_, column.name) + ") FROM " +
                                 qt(access_, table_.name))
                        .Scan(&highest)) {
      return onTable(err, table_);
    }
    const long long next = highest && *highest > 0 ? *highest + 1 : 1;
    if (Error err =
            tx_.Exec(access_.server.counterSql(column.name, qt(access_, table_.name), next)).err) {
      return onTable(err, table_);
    }
  }
  return Error();
}

struct ParallelLoad::Shared {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::vector<std::string>> queue;
  bool ended = false;
  Error err;  // the first error of any session
  std::vector<std::thread> threads;
};

ParallelLoad::~ParallelLoad() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->ended = true;
    if (!shared_->err) shared_->err = Error("the load was abandoned");
  }
  shared_->changed.notify_all();
  for (auto& t : shared_->threads) t.join();
}

void ParallelLoad::work(const std::shared_ptr<Shared>& shared) {
  Shared& sh = *shared;
  auto fail = [&](const Error& err) {
    std::lock_guard lock(sh.mu);
    if (!sh.err) sh.err = err;
    sh.changed.notify_all();
  };
  auto [load, err] = beginLoad(pool_, access_.server);
  if (err) return fail(onTable(err, *table_));
  TableLoader loader(load.tx, access_, *table_);
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(sh.mu);
      sh.changed.wait(lock, [&] { return !sh.queue.empty() || sh.ended || sh.err; });
      if (sh.err) return;  // the transaction rolls back as it goes
      if (sh.queue.empty()) break;
      batch = std::move(sh.queue.front());
      sh.queue.pop_front();
    }
    sh.changed.notify_all();
    for (const auto& row : batch) {
      if (Error e = loader.Add(row)) return fail(e);
    }
  }
  if (Error e = loader.Flush()) return fail(e);
  if (Error e = load.tx.Commit()) return fail(onTable(e, *table_));
}

Error ParallelLoad::Begin(const TransferTable& table) {
  table_ = &table;
  const std::size_t columns = std::max<std::size_t>(table.columns.size(), 1);
  batchRows_ = std::clamp<std::size_t>(kMaxBatchArgs / columns, 1, kMaxBatchRows);
  batch_.clear();
  shared_ = std::make_shared<Shared>();
  for (std::size_t i = 0; i < sessions_; ++i) {
    // Each session holds the table's shared state: End lets go of it.
    shared_->threads.emplace_back([this, shared = shared_] { work(shared); });
  }
  return Error();
}

Error ParallelLoad::push() {
  std::unique_lock lock(shared_->mu);
  // A few batches wait at most: the reader is held back to the sessions'
  // pace, and memory stays a few batches.
  shared_->changed.wait(lock, [&] {
    return shared_->queue.size() < 2 * sessions_ || static_cast<bool>(shared_->err);
  });
  if (shared_->err) return shared_->err;
  shared_->queue.push_back(std::move(batch_));
  batch_.clear();
  lock.unlock();
  shared_->changed.notify_all();
  return Error();
}

Error ParallelLoad::Add(std::string_view row) {
  batch_.emplace_back(row);
  return batch_.size() == batchRows_ ? push() : Error();
}

Error ParallelLoad::End() {
  Error err = batch_.empty() ? Error() : push();
  auto shared = std::move(shared_);
  {
    std::lock_guard lock(shared->mu);
    shared->ended = true;
  }
  shared->changed.notify_all();
  for (auto& t : shared->threads) t.join();
  if (err) return err;
  if (shared->err) return shared->err;
  // The counters, once every session's rows are in.
  auto [load, loadErr] = beginLoad(pool_, access_.server);
  if (loadErr) return onTable(loadErr, *table_);
  TableLoader loader(load.tx, access_, *table_);
  if (Error e = loader.SetCounters()) return e;
  if (Error e = load.tx.Commit()) return onTable(e, *table_);
  return Error();
}

Error clearTable(sql::Tx& tx, const TableAccess& access, const TransferTable& table) {
  Error err = tx.Exec("DELETE FROM " + qt(access, table.name)).err;
  return err ? onTable(err, table) : Error();
}

}  // namespace zelk::detail
