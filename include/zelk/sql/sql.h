// The generic SQL access layer: a connection pool (`DB`) over three drivers,
// with statements, result cursors, single-row results, transactions, single
// connections and prepared statements.
//
//   auto [db, err] = zelk::sql::DB::Open("postgres", "postgres://u:p@127.0.0.1:5432/app");
//   auto [res, err2] = db.Exec("UPDATE t SET n = n + 1 WHERE id = $1", {7});
//   auto [rows, err3] = db.Query("SELECT id, name FROM t WHERE n > $1", {0});
//   while (rows.Next()) {
//     long long id; std::string name;
//     if (auto e = rows.Scan(&id, &name)) return e;
//   }
//   if (auto e = rows.Err()) return e;
//
// Drivers and connection strings
//   "postgres"  libpq. `dsn` is anything libpq accepts (postgres:// URL or
//               key=value). Placeholders $1..$n.
//   "mysql"     MariaDB Connector/C. `dsn` is
//               [user[:password]@][tcp(host:port)|unix(path)]/[dbname][?opt=v&...]
//               with options multiStatements, parseTime, loc (UTC or Local),
//               charset (utf8mb4, the only one accepted), timeout (connect).
//               User and password may be percent-encoded.
//               Placeholders "?".
//   "mssql"     unixODBC + FreeTDS. `dsn` is
//               sqlserver://user:password@host[/instance][:port][?database=db&...]
//               translated into an ODBC connection string. Placeholders "?".
//
// Statements
//   A statement without arguments goes through the driver's simple path, so a
//   text may hold several statements separated by ";" (MySQL needs
//   multiStatements=true in the DSN). A statement with arguments is prepared
//   on the connection and the arguments are bound by the client library,
//   never written into the text. Prepared statements are kept per connection,
//   keyed by SQL text (at most 256 per connection, the least recently used
//   dropped first), so running the same text again skips the server's parse.
//   A cached statement that DDL has made stale (changed result columns or
//   parameter types, or forgotten by the server) is prepared again once,
//   outside a failed transaction.
//   On a Conn or Tx, read or close a Cursor before running the next statement
//   on it (MySQL results are streamed; the server accepts nothing else until
//   they are read).
//   Exec of a multi-statement text reports the rows affected summed over its
//   statements and, for MySQL, the last insert id that any of them generated.
//
// Errors
//   Server errors are `Error::Server(message, sqlstate, number)`:
//     postgres  message "pq: " + the server's primary message; SQLSTATE set;
//               number 0.
//     mysql     message "Error <number> (<sqlstate>): <server message>";
//               number = the server's error number (1060 ...), SQLSTATE set.
//     mssql     message "mssql: " + the driver's diagnostic text; SQLSTATE =
//               the ODBC SQLSTATE, number = the native error.
//   Errors of this layer itself start with "sql: " (see the constants below).
//   Every error has a Category() (zelk/error.h), mapped once by the driver
//   from its server's codes: the same for every server, so that callers
//   branch on it instead of on codes. The pool's own time limits and each
//   driver's I/O and connect limits are Timeout; a link that broke, a
//   session the server ended, and a connect that was refused are
//   ConnectionLost.
//
// Connections
//   The pool connects lazily and hands each call a connection of its own;
//   all DB methods are safe to call from many threads. A connection the driver
//   finds broken (socket closed, server killed the session, no answer within
//   the I/O time limit) is closed instead of being returned to the pool, and
//   an idle connection is checked for a closed socket before it is reused, so
//   the next call gets a fresh one.
//   A connection goes back to the pool only when its session is known to be
//   clean: no transaction left open (a COMMIT or ROLLBACK that failed), no
//   result left unread, and the settings every session is pinned to still in
//   force. Any other connection is closed. A Conn's session is reset when the
//   Conn is given back (its settings and temporary tables go), or closed if
//   it cannot be.
//   Pinned settings: PostgreSQL sessions run with
//   standard_conforming_strings=on (backslashes in literals are plain
//   characters), TimeZone=UTC and DateStyle=ISO; MySQL sessions run with the
//   utf8mb4 character set and without NO_BACKSLASH_ESCAPES in sql_mode (so
//   that a backslash in a literal escapes, whatever the server's default), and
//   with autocommit on. Statements sent through the pool that change these
//   make their connection unfit for reuse: it is closed when given back.
//   Other session settings changed through DB's own Exec or Query stay on
//   that pooled connection: change session settings on a Conn.
//
// Time values
//   TimePoint is UTC. PostgreSQL sessions run with TimeZone=UTC; timestamp
//   without time zone is read and written as UTC. For MySQL the DSN option
//   loc=Local makes DATETIME/TIMESTAMP values local time of this process
//   (converted on the way in and out); parseTime=false returns them as text.
//   The zero TimePoint (0001-01-01) is written as 0001-01-01 00:00:00 and read
//   back as zero (MySQL's 0000-00-00 also reads as zero).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.h"
#include "zelk/sql/budget.h"
#include "zelk/sql/function_ref.h"
#include "zelk/sql/record_args.h"
#include "zelk/sql/scan.h"
#include "zelk/sql/value.h"

