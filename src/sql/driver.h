// The contract between the pool and the three drivers. Internal: applications
// see only DB, Conn, Tx, Stmt and Cursor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.h"
#include "zelk/sql/function_ref.h"
#include "zelk/sql/sql.h"

namespace zelk::sql::detail {

// Maximum number of prepared statements a connection keeps.
inline constexpr std::size_t kStmtCacheSize = 256;

// An open result of one statement on one connection.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  virtual std::vector<ColumnType> ColumnTypes() const = 0;
  // Steps to the next row of the current result set and decodes it into
  // `row` (resized to the column count; its strings are reused). False at
  // the end of the set or on error, which is then stored in `err`.
  virtual bool Next(std::vector<Value>& row, Error& err) = 0;
  // Drivers whose rows arrive whole (as text, or in bound buffers) may leave
  // decoding to the first read of each column: their Next only steps and
  // leaves `row` alone, and DecodeColumn fills one Value of the current row
  // when it is asked for. A row read straight into a record then needs no
  // Values at all.
  virtual bool LazyDecode() const { return false; }
  // Rows of the current result set not yet stepped to, when the driver holds
  // the whole set; 0 when it does not know.
  virtual std::size_t RemainingRows() const { return 0; }
  // The rows a reader should make room for: RemainingRows where the driver
  // knows it, otherwise its guess (a statement that streams its rows guesses
  // from its last result). Only ever a size for a buffer.
  virtual std::size_t ExpectedRows() const { return RemainingRows(); }
  virtual void DecodeColumn(std::size_t /*i*/, Value& /*out*/) {}
  // For lazy drivers: whether column `i` of the current row is NULL.
  virtual bool IsNull(std::size_t /*i*/) const { return false; }
  // Writes the (non-NULL) column `i` of the current row straight into `dest`
  // (a plain, non-nullable destination) when the column's own type converts
  // to it exactly; false leaves `dest` untouched and the caller converts
  // through a Value. Saves decoding every value twice on the fetch path.
  virtual bool ScanDirect(std::size_t /*i*/, const Dest& /*dest*/) { return false; }
  // Reads columns `from`, from + 1, ... of the current row into `record`, one
  // target each, straight from the driver's buffers, and returns the index of
  // the first column it leaves to the caller (targets.size() when it read
  // them all): a NULL into a plain field, a value that does not convert
  // exactly, or a pair of column and field type it has no conversion for.
  // The caller converts that column through a Value, which gives the
  // reference result or error, and calls again from the next one. Drivers
  // choose each column's conversion once per result shape (ColumnTargets::id
  // and their own column types), so a row costs one call and no dispatch per
  // column. The default converts nothing.
  virtual std::size_t ScanRow(const ColumnTargets& /*targets*/, void* /*record*/,
                              std::size_t from) {
    return from;
  }
  virtual bool HasNextResultSet() = 0;
  // Moves to the next result set; false when there is none or on error.
  virtual bool NextResultSet(Error& err) = 0;
  // Reads and drops whatever the server still sends; idempotent.
  virtual Error Close() = 0;
};

// One connection to a server.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual Error Ping() = 0;
  // `prepared` false and no arguments: the simple (multi-statement) path.
  // Otherwise the statement is prepared (or taken from the connection's cache)
  // and the arguments are bound by the client library.
  virtual Result<ExecResult> Exec(std::string_view sql, ArgsView args, bool prepared) = 0;
  virtual Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, ArgsView args,
                                                    bool prepared) = 0;
  // The same with arguments read from a record's fields; no arguments takes
  // the simple path, as an empty ArgsView does. By default the fields become
  // Values first; drivers with encoders of their own read them in place.
  virtual Result<ExecResult> Exec(std::string_view sql, const RecordArgs& args);
  virtual Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, const RecordArgs& args);
  // Runs a query whose result is read before the call returns: `read` is
  // handed the open result and the result is closed after it; the first
  // error of the two (or of running the query) is returned. A driver may
  // then keep the result where the call is instead of on the heap, and keep
  // what it works out for reading it with the statement, for its next run.
  // By default Query, `read`, Close.
  virtual Error QueryInPlace(std::string_view sql, const RecordArgs& args,
                             FunctionRef<Error(DriverRows&)> read);
  // Prepares `sql` into the cache, reporting the server's error.
  virtual Error Prepare(std::string_view sql) = 0;
  virtual Error Begin(const TxOptions& opts) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // True once the driver has seen the connection fail; the pool then closes it.
  virtual bool Broken() const = 0;
  // Cheap check before an idle connection is reused (no round trip): false
  // when the server has closed it.
  virtual bool Alive() = 0;
  // Whether the session is as the pool hands connections out, as far as the
  // client can tell without a round trip: no transaction open, no result
  // pending, and the settings the driver pins at connect (quoting rules,
  // character set) still in force. A connection that is not clean is never
  // handed out again as it is (see PoolState::Release).
  virtual bool SessionClean() const { return !Broken(); }
  // Brings a session that a caller held for its own use (a Conn: session
  // settings, temporary tables) back to the state of a new connection, pins
  // included. False when that is not possible; the pool then closes it.
  virtual bool ResetSession() { return false; }
  // Sets the session's role back to the one it had at connect, for a
  // caller whose statements may have changed it (see DB::WithRoleRestored).
  // False when that is not possible; the pool then closes it. By default a
  // whole reset.
  virtual bool RestoreRole() { return ResetSession(); }

  // The server's own time limit on each statement of this session (zero:
  // the server's default), as last set. Compared on every hand-out, so it
  // is kept here rather than behind a virtual call.
  std::chrono::milliseconds StatementLimit() const { return statementLimit_; }
  // Has the server end any statement of this session that runs longer than
  // `limit` (zero: back to the server's default), from the next statement
  // on, through a reset of the session too. Drivers set it as a session
  // setting, once, so that statements cost nothing more; an error leaves
  // the limit as it was.
  virtual Error SetStatementLimit(std::chrono::milliseconds /*limit*/) {
    return Error("sql: this driver sets no server time limit on statements");
  }

 protected:
  std::chrono::milliseconds statementLimit_{0};
};

// Opens connections for one connection string, parsed once.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<DriverConn>> Connect() = 0;
  // The same within the pool's time limits; drivers that cannot apply them
  // connect with their own defaults.
  virtual Result<std::unique_ptr<DriverConn>> Connect(const Timeouts& /*limits*/) {
    return Connect();
  }
  // Takes over `conn`, an idle connection that another connector of the
  // same kind opened, as if this connector had opened it within `limits`:
  // only where the two differ in nothing but the database (and the login,
  // where the server can change a connection's login) and the connection
  // can change database. Its session is then reset as a new connection's
  // (prepared statements, temporary tables, variables and settings of the
  // other database gone, pins set again). False otherwise,
  // or when the change fails; the caller then closes `conn`.
  virtual bool Adopt(DriverConn& /*conn*/, const Timeouts& /*limits*/) { return false; }
};

Result<std::unique_ptr<Connector>> NewPostgresConnector(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewMysqlConnector(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewMssqlConnector(std::string_view dsn);

// True when the socket has something to read or is closed: an idle
// connection should have neither.
bool SocketReadable(int fd);

// BEGIN text for the options, in the standard spelling ("BEGIN", "BEGIN
// ISOLATION LEVEL ...", "START TRANSACTION READ ONLY" ...), shared by drivers.
std::string_view IsolationName(IsolationLevel level);

}  // namespace zelk::sql::detail
