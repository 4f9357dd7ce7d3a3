// Reading a tenant's tables row by row in key order, and loading rows into
// them in batches, on any server that transfer_servers.h lists. The rows
// travel in the encoding of row_codec.h, so what is read on one server can
// be digested, written to a file, or loaded on another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "data/transfer_model.h"
#include "data/transfer_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/sql/sql.h"
#include "zelk/transfer.h"
#include "zelk/types.h"

namespace zelk::detail {

// Where the rows that readTable reads go: one encoded row per call. An
// error ends the reading and is returned.
using RowSink = std::function<Error(std::string_view row)>;

// The tables of one tenant on one server, seen through `tx`.
struct TableAccess {
  const TransferServer& server;
  const IExecutor& names;  // quotes identifiers for the server
  // Tenants as schemas: the tenant's schema, which qualifies every table.
  std::string schema;
};

// The tables of `tenant` on `server` (its schema's where tenants are
// schemas).
TableAccess tableAccess(const ZELK& server, const TransferServer& kind, const std::string& tenant);
// The database that holds the tables of `tenant` on `server`: its own, or
// the shared one where tenants are schemas.
std::string rowsDatabase(const ZELK& server, const std::string& tenant);

// A pool with the server's login (and the handle's budget and time limits)
// on the database that holds tenant `dbName`'s tables on `server`'s server,
// for reading and loading its rows; the caller closes it. Refuses the names
// GetTenant refuses.
Result<sql::DB> openRowsPool(const ZELK& server, const std::string& dbName);
// The refusal openRowsPool gives for `server` whatever the tenant, if any.
Error checkRowsAccess(const ZELK& server);

// A transaction that sees one snapshot of the database for as long as it
// runs: what readTable and countRows read through.
Result<sql::Tx> beginSnapshot(sql::DB& pool);

// The rows of `table` as `tx` sees them.
Result<std::size_t> countRows(sql::Tx& tx, const TableAccess& access, const TransferTable& table);

// Every row of `table` in key order, encoded, handed to `sink`; the count
// and the digest of what was read. `sink` may be empty (the digest only).
Result<TableDigest> readTable(sql::Tx& tx, const TableAccess& access, const TransferTable& table,
                              const RowSink& sink);

// A connection set up for loading rows (see TransferServer::loadSession),
// with its transaction begun.
struct LoadSession {
  sql::Conn conn;
  sql::Tx tx;
};
Result<LoadSession> beginLoad(sql::DB& pool, const TransferServer& server);

// Multi-row INSERTs of encoded rows into one table, their keys as they are.
class TableLoader {
 public:
  TableLoader(sql::Tx& tx, const TableAccess& access, const TransferTable& table);

  // Takes one row; sends a batch when one is full. Errors name the table.
  Error Add(std::string_view row);
  // Sends what is left, then moves every generated column's counter past
  // the highest key the table holds.
  Error Finish() {
    if (Error err = Flush()) return err;
    return SetCounters();
  }
  // The two halves of Finish.
  Error Flush();
  Error SetCounters();
  // Rows per INSERT.
  std::size_t BatchRows() const { return batchRows_; }

 private:
  std::string insertText(std::size_t rows) const;

  sql::Tx& tx_;
  const TableAccess& access_;
  const TransferTable& table_;
  std::size_t batchRows_;
  std::size_t pending_ = 0;
  sql::Args args_;
  std::string fullBatchText_;
};

// Rows loaded into a database by several sessions at once, table after
// table: each session loads batches of the table in a transaction of its
// own, committed when the table ends, so that a table's rows are all in
// before those that refer to them. Not one transaction: for a database
// nobody uses before it is whole (a move's target).
// Threads: one caller; the sessions are its own threads.
class ParallelLoad {
 public:
  ParallelLoad(sql::DB& pool, const TableAccess& access, std::size_t sessions)
      : pool_(pool), access_(access), sessions_(sessions) {}
  ~ParallelLoad();
  ParallelLoad(const ParallelLoad&) = delete;
  ParallelLoad& operator=(const ParallelLoad&) = delete;

  Error Begin(const TransferTable& table);
  // Takes one row; errors of the sessions come back from here or End.
  Error Add(std::string_view row);
  // Waits for the table's rows, commits them, and moves the table's
  // counters past its keys.
  Error End();

 private:
  struct Shared;
  void work(const std::shared_ptr<Shared>& shared);
  Error push();

  sql::DB& pool_;
  const TableAccess& access_;
  std::size_t sessions_;
  const TransferTable* table_ = nullptr;
  std::size_t batchRows_ = 1;
  std::vector<std::string> batch_;
  std::shared_ptr<Shared> shared_;
};

// The rows of `table` removed through `tx`.
Error clearTable(sql::Tx& tx, const TableAccess& access, const TransferTable& table);

}  // namespace zelk::detail