namespace zelk::sql {

namespace detail {
struct PoolState;
struct ConnLease;
struct CursorState;
class CurrentRow;
// A handle's statement time limit when it is the pool's own (see
// DB::WithStatementTimeout).
inline constexpr std::chrono::milliseconds kPoolsLimit{-1};
// How a handle's connections are handed out: the statement time limit they
// run at, and whether the session's role is set back when they come back
// (see DB::WithRoleRestored).
struct HandOut {
  std::chrono::milliseconds limit = kPoolsLimit;
  bool restoresRole = false;
};
class CursorWatch;
}  // namespace detail
class Cursor;
class DB;
namespace detail {
struct PoolWatch;
// Events of pools and cursors (src/sql/pool_watch.h).
void WatchCursor(Cursor& cursor, std::unique_ptr<CursorWatch> watch);
void WatchPool(DB& db, std::shared_ptr<const PoolWatch> watch);
}  // namespace detail

// "sql: no rows in result set": Row::Scan when the query returned no row.
const Error& ErrNoRows();
bool IsNoRows(const Error& err);
// "sql: database is closed": any call on a closed DB.
const Error& ErrDBClosed();
// "sql: connection is already closed": calls on a closed Conn.
const Error& ErrConnDone();
// "sql: transaction has already been committed or rolled back".
const Error& ErrTxDone();
// "sql: Rows are closed": Columns/ColumnTypes/Scan on a closed cursor.
const Error& ErrRowsClosed();

// Outcome of a statement that returns no rows.
// Threads: a plain value.
class ExecResult {
 public:
  ExecResult() = default;
  ExecResult(long long rowsAffected, long long lastInsertId, bool hasLastInsertId)
      : rows_(rowsAffected), lastId_(lastInsertId), hasLastId_(hasLastInsertId) {}

  // Rows changed by the (last) statement.
  Result<long long> RowsAffected() const { return {rows_, {}}; }
  // The key generated by the last INSERT (MySQL only). Other drivers return
  // the error "LastInsertId is not supported by this driver".
  Result<long long> LastInsertId() const;

 private:
  long long rows_ = 0;
  long long lastId_ = 0;
  bool hasLastId_ = false;
};

// Description of one result column.
struct ColumnType {
  std::string name;
  // The server's type name, upper case: "INT8", "VARCHAR", "CITEXT",
  // "DATETIME", "NVARCHAR", ...
  std::string databaseTypeName;
  // What a Value scanned from this column holds when it is not NULL.
  ValueType valueType = ValueType::Text;
  // -1 when the driver does not know.
  int nullable = -1;

  const std::string& Name() const { return name; }
  const std::string& DatabaseTypeName() const { return databaseTypeName; }
};

// A result cursor. Move-only; holds a connection until it is closed (by
// Close, by stepping past the last row of the last result set, or by the
// destructor). Used by one thread at a time.
class Cursor {
 public:
  Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // Column names of the current result set, or ErrRowsClosed().
  Result<std::vector<std::string>> Columns() const;
  // The same without copying; empty once closed.
  const std::vector<std::string>& ColumnNames() const;
  std::size_t ColumnCount() const;
  Result<std::vector<ColumnType>> ColumnTypes() const;

  // Steps to the next row of the current result set. False at the end or on
  // error (see Err); at the end of the last result set the cursor closes.
  bool Next();
  // Moves to the next result set of a multi-statement query; Next() then
  // reads its rows. False when there is none (or on error, see Err).
  bool NextResultSet();
  // The error that ended stepping, if any.
  Error Err() const;
  // Idempotent; returns the error of draining the connection, if any.
  Error Close();

  // Converts the current row into `dest`, one destination per column.
  Error ScanInto(std::span<const Dest> dest);
  template <class... D>
  Error Scan(D&&... dest) {
    if constexpr (sizeof...(D) == 0) {
      return ScanInto({});
    } else {
      const Dest all[] = {Dest(std::forward<D>(dest))...};
      return ScanInto(all);
    }
  }
  // Converts column `i` of the current row only.
  Error ScanColumn(std::size_t i, const Dest& dest);
  // Converts the current row into the fields of `record`: column i into
  // targets[i], for the first targets.size() columns. The conversions and
  // errors are ScanColumn's; the driver does the common ones straight from
  // its buffers, in one call per row.
  Error ScanRecord(const ColumnTargets& targets, void* record);
  // Column `i` of the current row as the driver decoded it (NULL is a Value
  // with IsNull()). Valid until the next call to Next/Close. No copy.
  const Value& At(std::size_t i) const;
  // Whether column `i` of the current row is NULL (true outside a row).
  bool IsNull(std::size_t i) const;
  // Rows of the current result set that Next has not reached yet, when the
  // driver holds the whole set (PostgreSQL); 0 when it does not know. Lets a
  // reader size its buffer once.
  std::size_t RemainingRows() const;
  // RemainingRows where the driver knows it, otherwise the driver's guess
  // (MySQL: from the same statement's last result, up to a few thousand
  // rows). For sizing a buffer only.
  std::size_t ExpectedRows() const;

  explicit Cursor(std::unique_ptr<detail::CursorState> state);

 private:
  friend void detail::WatchCursor(Cursor& cursor, std::unique_ptr<detail::CursorWatch> watch);
  std::unique_ptr<detail::CursorState> s_;
};

// A row of a result read in place (DB::QueryEach): valid only while the
// reader it is handed to runs.
// Threads: the reader's own; valid only while the reader runs.
class RowView {
 public:
  explicit RowView(detail::CurrentRow& row) : row_(row) {}

  // Column names of the result.
  const std::vector<std::string>& ColumnNames() const;
  // As Cursor::ScanRecord.
  Error ScanRecord(const ColumnTargets& targets, void* record);
  // As Cursor::At: column `i` as the driver decoded it (a NULL Value past
  // the last column). Valid until the reader returns.
  const Value& At(std::size_t i) const;

 private:
  detail::CurrentRow& row_;
};

// The result of QueryRow: the error of running the query shows when the row
// is scanned.
// Threads: one at a time. Lifetime: holds its cursor until Scan.
class Row {
 public:
  Row() = default;
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(Cursor rows) : rows_(std::move(rows)) {}

  // Scans the first row and closes the cursor. ErrNoRows() when the query
  // returned no row; the query's own error when it failed.
  Error ScanInto(std::span<const Dest> dest);
  template <class... D>
  Error Scan(D&&... dest) {
    if constexpr (sizeof...(D) == 0) {
      return ScanInto({});
    } else {
      const Dest all[] = {Dest(std::forward<D>(dest))...};
      return ScanInto(all);
    }
  }
  // The error of running the query (not ErrNoRows), without scanning.
  const Error& Err() const { return err_; }

 private:
  Error err_;
  Cursor rows_;
  bool used_ = false;
};

enum class IsolationLevel : std::uint8_t {
  Default,
  ReadUncommitted,
  ReadCommitted,
  RepeatableRead,
  Serializable,
};

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::Default;
  bool readOnly = false;
  // PostgreSQL: the role the transaction runs under from its start (SET
  // LOCAL ROLE, sent with the BEGIN in one exchange), which ends with it;
  // empty: the session's. The other servers refuse a role.
  std::string role = {};
};

class Stmt;

// A transaction on one connection of the pool. Commit or Rollback ends it and
// gives the connection back; the destructor rolls back an unfinished one.
// Threads: one at a time. Lifetime: holds its connection until it ends.
class Tx {
 public:
  Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  Error Commit();
  Error Rollback();

  Result<ExecResult> Exec(std::string_view sql, ArgsView args = {});
  Result<Cursor> Query(std::string_view sql, ArgsView args = {});
  Row QueryRow(std::string_view sql, ArgsView args = {});
  Result<Stmt> Prepare(std::string_view sql);

  explicit Tx(std::shared_ptr<detail::ConnLease> lease);

 private:
  std::shared_ptr<detail::ConnLease> lease_;
};

// One connection taken out of the pool for the caller's exclusive use (session
// settings, temporary tables). Close gives it back.
// Threads: one at a time. Lifetime: holds its connection until Close.
class Conn {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  Error Ping();
  Error Close();

  Result<ExecResult> Exec(std::string_view sql, ArgsView args = {});
  Result<Cursor> Query(std::string_view sql, ArgsView args = {});
  Row QueryRow(std::string_view sql, ArgsView args = {});
  Result<Stmt> Prepare(std::string_view sql);
  Result<Tx> Begin(TxOptions opts = {});

  explicit Conn(std::shared_ptr<detail::ConnLease> lease);

 private:
  std::shared_ptr<detail::ConnLease> lease_;
};

// Time limits of a pool. Each applies to connections opened after it is set
// (the pool wait at once); zero or less means no limit.
struct Timeouts {
  // Establishing a connection, login included.
  std::chrono::milliseconds connect{10'000};
  // One exchange with the server: a statement that sends no answer (a stalled
  // or half-open connection) fails after this long and its connection is
  // closed. Also the limit on unacknowledged writes (TCP user timeout). A
  // statement that legitimately runs longer needs a larger value.
  std::chrono::milliseconds io{120'000};
  // How long a call waits for a free connection when the pool is at its
  // limit of open connections; then it fails with ErrPoolTimeout.
  std::chrono::milliseconds poolWait{30'000};
};

// "sql: timed out waiting for a free connection": the pool stayed at its
// limit of open connections for Timeouts::poolWait.
bool IsPoolTimeout(const Error& err);

struct PoolStats {
  int maxOpenConnections = 0;  // 0 = unlimited
  int openConnections = 0;     // in use + idle
  int inUse = 0;
  int idle = 0;
  long long waitCount = 0;                   // calls that waited for a connection
  std::chrono::nanoseconds waitDuration{0};  // total time waited
  long long maxIdleClosed = 0;               // closed because of SetMaxIdleConns
  long long maxIdleTimeClosed = 0;           // closed because of SetConnMaxIdleTime
  long long maxLifetimeClosed = 0;           // closed because of SetConnMaxLifetime
};

// A handle to a connection pool. Copies share the pool; the pool lives until
// Close is called (or the last copy goes away). All methods are thread-safe.
class DB {
 public:
  // A handle to no pool; every call returns ErrDBClosed().
  DB() = default;

  // Opens a pool for `driver` ("postgres", "mysql", "mssql") without
  // connecting. Errors: unknown driver, malformed connection string.
  static Result<DB> Open(std::string_view driver, std::string_view dsn);

  bool valid() const { return pool_ != nullptr; }
  const std::string& DriverName() const;

  // Connects if needed and checks that the server answers.
  Error Ping();
  // Closes idle connections now and the others when they are given back;
  // later calls fail with ErrDBClosed().
  Error Close();
  // Whether Close has been called (on any copy).
  bool Closed() const;
  // Closes the idle connections now, giving their budget slots back; the
  // pool stays open and connects again when it is next used.
  void CloseIdle();

  Result<ExecResult> Exec(std::string_view sql, ArgsView args = {});
  Result<Cursor> Query(std::string_view sql, ArgsView args = {});
  Row QueryRow(std::string_view sql, ArgsView args = {});
  // The same with the arguments read in place from a record's fields.
  Result<ExecResult> Exec(std::string_view sql, const RecordArgs& args);
  Result<Cursor> Query(std::string_view sql, const RecordArgs& args);
  // Runs a query whose rows are read as they come, on a connection held only
  // for this call: `read` is called with each row of the first result set,
  // in order, and the connection is given back before this returns. Saves
  // the Cursor that Query makes, for a statement whose few rows are read at
  // once (an INSERT ... RETURNING). Returns the first error of `read`, which
  // ends the reading, or else the error of running or reading the query.
  Error QueryEach(std::string_view sql, const RecordArgs& args, FunctionRef<Error(RowView&)> read);
  // Checks `sql` by preparing it on a connection; the Stmt then runs on any
  // connection of the pool, prepared there on first use.
  Result<Stmt> Prepare(std::string_view sql);
  // Runs `sql` as a Stmt of Prepare would (the prepared path, one statement
  // per text, even without arguments), without the check: a connection that
  // has not prepared it yet prepares it as it runs it.
  Result<Cursor> QueryPrepared(std::string_view sql, ArgsView args = {});
  Result<Tx> Begin(TxOptions opts = {});
  Result<Conn> AcquireConn();

  // Limits. n <= 0 means unlimited for open connections and "keep none" for
  // idle ones (default: unlimited open, 2 idle); durations <= 0 mean no limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  // Draws this pool's connections from `budget` (see ConnBudget), shared
  // with other pools. Call before the pool's first use; a pool keeps its
  // first budget (later calls change nothing).
  void UseBudget(const std::shared_ptr<ConnBudget>& budget);
  // The most connections of its budget this pool may hold: `n`, or n <= 0
  // for the budget's share (ConnBudget::SetTenantShare). A caller beyond it
  // waits for one of this pool's connections.
  void SetBudgetShare(int n);
  // Time limits (defaults: see Timeouts).
  void SetTimeouts(const Timeouts& t);
  Timeouts GetTimeouts() const;
  // The server's own time limit on each statement run on this pool's
  // connections: the server ends a statement that runs longer, with a
  // Timeout error that names the limit, and the connection stays usable.
  // PostgreSQL's statement_timeout, MariaDB's max_statement_time (MySQL's
  // max_execution_time, which bounds SELECT only), SQL Server's query
  // timeout in whole seconds. It is a session setting, set once on each
  // connection as it is made or first handed out after a change, so that
  // statements cost nothing more; behind a transaction pooler (PostgreSQL)
  // it goes with each transaction instead. Zero or less (the default): the
  // server's own default, and nothing is set.
  void SetStatementTimeout(std::chrono::milliseconds limit);
  // The limit in force for this handle's statements.
  std::chrono::milliseconds StatementTimeout() const;
  // A handle to the same pool whose statements (and its Stmts, Tx and
  // Conns) run under the limit `limit` (zero: the server's default) instead
  // of the pool's own, for callers that share one pool but not one limit.
  // Each connection is set to the limit of the handle it serves as it is
  // handed out: a round trip where it served another limit last, none
  // where it did not.
  DB WithStatementTimeout(std::chrono::milliseconds limit) const;
  // A handle to the same pool (keeping this one's time limit) whose
  // connections, given back after its statements, its Stmts and its Tx,
  // have the session's role set back to the one it had at connect before
  // they serve another caller: for callers whose statements may change it
  // (SET ROLE), on a pool that others share. The server reports no change
  // of role to the client, so the pool's own check on give-back cannot see
  // one; this costs a round trip per give-back (PostgreSQL: RESET ROLE).
  DB WithRoleRestored() const;
  PoolStats Stats() const;

  friend bool operator==(const DB& a, const DB& b) { return a.pool_ == b.pool_; }

 private:
  friend void detail::WatchPool(DB& db, std::shared_ptr<const detail::PoolWatch> watch);
  std::shared_ptr<detail::PoolState> pool_;
  // See WithStatementTimeout and WithRoleRestored.
  detail::HandOut handOut_;
};

// A prepared statement: runs `sql` with arguments, always through the
// prepared path (so one statement per text). Bound to the pool it came from
// (any connection), or to the Conn/Tx that prepared it.
// Threads: one at a time. Lifetime: one of a Conn or Tx runs only while that
// lives; one of the pool holds no connection.
class Stmt {
 public:
  Stmt() = default;

  Result<ExecResult> Exec(ArgsView args = {});
  Result<Cursor> Query(ArgsView args = {});
  Row QueryRow(ArgsView args = {});
  Error Close();
  const std::string& Sql() const { return sql_; }

  Stmt(std::shared_ptr<detail::PoolState> pool, std::shared_ptr<detail::ConnLease> lease,
       std::string sql, detail::HandOut handOut = {});

 private:
  std::shared_ptr<detail::PoolState> pool_;
  // Set for a statement of a Conn or Tx: it runs there while that lives.
  std::weak_ptr<detail::ConnLease> lease_;
  bool bound_ = false;
  std::string sql_;
  detail::HandOut handOut_;  // of the DB that prepared it
};

}  // namespace zelk::sql
