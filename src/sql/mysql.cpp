// The "mysql" driver on MariaDB Connector/C.
//
// Statements without arguments go through mysql_real_query (the text protocol,
// several statements per text when multiStatements=true). Statements with
// arguments are prepared once per connection (MYSQL_STMT, binary protocol) and
// their arguments bound with MYSQL_BIND. Results are read unbuffered: rows are
// decoded while the server is still sending, and a cursor must be read or
// closed before the connection runs another statement.
//
// Sessions are pinned to what the compiler's literals assume: the utf8mb4
// character set on both sides, sql_mode without NO_BACKSLASH_ESCAPES (a
// backslash in a literal escapes), and autocommit on. The handshake's
// character set is not trusted for it (a server may ignore the client's, or
// run init_connect), so the pins are a statement of their own, sent with the
// session's first statement rather than in a round trip of their own: in
// front of a text when the connection takes several statements per text
// (the server stops at the first failing statement, so a failing pin fails
// the statement and nothing of it runs), before it otherwise. The server
// reports its status (transaction, escaping mode, pending results) in every
// answer, so SessionClean checks them without a round trip.
//
// The client library blocks the calling thread until the server answers, so
// the I/O time limit is kept by a StatementWatch over each call: at its
// deadline the watchdog sends KILL QUERY for the connection's thread from a
// short connection of the same login (a login may stop its own sessions'
// statements without any privilege), and the blocked call returns with the
// server's "interrupted" error; the session is then idle and the connection
// stays usable. A server that does not answer by the end of the grace has
// the connection's socket shut down under the call. The client's own read
// and write time limits (whole seconds) stay as a last resort behind it.
#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

#include "sql/closing_sockets.h"
#include "sql/direct.h"
#include "sql/driver.h"
#include "sql/error_categories.h"
#include "sql/mysql_dsn.h"
#include "sql/mysql_pins.h"
#include "sql/statement_watch.h"
#include "sql/stmt_cache.h"
#include "sql/time_range.h"

namespace zelk::sql::detail {
namespace {

using namespace std::chrono;

bool connectionLost(unsigned err) {
  return MysqlErrorCategory(err) == ErrorCategory::ConnectionLost;
}

// Called at once after the failing call, before anything else can change
// errno.
Error serverError(unsigned number, const char* state, const char* message) {
  ErrorCategory category = MysqlErrorCategory(number);
  // The client library reports a read or write that ran past the I/O time
  // limit as a lost connection; its socket layer leaves ETIMEDOUT in errno
  // then (after a closed socket it leaves the EAGAIN of its last read).
  // Cleared once read, so that a later error of another kind, whose last
  // system call left errno as it was, is not taken for a time limit too.
  if (category == ErrorCategory::ConnectionLost && errno == ETIMEDOUT) {
    category = ErrorCategory::Timeout;
  }
  errno = 0;
  std::string st = state ? state : "";
  std::string msg = "Error " + std::to_string(number);
  if (!st.empty()) msg += " (" + st + ")";
  msg += ": ";
  msg += message ? message : "";
  return Error::Server(std::move(msg), std::move(st), number, category);
}

// Error `e`, met after a statement went out: when the link broke (or no
// answer came within the I/O limit) before its answer was read, the server
// may have carried it out, committed it even. The client's "server has gone
// away" is its write failing, so nothing reached the server; a session the
// server ended while it was idle says so before it reads anything.
Error inFlight(Error e) {
  switch (e.Number()) {
    case CR_SERVER_LOST:  // the read failed or timed out after the write
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:  // KILL while the statement ran
    case ER_SERVER_SHUTDOWN:
      return e.WithOutcomeUnknown();
    default:
      return e;
  }
}

// Civil time <-> TimePoint. DATETIME holds a civil time without a zone;
// zelk writes and reads it as UTC, and sessions are pinned to time_zone
// '+00:00' so that the server's own times (NOW(), CURRENT_TIMESTAMP
// defaults) are UTC too. A local zone would be ambiguous in the hour its
// clocks repeat, and processes in different zones would read different
// instants from one row; the connection string's loc option is accepted
// and changes nothing.
TimePoint fromCivil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                    unsigned long us) {
  if (y == 0 && mo == 0 && d == 0) return TimePoint{};  // 0000-00-00
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && s == 0 && us == 0) return TimePoint{};
  sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return TimePoint(sys_time<microseconds>(day) + hours{h} + minutes{mi} + seconds{s} +
                   microseconds{us});
}

struct Civil {
  int y;
  unsigned mo, d, h, mi, s;
  unsigned long us;
};

Civil toCivil(TimePoint t) {
  if (t.IsZero()) return {1, 1, 1, 0, 0, 0, 0};
  auto tp = t.Time();
  auto secs = floor<seconds>(tp);
  auto us = (tp - secs).count();
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          unsigned(hms.hours().count()),
          unsigned(hms.minutes().count()),
          unsigned(hms.seconds().count()),
          (unsigned long)us};
}

// Parses "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" as civil time in UTC.
bool parseCivilText(std::string_view s, TimePoint& out) {
  if (s.starts_with("0000-00-00")) {
    out = TimePoint{};
    return true;
  }
  auto t = ParseTimeText(s);
  if (!t) return false;
  out = *t;
  return true;
}

ValueType valueTypeOf(const MYSQL_FIELD& f, bool parseTime) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? ValueType::Uint : ValueType::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ValueType::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ValueType::Decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      return parseTime ? ValueType::Time : ValueType::Text;
    case MYSQL_TYPE_BIT:
      return ValueType::Bytes;
    case MYSQL_TYPE_NULL:
      return ValueType::Null;
    default:
      return f.charsetnr == 63 ? ValueType::Bytes : ValueType::Text;
  }
}

std::string typeName(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return "TINYINT";
    case MYSQL_TYPE_SHORT:
      return "SMALLINT";
    case MYSQL_TYPE_LONG:
      return "INT";
    case MYSQL_TYPE_INT24:
      return "MEDIUMINT";
    case MYSQL_TYPE_LONGLONG:
      return "BIGINT";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_DATETIME:
      return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
      return "TIME";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return f.charsetnr == 63 ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return f.charsetnr == 63 ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      return f.charsetnr == 63 ? "BINARY" : "CHAR";
    default:
      return "";
  }
}

struct ColumnInfo {
  std::vector<std::string> names;
  std::vector<ValueType> kinds;
  std::vector<ColumnType> types;

  void load(MYSQL_FIELD* fields, unsigned n, bool parseTime) {
    names.resize(n);
    kinds.resize(n);
    types.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      names[i] = fields[i].name;
      kinds[i] = valueTypeOf(fields[i], parseTime);
      types[i] = {names[i], typeName(fields[i]), kinds[i],
                  (fields[i].flags & NOT_NULL_FLAG) ? 0 : 1};
    }
  }
};

// Decodes one text-protocol field.
void decodeText(ValueType k, const char* s, unsigned long len, Value& out) {
  std::string_view text(s, len);
  switch (k) {
    case ValueType::Int: {
      std::int64_t v;
      if (std::from_chars(s, s + len, v).ec == std::errc()) {
        out = Value(v);
        return;
      }
      break;
    }
    case ValueType::Uint: {
      std::uint64_t v;
      if (std::from_chars(s, s + len, v).ec == std::errc()) {
        out = Value(v);
        return;
      }
      break;
    }
    case ValueType::Double: {
      double v;
      if (std::from_chars(s, s + len, v).ec == std::errc()) {
        out = Value(v);
        return;
      }
      break;
    }
    case ValueType::Decimal:
      out.SetDecimal(text);
      return;
    case ValueType::Time: {
      TimePoint t;
      if (parseCivilText(text, t)) {
        out = Value(t);
        return;
      }
      break;
    }
    case ValueType::Bytes:
      out.SetBytes(text);
      return;
    default:
      break;
  }
  out.SetText(text);
}

// Owners of the client's objects, each freed by its own function.
template <auto Free>
struct FreedBy {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// The key of the server a connection with settings `dsn` goes to, for
// closing_sockets.h.
std::string serverKey(const MysqlDsn& dsn) {
  if (dsn.net == "unix") return "unix:" + dsn.socket;
  return dsn.host + ":" + std::to_string(dsn.port);
}

// The turn of the KILLs sent to server `server` (a serverKey): one at a
// time. MariaDB ends a session's wait in the server (a SLEEP, a lock wait)
// by taking the mutex it waits with, trying for up to a second, and KILLs
// sent at once to sessions that wait on one mutex hold each other up: of
// six KILL QUERYs of sleeping sessions sent together, about one in ten took
// one to two seconds to answer, and the statements of a pool cancelled at
// one deadline outlived the watch's grace so; one after the other, none
// took more than a few milliseconds.
//
// A mutex and a condition rather than a std::timed_mutex: ThreadSanitizer
// does not see the timed mutex's lock (pthread_mutex_clocklock) and takes
// each of its unlocks for the unlock of an unlocked mutex.
class KillTurn {
 public:
  // Takes the turn, waiting for it until `until`; false when it did not come.
  bool TakeUntil(steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!free_.wait_until(lock, until, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;
};

KillTurn& killTurn(const std::string& server) {
  static std::mutex mu;
  static auto* turns = new std::map<std::string, std::unique_ptr<KillTurn>>;
  std::lock_guard lock(mu);
  auto& turn = (*turns)[server];
  if (!turn) turn = std::make_unique<KillTurn>();
  return *turn;
}

// TLS as the connection string asks: asked for from Require on (the client
// refuses a server without TLS only when it checks the certificate's name:
// connectSession checks the others); the certificate's chain checked against
// the CA file from VerifyCA on, and the host name it names too for
// VerifyFull.
void setTlsOptions(MYSQL* m, const MysqlDsn& dsn) {
  if (dsn.tls == TlsMode::Off) return;
  const my_bool on = 1;
  mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  if (dsn.tls != TlsMode::Require) mysql_options(m, MYSQL_OPT_SSL_CA, path(dsn.tlsCa));
  mysql_options(m, MYSQL_OPT_SSL_CERT, path(dsn.tlsCert));
  mysql_options(m, MYSQL_OPT_SSL_KEY, path(dsn.tlsKey));
  if (dsn.tls == TlsMode::VerifyFull) mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
}

// Connects `m` with settings `dsn`, within client time limits in seconds
// (0: none). False on failure, which `m` then reports.
bool connectSession(MYSQL* m, const MysqlDsn& dsn, unsigned connectTimeout, unsigned ioTimeout) {
  if (connectTimeout > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (ioTimeout > 0) {
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  }
  mysql_options(m, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  const bool unix = dsn.net == "unix";
  if (!unix) {
    // The client takes the host "localhost" for its default socket
    // otherwise, whatever the port.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  }
  setTlsOptions(m, dsn);
  unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_PS_MULTI_RESULTS;
  if (dsn.multiStatements) flags |= CLIENT_MULTI_STATEMENTS;
  if (!mysql_real_connect(m, unix ? nullptr : dsn.host.c_str(), dsn.user.c_str(),
                          dsn.password.c_str(), dsn.dbname.empty() ? nullptr : dsn.dbname.c_str(),
                          unix ? 0 : dsn.port, unix ? dsn.socket.c_str() : nullptr, flags)) {
    return false;
  }
  // Without a check of the certificate the client goes on in plaintext
  // with a server that offers no TLS: such a session is not used.
  return dsn.tls == TlsMode::Off || mysql_get_ssl_cipher(m) != nullptr;
}

// Why connectSession failed: the client's message, with what it leaves
// unsaid about TLS (which check refused the server's certificate; that a
// server which offers TLS may refuse a plaintext login as a wrong password).
Error connectError(MYSQL* m, const MysqlDsn& dsn) {
  const unsigned number = mysql_errno(m);
  if (number == 0) {
    return Error(
        "mysql: the server does not support TLS, which the connection settings require "
        "(Cfg::TLS or Cfg::SSL): connection refused");
  }
  std::string msg = mysql_error(m);
  if (number == CR_SSL_CONNECTION_ERROR) {
    if (msg.find("Validation of SSL server certificate failed") != std::string::npos) {
      msg = "the server's certificate does not name the host \"" + dsn.host + "\": " + msg;
    } else if (msg.find("does not support") == std::string::npos && !dsn.tlsCa.empty()) {
      msg = "the server's certificate is not signed by a CA of " + dsn.tlsCa + ": " + msg;
    }
  } else if (number == ER_ACCESS_DENIED_ERROR && dsn.tls == TlsMode::Off &&
             (m->server_capabilities & CLIENT_SSL)) {
    msg +=
        " (the connection was not encrypted: a server that requires secure transport refuses "
        "a plaintext login so; set Cfg::TLS)";
  }
  return serverError(number, mysql_sqlstate(m), msg.c_str());
}

// mysql_close sends COM_QUIT and closes the socket without waiting; a
// duplicate of the socket stays open until the server has closed its end
// (see closing_sockets.h), which the next connection to that server waits
// for.
struct CloseConnection {
  std::string server;  // serverKey
  void operator()(MYSQL* m) const {
    if (!m) return;
    const my_socket socket = mysql_get_socket(m);
    // Not inherited by child processes: the duplicate outlives this call.
    const int fd = socket >= 0 ? fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1;
    mysql_close(m);
    if (fd >= 0) KeepUntilServerCloses(server, fd);
  }
};

using MysqlPtr = std::unique_ptr<MYSQL, CloseConnection>;
using ResultPtr = std::unique_ptr<MYSQL_RES, FreedBy<mysql_free_result>>;

// Frees an unbuffered result, which reads its unread rows to the end. True
// when an error ended them instead (a statement time limit): that error is
// the statement's own, and mysql_errno holds it.
bool dropFailed(MYSQL* m, ResultPtr res) {
  res.reset();
  return mysql_errno(m) != 0;
}

// The error of a call that the statement watch cancelled at the time limit,
// from `err`, the call's own. The session is idle again, and the connection
// usable, only when the server says it interrupted the statement: otherwise
// the KILL may be waiting for the session's next statement, or the link is
// shut, and the connection is marked broken.
Error overrun(const Error& err, WatchOutcome outcome, const StatementWatch& watch, bool* broken) {
  const auto n = err.Number();
  const bool interrupted = outcome == WatchOutcome::Cancelled &&
                           (n == ER_QUERY_INTERRUPTED || n == ER_STATEMENT_TIMEOUT);
  if (!interrupted) *broken = true;
  return OverrunError("mysql", watch.Limit(), err, interrupted);
}

// MySQL 8's number for a SELECT ended at max_execution_time; MariaDB's
// headers lack it.
constexpr unsigned kMysqlQueryTimeout = 3024;  // ER_QUERY_TIMEOUT

// Error `e` told as the session's statement time limit `limit` when the
// server ended the statement at it.
Error limitReached(Error e, std::chrono::milliseconds limit) {
  const auto n = unsigned(e.Number());
  if (limit.count() <= 0 || (n != ER_STATEMENT_TIMEOUT && n != kMysqlQueryTimeout)) return e;
  return ServerLimitError("mysql", limit, e);
}

// Runs `call`, one exchange with the server, under `watch`.
template <class Call>
auto watched(StatementWatch& watch, bool* broken, Call&& call) {
  auto r = RunWatched(watch, call, [&](const Error& err, WatchOutcome o) {
    return overrun(err, o, watch, broken);
  });
  if constexpr (std::is_same_v<decltype(r), Error>) {
    if (r) r = limitReached(std::move(r), watch.ServerLimit());
  } else {
    if (r.err) r.err = limitReached(std::move(r.err), watch.ServerLimit());
  }
  return r;
}

class MyConn;

// Rows of mysql_real_query (text protocol).
class TextRows final : public DriverRows {
 public:
  TextRows(MYSQL* m, ResultPtr res, const MysqlDsn& dsn, bool* broken, StatementWatch& watch)
      : m_(m), res_(std::move(res)), dsn_(dsn), broken_(broken), watch_(watch) {
    load();
  }
  ~TextRows() override { (void)Close(); }  // no caller left for the rest's error

  const std::vector<std::string>& Columns() const override { return cols_.names; }
  std::vector<ColumnType> ColumnTypes() const override { return cols_.types; }

  bool Next(std::vector<Value>& row, Error& err) override {
    if (!res_) return false;
    watch_.Arm();
    MYSQL_ROW r = mysql_fetch_row(res_.get());
    if (WatchOutcome o = watch_.Disarm(); o != WatchOutcome::InTime) {
      err = overrun(!r && mysql_errno(m_) ? fail() : Error(), o, watch_, broken_);
      return false;
    }
    if (!r) {
      if (mysql_errno(m_)) err = fail();
      return false;
    }
    unsigned long* lens = mysql_fetch_lengths(res_.get());
    std::size_t n = cols_.names.size();
    row.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!r[i]) {
        row[i].SetNull();
      } else {
        decodeText(cols_.kinds[i], r[i], lens[i], row[i]);
      }
    }
    return true;
  }

  bool HasNextResultSet() override { return !done_ && mysql_more_results(m_); }

  bool NextResultSet(Error& err) override {
    if (!HasNextResultSet()) return false;
    watch_.Arm();
    bool next = nextResultSet(err);
    if (WatchOutcome o = watch_.Disarm(); o != WatchOutcome::InTime) {
      err = overrun(err, o, watch_, broken_);
      done_ = true;
      return false;
    }
    return next;
  }

  Error Close() override {
    return watched(watch_, broken_, [this] { return close(); });
  }

 private:
  bool nextResultSet(Error& err) {
    res_.reset();
    int st = mysql_next_result(m_);
    if (st > 0) {
      err = fail();
      done_ = true;
      return false;
    }
    if (st < 0) {
      done_ = true;
      return false;
    }
    res_.reset(mysql_use_result(m_));
    if (!res_ && mysql_errno(m_)) {
      err = fail();
      done_ = true;
      return false;
    }
    load();
    return true;
  }

  Error close() {
    res_.reset();
    Error err;
    while (!done_ && mysql_more_results(m_)) {
      int st = mysql_next_result(m_);
      if (st != 0) {
        if (st > 0) err = fail();
        break;
      }
      if (dropFailed(m_, ResultPtr(mysql_use_result(m_)))) {
        err = fail();
        break;
      }
    }
    done_ = true;
    return err;
  }

  void load() {
    if (res_) {
      cols_.load(mysql_fetch_fields(res_.get()), mysql_num_fields(res_.get()), dsn_.parseTime);
    } else {
      cols_.load(nullptr, 0, dsn_.parseTime);
    }
  }
  // Rows come after the statement went out.
  Error fail() {
    if (connectionLost(mysql_errno(m_))) *broken_ = true;
    return inFlight(limitReached(serverError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)),
                                 watch_.ServerLimit()));
  }

  MYSQL* m_;
  ResultPtr res_;
  const MysqlDsn& dsn_;
  bool* broken_;
  StatementWatch& watch_;
  bool done_ = false;
  ColumnInfo cols_;
};

// How one column of a prepared statement's result goes into its field,
// chosen once per result shape from the column's kind and the field's type.
enum class MyOp : std::uint8_t {
  Skip,     // no field: not read
  Generic,  // no conversion of its own: left to the caller
  Int64,    // signed integer column into a 64-bit integer
  Integer,  // integer column into another integer (range-checked) or a bool
  Float32,
  Float64,
  Time,
  Text,
  Decimal,
};

MyOp opFor(ValueType kind, Dest::Type dest) {
  const bool integer =
      (dest >= Dest::Type::Int8 && dest <= Dest::Type::Uint64) || dest == Dest::Type::Bool;
  if (dest == Dest::Type::Discard) return MyOp::Skip;
  switch (kind) {
    case ValueType::Int:
      if (dest == Dest::Type::Int64) return MyOp::Int64;
      return integer ? MyOp::Integer : MyOp::Generic;
    case ValueType::Uint:
      return integer ? MyOp::Integer : MyOp::Generic;
    case ValueType::Double:
      if (dest == Dest::Type::Float32) return MyOp::Float32;
      return dest == Dest::Type::Float64 ? MyOp::Float64 : MyOp::Generic;
    case ValueType::Time:
      return dest == Dest::Type::Time ? MyOp::Time : MyOp::Generic;
    case ValueType::Text:
      return dest == Dest::Type::String ? MyOp::Text : MyOp::Generic;
    case ValueType::Decimal:
      return dest == Dest::Type::Decimal ? MyOp::Decimal : MyOp::Generic;
    default:
      return MyOp::Generic;
  }
}

// A prepared statement with its parameter and result bindings; closing it
// (mysql_stmt_close) is the destructor's.
struct PreparedStmt {
  explicit PreparedStmt(MYSQL_STMT* s) : stmt(s) {}
  ~PreparedStmt() {
    if (stmt) mysql_stmt_close(stmt);
  }
  PreparedStmt(const PreparedStmt&) = delete;
  PreparedStmt& operator=(const PreparedStmt&) = delete;

  MYSQL_STMT* const stmt;
  ColumnInfo cols;
  bool hasResult = false;
  // A StmtRows is reading this statement's result: running it again would
  // hand that cursor the new result.
  bool busy = false;
  std::vector<MYSQL_BIND> binds;
  // Result buffers: 8 bytes per number, a MYSQL_TIME, or a growing text buffer.
  std::vector<std::uint64_t> nums;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> strs;
  std::vector<unsigned long> lens;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errs;
  // The conversion of each column for the targets with id planFor (0: none);
  // binding the results again clears it.
  std::vector<MyOp> plan;
  std::uint64_t planFor = 0;
  // Rows of the last result read to its end: the guess at the next one's.
  std::size_t lastRows = 0;
};

// The error of a statement call that failed. An error the server sends
// after a result's rows (a statement interrupted once it had sent them: a
// SLEEP ended at max_statement_time, a KILL QUERY) is kept on the
// connection, not on the statement.
Error stmtError(MYSQL_STMT* s, bool* broken) {
  if (mysql_stmt_errno(s) == 0 && s->mysql && mysql_errno(s->mysql) != 0) {
    MYSQL* m = s->mysql;
    if (connectionLost(mysql_errno(m))) *broken = true;
    return serverError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  }
  if (connectionLost(mysql_stmt_errno(s))) *broken = true;
  return serverError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Rows of a prepared statement (binary protocol).
class StmtRows final : public DriverRows {
 public:
  StmtRows(PreparedStmt* ps, const MysqlDsn& dsn, bool* broken, StatementWatch& watch)
      : ps_(ps), dsn_(dsn), broken_(broken), watch_(watch) {
    ps_->busy = true;
  }
  ~StmtRows() override { (void)Close(); }  // no caller left for the rest's error

  const std::vector<std::string>& Columns() const override { return ps_->cols.names; }
  std::vector<ColumnType> ColumnTypes() const override { return ps_->cols.types; }

  bool Next(std::vector<Value>& /*row*/, Error& err) override {
    if (done_ || !ps_->hasResult) return false;
    watch_.Arm();
    int st = mysql_stmt_fetch(ps_->stmt);
    if (WatchOutcome o = watch_.Disarm(); o != WatchOutcome::InTime) {
      err = overrun(st == 1 ? stmtError(ps_->stmt, broken_) : Error(), o, watch_, broken_);
      done_ = true;
      return false;
    }
    if (st == MYSQL_NO_DATA) {
      atEnd_ = true;
      ps_->lastRows = fetched_;
      return false;
    }
    if (st == 1) {
      err = inFlight(limitReached(stmtError(ps_->stmt, broken_), watch_.ServerLimit()));
      done_ = true;
      return false;
    }
    if (st == MYSQL_DATA_TRUNCATED && !refetchTruncated(err)) return false;
    ++fetched_;
    return true;  // decoded column by column, when read
  }

  // The rows arrive one by one: the statement's last result, less the rows
  // read of this one, is the guess. Bounded, so that one large result does
  // not make every later small one reserve as much.
  std::size_t ExpectedRows() const override {
    constexpr std::size_t kMostGuessed = 4096;
    return ps_->lastRows > fetched_ ? std::min(ps_->lastRows - fetched_, kMostGuessed) : 0;
  }

  bool LazyDecode() const override { return true; }
  void DecodeColumn(std::size_t i, Value& out) override { decode(i, out); }
  bool IsNull(std::size_t i) const override {
    return ps_->nulls[i] || ps_->cols.kinds[i] == ValueType::Null;
  }

  // The bound buffers hold each value in its binary form: copy it into the
  // destination when that is the column's own type.
  bool ScanDirect(std::size_t i, const Dest& dest) override {
    switch (ps_->cols.kinds[i]) {
      case ValueType::Int:
        return storeInteger(dest, std::int64_t(ps_->nums[i]));
      case ValueType::Uint:
        return storeInteger(dest, std::uint64_t(ps_->nums[i]));
      case ValueType::Double: {
        double d;
        std::memcpy(&d, &ps_->nums[i], sizeof d);
        return storeDouble(dest, d);
      }
      case ValueType::Time: {
        if (dest.type() != Dest::Type::Time) return false;
        const MYSQL_TIME& t = ps_->times[i];
        *static_cast<TimePoint*>(dest.ptr()) =
            fromCivil(int(t.year), t.month, t.day, t.hour, t.minute, t.second, t.second_part);
        return true;
      }
      case ValueType::Text:
        return storeText(
            dest, std::string_view(ps_->strs[i].data(),
                                   std::min<std::size_t>(ps_->lens[i], ps_->strs[i].size())));
      case ValueType::Decimal:
        if (dest.type() != Dest::Type::Decimal) return false;
        static_cast<zelk::Decimal*>(dest.ptr())
            ->text.assign(ps_->strs[i].data(),
                          std::min<std::size_t>(ps_->lens[i], ps_->strs[i].size()));
        return true;
      default:
        return false;
    }
  }

  // The row's bound buffers straight into the record, each by the
  // conversion chosen for its column.
  std::size_t ScanRow(const ColumnTargets& targets, void* record, std::size_t from) override {
    PreparedStmt& ps = *ps_;
    if (ps.planFor != targets.id()) plan(targets);
    char* base = static_cast<char*>(record);
    const std::size_t n = targets.size();
    for (std::size_t i = from; i < n; ++i) {
      const MyOp op = ps.plan[i];
      if (op == MyOp::Skip) continue;
      if (op == MyOp::Generic) return i;
      const ColumnTarget& t = targets[i];
      void* field = base + t.offset;
      if (ps.nulls[i]) {
        if (!t.nullable) return i;  // the caller reports it
        t.nullable->reset(field);
        continue;
      }
      if (t.nullable) field = t.nullable->emplace(field);
      if (!convert(op, t, i, field)) return i;
    }
    return n;
  }

  bool HasNextResultSet() override { return false; }
  bool NextResultSet(Error&) override { return false; }

  Error Close() override {
    if (done_ && !ps_->busy) return {};
    done_ = true;
    ps_->busy = false;
    return watched(watch_, broken_, [this] {
      if (ps_->hasResult && !atEnd_) {
        for (int st = 0; st == 0 || st == MYSQL_DATA_TRUNCATED;) st = mysql_stmt_fetch(ps_->stmt);
      }
      return DrainStmt(*ps_, broken_);
    });
  }

  // Reads and drops the rest of a statement's results (a CALL sends its
  // result sets and then a status result), so that the connection is ready
  // for the next command.
  static Error DrainStmt(PreparedStmt& ps, bool* broken) {
    Error err;
    // A result without columns (an INSERT's) holds no rows to free. Freeing
    // reads the unread rows, and the error that may follow them ends up on
    // the connection.
    if (mysql_stmt_field_count(ps.stmt) > 0) {
      mysql_stmt_free_result(ps.stmt);
      if (mysql_errno(ps.stmt->mysql) != 0) return inFlight(stmtError(ps.stmt, broken));
    }
    while (mysql_stmt_more_results(ps.stmt)) {
      if (mysql_stmt_next_result(ps.stmt) != 0) {
        err = inFlight(stmtError(ps.stmt, broken));
        break;
      }
      mysql_stmt_free_result(ps.stmt);
    }
    return err;
  }

 private:
  // Grows the text buffers that were too small for this row and reads those
  // columns again; the larger buffers stay bound for the following rows.
  bool refetchTruncated(Error& err) {
    bool rebind = false;
    for (std::size_t i = 0; i < ps_->binds.size(); ++i) {
      if (!ps_->errs[i] || ps_->binds[i].buffer_type != MYSQL_TYPE_STRING) continue;
      auto& s = ps_->strs[i];
      s.resize(ps_->lens[i]);
      ps_->binds[i].buffer = s.data();
      ps_->binds[i].buffer_length = s.size();
      if (mysql_stmt_fetch_column(ps_->stmt, &ps_->binds[i], unsigned(i), 0)) {
        err = stmtError(ps_->stmt, broken_);
        done_ = true;
        return false;
      }
      rebind = true;
    }
    if (rebind) mysql_stmt_bind_result(ps_->stmt, ps_->binds.data());
    return true;
  }

  void plan(const ColumnTargets& targets) {
    PreparedStmt& ps = *ps_;
    ps.plan.resize(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ps.plan[i] =
          i < ps.cols.kinds.size() ? opFor(ps.cols.kinds[i], targets[i].type) : MyOp::Generic;
    }
    ps.planFor = targets.id();
  }

  std::string_view text(std::size_t i) const {
    return std::string_view(ps_->strs[i].data(),
                            std::min<std::size_t>(ps_->lens[i], ps_->strs[i].size()));
  }

  // Column `i`'s buffer into `field` (of target `t`) by `op`; false when it
  // does not convert exactly, and `field` is then as it was.
  bool convert(MyOp op, const ColumnTarget& t, std::size_t i, void* field) {
    const std::uint64_t bits = ps_->nums[i];
    switch (op) {
      case MyOp::Int64:
        *static_cast<std::int64_t*>(field) = std::int64_t(bits);
        return true;
      case MyOp::Integer:
        return ps_->cols.kinds[i] == ValueType::Uint
                   ? storeInteger(Dest::OfKind(t.kind, field), bits)
                   : storeInteger(Dest::OfKind(t.kind, field), std::int64_t(bits));
      case MyOp::Float32:
      case MyOp::Float64: {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return op == MyOp::Float32 ? storeDouble(Dest(static_cast<float*>(field)), d)
                                   : storeDouble(Dest(static_cast<double*>(field)), d);
      }
      case MyOp::Time: {
        const MYSQL_TIME& tm = ps_->times[i];
        *static_cast<TimePoint*>(field) = fromCivil(int(tm.year), tm.month, tm.day, tm.hour,
                                                    tm.minute, tm.second, tm.second_part);
        return true;
      }
      case MyOp::Text:
        static_cast<std::string*>(field)->assign(text(i));
        return true;
      case MyOp::Decimal:
        static_cast<zelk::Decimal*>(field)->text.assign(text(i));
        return true;
      default:
        return false;
    }
  }

  void decode(std::size_t i, Value& out) {
    if (ps_->nulls[i]) {
      out.SetNull();
      return;
    }
    switch (ps_->cols.kinds[i]) {
      case ValueType::Int:
        out = Value(std::int64_t(ps_->nums[i]));
        return;
      case ValueType::Uint:
        out = Value(ps_->nums[i]);
        return;
      case ValueType::Double: {
        double d;
        std::memcpy(&d, &ps_->nums[i], sizeof d);
        out = Value(d);
        return;
      }
      case ValueType::Time: {
        const MYSQL_TIME& t = ps_->times[i];
        out = Value(
            fromCivil(int(t.year), t.month, t.day, t.hour, t.minute, t.second, t.second_part));
        return;
      }
      case ValueType::Null:
        out.SetNull();
        return;
      default:
        break;
    }
    std::string_view text(ps_->strs[i].data(),
                          std::min<std::size_t>(ps_->lens[i], ps_->strs[i].size()));
    switch (ps_->cols.kinds[i]) {
      case ValueType::Decimal:
        out.SetDecimal(text);
        return;
      case ValueType::Bytes:
        out.SetBytes(text);
        return;
      default:
        out.SetText(text);
        return;
    }
  }

  PreparedStmt* ps_;
  const MysqlDsn& dsn_;
  bool* broken_;
  StatementWatch& watch_;
  bool done_ = false;
  bool atEnd_ = false;
  std::size_t fetched_ = 0;  // rows stepped to
};

// What the walk of a server's endpoints asks of each: whether it takes
// writes and, on a Galera node, whether it serves statements (ready, and
// synced with its cluster rather than donating or joining).
struct NodeRole {
  bool readOnly = false;
  bool wsrepOn = false;
  bool galera = false;
  bool ready = true;
  bool synced = true;
  bool serves() const { return !galera || (ready && synced); }
};

class MyConn final : public DriverConn {
 public:
  MyConn(MysqlPtr m, const MysqlDsn& dsn, const Timeouts& limits)
      : owner_(std::move(m)),
        m_(owner_.get()),
        socket_(int(mysql_get_socket(m_))),
        dsn_(dsn),
        limits_(limits),
        watch_(limits.io, socket_),
        cache_(kStmtCacheSize) {
    watch_.SetCancel(killTask());
    ownStateChange();
  }
  // The connection is closed before its statements: the server drops them
  // with the session, and the client then only frees them, where closing
  // them first would send a COM_STMT_CLOSE each for the server to handle
  // before it can end the session.
  ~MyConn() override { owner_.reset(); }

  // Whether a connector with settings `dsn` and time limits `limits` would
  // open this same connection but for the login and the database: the same
  // server, the same client options.
  bool OnlyLoginAndDatabaseDiffer(const MysqlDsn& dsn, const Timeouts& limits) const {
    auto link = [](const MysqlDsn& d) {
      return std::tie(d.net, d.host, d.port, d.socket, d.multiStatements, d.parseTime, d.locLocal,
                      d.charset, d.timeoutSeconds, d.moreHosts, d.target, d.tls, d.tlsCa, d.tlsCert,
                      d.tlsKey);
    };
    return link(dsn) == link(dsn_) && limits.connect == limits_.connect && limits.io == limits_.io;
  }
  bool SameLogin(const MysqlDsn& dsn) const {
    return dsn.user == dsn_.user && dsn.password == dsn_.password;
  }

  // Makes this idle connection one of login `dsn.user` on database
  // `dsn.dbname` (COM_CHANGE_USER): the server checks the login as at
  // connect and starts the session anew, as a new connection's (prepared
  // statements, temporary tables, variables, settings and named locks of the
  // former login gone); the pins go with the next statement. False when the
  // change fails: the connection is then in no known state and must be
  // closed.
  bool ChangeLogin(const MysqlDsn& dsn) {
    if (dsn.dbname.empty() || broken_ || m_->status != MYSQL_STATUS_READY) return false;
    cache_.Clear(closedWithEntry);
    if (mysql_change_user(m_, dsn.user.c_str(), dsn.password.c_str(), dsn.dbname.c_str())) {
      (void)fail();  // marks a lost link; the pool closes the connection either way
      return false;
    }
    ownStateChange();
    pinsPending_ = true;
    useDatabase_.clear();  // the change of login chose the database
    dsn_ = dsn;
    watch_.SetCancel(killTask());  // the session's login is the new one
    return true;
  }

  // Makes this idle connection one on database `dsn.dbname`, with a session
  // as a new connection's: the reset (ResetSession) drops the prepared
  // statements, temporary tables, user variables and session settings of the
  // database it was on and leaves the pins to go with the next statement, as
  // on a new connection. Where the connection takes several statements per
  // text, the change of database goes with the pins too (a USE after them,
  // in the same text: one round trip less than a COM_INIT_DB of its own);
  // a USE the server refuses fails that statement, before any of it ran, and
  // the connection is closed. False when any step here fails: the connection
  // is then in no known state and must be closed.
  bool SwitchDatabase(const MysqlDsn& dsn) {
    if (dsn.dbname.empty() || !ResetSession()) return false;
    if (dsn_.multiStatements) {
      useDatabase_ = "USE " + quotedName(dsn.dbname);
    } else if (mysql_select_db(m_, dsn.dbname.c_str())) {
      (void)fail();  // marks a lost link; the pool closes the connection either way
      return false;
    } else {
      ownStateChange();
    }
    dsn_ = dsn;
    return true;
  }

  // A database name as a quoted identifier.
  static std::string quotedName(const std::string& name) {
    std::string q = "`";
    for (char c : name) {
      q += c;
      if (c == '`') q += '`';
    }
    return q + "`";
  }

  Error Ping() override {
    return watched(watch_, &broken_, [this]() -> Error {
      if (mysql_ping(m_)) return fail();
      return {};
    });
  }

  // What a new connection's server is, asked in the connection's first
  // exchange: the pins lead the question where the connection takes several
  // statements per text, so that the question costs the connection no round
  // trip of its own beyond the one the pins add to its first statement
  // anyway. Only a Galera node (wsrep_on, a MariaDB variable) is asked its
  // cluster state, in a second exchange: the server gathers every status
  // value to answer it, which costs a few hundred microseconds.
  Result<NodeRole> AskRole() {
    const bool mariadb = std::strstr(mysql_get_server_info(m_), "MariaDB") != nullptr;
    const std::string question =
        mariadb ? "SELECT @@global.read_only, @@global.wsrep_on" : "SELECT @@global.read_only";
    NodeRole role;
    if (!dsn_.multiStatements || !pinsPending_ || !useDatabase_.empty()) {
      if (auto e = readRole(question, role)) return {role, e};
    } else {
      const std::string text = pins() + ";\n" + question;
      if (mysql_real_query(m_, text.data(), text.size())) return {role, pinFailed()};
      if (auto e = pinsAnswered()) return {role, e};
      if (mysql_next_result(m_) != 0) return {role, pinFailed()};
      if (auto e = readRoleResult(role)) return {role, e};
    }
    if (role.wsrepOn) {
      if (auto e = readRole(
              "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state')",
              role))
        return {role, e};
    }
    return {role, {}};
  }

  Result<ExecResult> Exec(std::string_view sql, ArgsView args, bool prepared) override {
    return watched(watch_, &broken_, [&] {
      if (args.empty() && !prepared) return execText(sql);
      return execPrepared(sql, args);
    });
  }

  Result<ExecResult> Exec(std::string_view sql, const RecordArgs& args) override {
    return watched(watch_, &broken_, [&] {
      if (args.size() == 0) return execText(sql);
      return execPrepared(sql, args);
    });
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, const RecordArgs& args) override {
    if (args.size() == 0) return Query(sql, ArgsView(), false);
    return watched(watch_, &broken_, [&]() -> Result<std::unique_ptr<DriverRows>> {
      PreparedStmt* ps = nullptr;
      if (auto e = run(sql, args, ps)) return {nullptr, e};
      return {std::make_unique<StmtRows>(ps, dsn_, &broken_, watch_), {}};
    });
  }

  template <class Args>
  Result<ExecResult> execPrepared(std::string_view sql, const Args& args) {
    PreparedStmt* ps = nullptr;
    if (auto e = run(sql, args, ps)) return {{}, e};
    auto n = mysql_stmt_affected_rows(ps->stmt);
    long long rows = n == (my_ulonglong)-1 ? 0 : (long long)n;
    long long lastId = (long long)mysql_stmt_insert_id(ps->stmt);
    if (auto e = StmtRows::DrainStmt(*ps, &broken_)) return {{}, e};
    return {ExecResult(rows, lastId, true), {}};
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, ArgsView args,
                                            bool prepared) override {
    return watched(watch_, &broken_, [&]() -> Result<std::unique_ptr<DriverRows>> {
      if (args.empty() && !prepared) {
        if (auto e = sendText(sql)) return {nullptr, e};
        ResultPtr res(mysql_use_result(m_));
        if (!res && mysql_errno(m_)) return {nullptr, sent(fail())};
        return {std::make_unique<TextRows>(m_, std::move(res), dsn_, &broken_, watch_), {}};
      }
      PreparedStmt* ps = nullptr;
      if (auto e = run(sql, args, ps)) return {nullptr, e};
      return {std::make_unique<StmtRows>(ps, dsn_, &broken_, watch_), {}};
    });
  }

  Error Prepare(std::string_view sql) override {
    return watched(watch_, &broken_, [&] {
      PreparedStmt* ps = nullptr;
      return prepare(sql, ps);
    });
  }

  Error Begin(const TxOptions& opts) override {
    if (!opts.role.empty()) return Error("mysql: a transaction's own role is not supported");
    if (opts.isolation != IsolationLevel::Default) {
      std::string set = "SET TRANSACTION ISOLATION LEVEL ";
      set += IsolationName(opts.isolation);
      if (auto e = control(set)) return e;
    }
    return control(opts.readOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
  }
  Error Commit() override { return simple("COMMIT"); }
  Error Rollback() override { return control("ROLLBACK"); }

  bool Broken() const override { return broken_; }
  bool Alive() override { return !broken_ && !SocketReadable(socket_); }

  // Clean: nothing pending, no transaction open, the pins in force (or
  // still to be sent with the next statement), and nothing the server tracks
  // of the session changed by the last statement (by default the database,
  // autocommit, the character sets and the time zone), as the server's status
  // flags of its last answer tell.
  bool SessionClean() const override {
    return !broken_ && m_->status == MYSQL_STATUS_READY &&
           (m_->server_status & (SERVER_STATUS_IN_TRANS | SERVER_MORE_RESULTS_EXIST |
                                 SERVER_SESSION_STATE_CHANGED)) == 0 &&
           (pinsPending_ || pinsHold());
  }

  // COM_RESET_CONNECTION: the session's settings, temporary tables, user
  // variables and prepared statements go; the pins go with the next
  // statement, as on a new connection.
  bool ResetSession() override {
    if (broken_ || m_->status != MYSQL_STATUS_READY) return false;
    cache_.Clear(closedWithEntry);
    if (mysql_reset_connection(m_)) {
      (void)fail();  // marks a lost link; the pool closes the connection either way
      return false;
    }
    ownStateChange();
    pinsPending_ = true;
    return true;
  }

  // The limit travels with the pins, in front of the session's next
  // statement: no round trip of its own. A reset or a change of login
  // starts the session anew, and the pins, sent again, set it again.
  // MariaDB's max_statement_time bounds every statement (in seconds, to the
  // microsecond); MySQL's max_execution_time only SELECT (in milliseconds).
  Error SetStatementLimit(std::chrono::milliseconds limit) override {
    const bool mariadb = std::strstr(mysql_get_server_info(m_), "MariaDB") != nullptr;
    const long long ms = limit.count();
    std::string setting = mariadb ? ", max_statement_time = " : ", max_execution_time = ";
    if (ms <= 0) {
      setting += "DEFAULT";
    } else if (mariadb) {
      const std::string fraction = std::to_string(1000 + ms % 1000);
      setting += std::to_string(ms / 1000) + "." + fraction.substr(1);
    } else {
      setting += std::to_string(ms);
    }
    pins_ = MysqlSessionPins() + setting;
    pinsPending_ = true;
    statementLimit_ = limit;
    watch_.SetServerLimit(limit);
    return {};
  }

 private:
  // The session's pins, with its statement time limit when it has one.
  const std::string& pins() const { return pins_.empty() ? MysqlSessionPins() : pins_; }

  // The change of session state the last answer reports is this
  // connection's own (the login, the pins, a reset, a change of login or
  // database), not a statement's.
  void ownStateChange() { m_->server_status &= ~SERVER_SESSION_STATE_CHANGED; }

  Error readRole(std::string_view sql, NodeRole& role) {
    if (auto e = sendText(sql)) return e;
    return readRoleResult(role);
  }

  // One result of the question: the read_only flag, or the Galera status
  // rows.
  Error readRoleResult(NodeRole& role) {
    ResultPtr res(mysql_store_result(m_));
    if (!res) return mysql_errno(m_) ? pinFailed() : Error();
    const bool status =
        mysql_num_fields(res.get()) == 2 &&
        std::string_view(mysql_fetch_field_direct(res.get(), 0)->name) == "Variable_name";
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      auto text = [&](unsigned i) { return std::string_view(row[i] ? row[i] : ""); };
      if (!status) {
        role.readOnly = text(0) != "0";
        role.wsrepOn = mysql_num_fields(res.get()) > 1 && text(1) == "1";
      } else if (text(0) == "wsrep_ready") {
        role.ready = text(1) == "ON";
      } else if (text(0) == "wsrep_local_state") {
        // Shown only while a Galera provider is loaded: a server with
        // wsrep_on but no provider shows wsrep_ready OFF and serves alone.
        role.galera = true;
        role.synced = text(1) == "4";  // Synced
      }
    }
    return {};
  }

  Error fail() {
    if (connectionLost(mysql_errno(m_))) broken_ = true;
    return serverError(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_));
  }

  // Error `e` of a statement that went out (see inFlight), unless the
  // statement is one that changes no data. A connection meant for the
  // primary whose server refuses writes as read-only has been left behind by
  // a switch-over, and a Galera node that no longer serves statements has
  // left its cluster: neither is used again, and the pool's next connection
  // walks the endpoints for one that serves.
  Error sent(Error e) {
    const unsigned n = unsigned(e.Number());
    if (n == ER_UNKNOWN_COM_ERROR ||
        (dsn_.target == TargetRole::Primary &&
         (n == ER_OPTION_PREVENTS_STATEMENT || n == ER_READ_ONLY_MODE))) {
      broken_ = true;
    }
    return mayWrite_ ? inFlight(std::move(e)) : e;
  }

  bool pinsHold() const {
    return (m_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0 &&
           (m_->server_status & SERVER_STATUS_AUTOCOMMIT) != 0 &&
           std::strcmp(mysql_character_set_name(m_), "utf8mb4") == 0;
  }

  // Whether the pins can travel in front of text `sql`: only where the
  // connection takes several statements per text anyway (never turned on
  // for them), and not in front of a text with no statement, whose error
  // ("Query was empty") they would hide.
  bool pinsCanLead(std::string_view sql) const {
    if (!dsn_.multiStatements) return false;
    return sql.find_first_not_of(" \t\r\n\f\v;") != std::string_view::npos;
  }

  // The pins went through (their answer is the current one): checks from
  // their answer's status flags that they hold. A connection whose pins
  // failed is never used again.
  Error pinsAnswered() {
    pinsPending_ = false;
    ownStateChange();
    if (pinsHold()) return {};
    broken_ = true;
    return Error(
        "mysql: the session does not keep the utf8mb4 character set, autocommit and "
        "backslash escapes");
  }

  Error pinFailed() {
    Error e = fail();
    broken_ = true;
    return e;
  }

  // The pending change of database (SwitchDatabase) went through: the
  // answer to it is the current one.
  Error useAnswered() {
    if (useDatabase_.empty()) return {};
    useDatabase_.clear();
    if (mysql_next_result(m_) != 0) return pinFailed();
    ownStateChange();
    return {};
  }

  // Sends the pins on their own (with the pending change of database), for
  // a statement that cannot carry them (a prepared one, or a connection
  // without several statements per text).
  Error sendPins() {
    if (!pinsPending_) return {};
    const std::string* text = &pins();
    if (!useDatabase_.empty()) {
      pinned_.assign(*text);
      pinned_ += ";\n";
      pinned_ += useDatabase_;
      text = &pinned_;
    }
    if (mysql_real_query(m_, text->data(), text->size())) return pinFailed();
    if (auto e = pinsAnswered()) return e;
    return useAnswered();
  }

  // Sends text `sql` with mysql_real_query, the pins first when they are
  // pending; on success the current result is the first of `sql` itself.
  Error sendText(std::string_view sql) {
    if (!pinsPending_) {
      if (mysql_real_query(m_, sql.data(), sql.size())) return sent(fail());
      return {};
    }
    if (!pinsCanLead(sql)) {
      if (auto e = sendPins()) return e;
      if (mysql_real_query(m_, sql.data(), sql.size())) return sent(fail());
      return {};
    }
    pinned_.assign(pins());
    pinned_ += ";\n";
    if (!useDatabase_.empty()) {
      pinned_ += useDatabase_;
      pinned_ += ";\n";
    }
    pinned_ += sql;
    // A refusal here is the first statement's, the pins' (or the change of
    // database's): nothing of `sql` ran. A link lost here went with `sql`
    // sent too.
    if (mysql_real_query(m_, pinned_.data(), pinned_.size())) return sent(pinFailed());
    if (auto e = pinsAnswered()) return e;
    if (auto e = useAnswered()) return sent(e);
    const int next = mysql_next_result(m_);
    if (next > 0) return sent(fail());
    // Nothing of `sql` was a statement (a text of comments): the server's
    // own answer to it alone says what that is.
    if (next < 0 && mysql_real_query(m_, sql.data(), sql.size())) return sent(fail());
    return {};
  }

  Error simple(std::string_view sql) {
    return watched(watch_, &broken_, [&] { return execText(sql).err; });
  }

  // KILL QUERY for this connection's thread, from a connection of its own
  // with the same login to the same server (the one this connection reached,
  // of those the settings name), on no database: a session on one would
  // count among the tenant's. The KILL waits for its turn (killTurn).
  std::function<void()> killTask() const {
    MysqlDsn login = dsn_;
    login.dbname.clear();
    login.moreHosts.clear();
    if (login.net != "unix" && m_->host) {
      login.host = m_->host;
      login.port = m_->port;
    }
    const unsigned long thread = mysql_thread_id(m_);
    return [login = std::move(login), thread] {
      // Past the grace the watch shuts the link instead: a KILL still
      // waiting for its turn by then is not sent.
      const auto until = steady_clock::now() + kCancelGrace;
      const unsigned seconds = unsigned((kCancelGrace.count() + 999) / 1000);
      MYSQL* m = mysql_init(nullptr);
      if (!m) return;
      KillTurn& turn = killTurn(serverKey(login));
      if (connectSession(m, login, seconds, seconds) && turn.TakeUntil(until)) {
        struct Held {
          KillTurn& turn;
          ~Held() { turn.Give(); }
        } held{turn};
        const std::string kill = "KILL QUERY " + std::to_string(thread);
        (void)mysql_real_query(m, kill.data(), kill.size());
      }
      mysql_close(m);
    };
  }

  // Runs a command that changes no data (a transaction's start or rollback,
  // a session setting): a link lost during it leaves no outcome unknown.
  Error control(std::string_view sql) {
    mayWrite_ = false;
    Error e = simple(sql);
    mayWrite_ = true;
    return e;
  }

  // Runs a text with the text protocol, reading every result. Rows affected
  // are summed over the statements; the last insert id is the last one a
  // statement generated.
  Result<ExecResult> execText(std::string_view sql) {
    if (auto e = sendText(sql)) return {{}, e};
    long long rows = 0, lastId = 0;
    for (;;) {
      if (mysql_field_count(m_) > 0) {
        if (dropFailed(m_, ResultPtr(mysql_use_result(m_)))) return {{}, sent(fail())};
      } else {
        auto n = mysql_affected_rows(m_);
        if (n != (my_ulonglong)-1) rows += (long long)n;
        if (auto id = mysql_insert_id(m_)) lastId = (long long)id;
      }
      int st = mysql_next_result(m_);
      if (st < 0) break;
      if (st > 0) return {{}, sent(fail())};
    }
    return {ExecResult(rows, lastId, true), {}};
  }

  Error prepare(std::string_view sql, PreparedStmt*& out) {
    // Pending on a session that keeps statements too: its time limit changed.
    if (auto e = sendPins()) return e;
    if (auto* found = cache_.Find(sql)) {
      out = found->get();
      return {};
    }
    auto ps = std::make_unique<PreparedStmt>(mysql_stmt_init(m_));
    if (!ps->stmt) return fail();
    if (mysql_stmt_prepare(ps->stmt, sql.data(), sql.size())) {
      return stmtError(ps->stmt, &broken_);
    }
    bindResults(*ps);
    out = cache_.Add(sql, std::move(ps), closedWithEntry).get();
    return {};
  }

  void bindResults(PreparedStmt& ps) {
    ResultPtr meta(mysql_stmt_result_metadata(ps.stmt));
    if (!meta) return;
    bindResults(ps, mysql_fetch_fields(meta.get()), mysql_num_fields(meta.get()));
  }

  void bindResults(PreparedStmt& ps, MYSQL_FIELD* fields, unsigned n) {
    ps.cols.load(fields, n, dsn_.parseTime);
    ps.hasResult = true;
    ps.planFor = 0;
    ps.binds.assign(n, MYSQL_BIND{});
    ps.nums.assign(n, 0);
    ps.times.assign(n, MYSQL_TIME{});
    ps.strs.assign(n, std::string());
    ps.lens.assign(n, 0);
    ps.nulls.assign(n, 0);
    ps.errs.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = ps.binds[i];
      b.is_null = &ps.nulls[i];
      b.length = &ps.lens[i];
      b.error = &ps.errs[i];
      switch (ps.cols.kinds[i]) {
        case ValueType::Int:
        case ValueType::Uint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ps.nums[i];
          b.is_unsigned = ps.cols.kinds[i] == ValueType::Uint;
          break;
        case ValueType::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &ps.nums[i];
          break;
        case ValueType::Time:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &ps.times[i];
          b.buffer_length = sizeof(MYSQL_TIME);
          break;
        default:
          ps.strs[i].resize(64);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = ps.strs[i].data();
          b.buffer_length = ps.strs[i].size();
          break;
      }
    }
    mysql_stmt_bind_result(ps.stmt, ps.binds.data());
  }

  // Sizes the argument binds for at least `n` arguments. The buffers only
  // grow: a statement reads the binds of its own parameter count. A bind is
  // zero when it is made, and the client library copies the binds it is
  // given instead of writing into them, so the fields that setBind leaves
  // alone stay zero.
  void sizeParams(std::size_t n) {
    if (pbinds_.size() >= n) return;
    pbinds_.resize(n);
    pnums_.resize(n);
    ptimes_.resize(n);
    pstrs_.resize(n);
    pothers_.resize(n);
  }

  // Writes every field of bind `i` that any argument sets.
  void setBind(std::size_t i, enum_field_types type, void* buffer = nullptr,
               unsigned long length = 0, bool isUnsigned = false) {
    MYSQL_BIND& b = pbinds_[i];
    b.buffer_type = type;
    b.buffer = buffer;
    b.buffer_length = length;
    b.is_unsigned = isUnsigned ? 1 : 0;
  }
  void bindNull(std::size_t i) { setBind(i, MYSQL_TYPE_NULL); }
  void bindInteger(std::size_t i, std::uint64_t bits, bool isUnsigned) {
    pnums_[i] = bits;
    setBind(i, MYSQL_TYPE_LONGLONG, &pnums_[i], 0, isUnsigned);
  }
  void bindDouble(std::size_t i, double d) {
    std::memcpy(&pnums_[i], &d, sizeof d);
    setBind(i, MYSQL_TYPE_DOUBLE, &pnums_[i]);
  }
  // The bytes themselves are sent: they outlive the execution.
  void bindText(std::size_t i, std::string_view s, enum_field_types type = MYSQL_TYPE_STRING) {
    setBind(i, type, const_cast<char*>(s.data()), s.size());
  }
  void bindTime(std::size_t i, TimePoint when) {
    if (!StorableTime(when) && unstorableTime_ == kNoArgument) {
      unstorableTime_ = i;
      unstorable_ = when;
    }
    Civil c = toCivil(when);
    MYSQL_TIME& t = ptimes_[i];
    t = MYSQL_TIME{};
    t.year = unsigned(c.y);
    t.month = c.mo;
    t.day = c.d;
    t.hour = c.h;
    t.minute = c.mi;
    t.second = c.s;
    t.second_part = c.us;
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    setBind(i, MYSQL_TYPE_DATETIME, &t, sizeof t);
  }

  void bindArg(std::size_t i, const Value& v) {
    switch (v.Type()) {
      case ValueType::Null:
        bindNull(i);
        break;
      case ValueType::Int:
        bindInteger(i, std::uint64_t(v.Int()), false);
        break;
      case ValueType::Uint:
        bindInteger(i, v.Uint(), true);
        break;
      case ValueType::Bool:
        bindInteger(i, v.Bool() ? 1 : 0, false);
        break;
      case ValueType::Double:
        bindDouble(i, v.Double());
        break;
      case ValueType::Text:
      case ValueType::Decimal:
        bindText(i, v.View());
        break;
      case ValueType::Bytes:
        bindText(i, v.View(), MYSQL_TYPE_BLOB);
        break;
      case ValueType::Uuid:
        pstrs_[i] = v.Uuid().ToString();
        bindText(i, pstrs_[i]);
        break;
      case ValueType::Time:
        bindTime(i, v.Time());
        break;
    }
  }

  // Binds a record's fields as their Values would be bound, from the fields
  // themselves.
  void bindArgs(const RecordArgs& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const void* p = args.valueAt(i);
      if (p == nullptr) {
        bindNull(i);
        continue;
      }
      switch (args.fields[i].kind) {
        case Kind::Int:
          bindInteger(i, std::uint64_t(*static_cast<const long long*>(p)), false);
          break;
        case Kind::Int8:
          bindInteger(i, std::uint64_t(std::int64_t(*static_cast<const std::int8_t*>(p))), false);
          break;
        case Kind::Int16:
          bindInteger(i, std::uint64_t(std::int64_t(*static_cast<const std::int16_t*>(p))), false);
          break;
        case Kind::Int32:
          bindInteger(i, std::uint64_t(std::int64_t(*static_cast<const std::int32_t*>(p))), false);
          break;
        case Kind::Int64:
          bindInteger(i, std::uint64_t(*static_cast<const std::int64_t*>(p)), false);
          break;
        case Kind::Uint:
          bindInteger(i, *static_cast<const unsigned long long*>(p), true);
          break;
        case Kind::Uint8:
          bindInteger(i, *static_cast<const std::uint8_t*>(p), true);
          break;
        case Kind::Uint16:
          bindInteger(i, *static_cast<const std::uint16_t*>(p), true);
          break;
        case Kind::Uint32:
          bindInteger(i, *static_cast<const std::uint32_t*>(p), true);
          break;
        case Kind::Uint64:
          bindInteger(i, *static_cast<const std::uint64_t*>(p), true);
          break;
        case Kind::Float32:
          bindDouble(i, double(*static_cast<const float*>(p)));
          break;
        case Kind::Float64:
          bindDouble(i, *static_cast<const double*>(p));
          break;
        case Kind::Bool:
          bindInteger(i, *static_cast<const bool*>(p) ? 1 : 0, false);
          break;
        case Kind::String:
          bindText(i, *static_cast<const std::string*>(p));
          break;
        case Kind::Time:
          bindTime(i, *static_cast<const TimePoint*>(p));
          break;
        default:
          // Kept until the statement has run: the bind may point into it.
          pothers_[i] = args.other(args.fields[i], p);
          bindArg(i, pothers_[i]);
          break;
      }
    }
  }

  void bindArgs(ArgsView args) {
    for (std::size_t i = 0; i < args.size(); ++i) bindArg(i, args[i]);
  }

  template <class Args>
  Error bindParams(PreparedStmt& ps, const Args& args) {
    unsigned expected = mysql_stmt_param_count(ps.stmt);
    if (expected != args.size()) {
      return Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                   std::to_string(args.size()));
    }
    sizeParams(args.size());
    unstorableTime_ = kNoArgument;
    bindArgs(args);
    if (unstorableTime_ != kNoArgument) return UnstorableTimeArgument(unstorableTime_, unstorable_);
    if (args.size() > 0 && mysql_stmt_bind_param(ps.stmt, pbinds_.data()))
      return stmtError(ps.stmt, &broken_);
    return {};
  }

  // The server re-prepares a statement by itself after DDL and then sends the
  // new columns; result buffers bound for the old types would convert
  // silently and old names would put values into the wrong fields, so they
  // are bound again. A CALL's result columns are only known once it has run.
  //
  // When the server sends new metadata of the same column count (a rename),
  // the client keeps the statement's old fields and only the connection's
  // field list holds the new ones (it holds the statement's own when none
  // were sent), so that is where they are read.
  void rebindIfShapeChanged(PreparedStmt& ps) {
    MYSQL_STMT* st = ps.stmt;
    if (!st->fields || st->field_count == 0) return;
    MYSQL_FIELD* fields =
        m_->fields && m_->field_count == st->field_count ? m_->fields : st->fields;
    // Stepping to a CALL's later results drops the client's result binding.
    bool same = ps.hasResult && st->bind_result_done && st->field_count == ps.cols.kinds.size();
    for (unsigned i = 0; same && i < st->field_count; ++i) {
      same = valueTypeOf(fields[i], dsn_.parseTime) == ps.cols.kinds[i] &&
             ps.cols.names[i] == std::string_view(fields[i].name, fields[i].name_length);
    }
    if (!same) bindResults(ps, fields, st->field_count);
  }

  // The first run of a statement without arguments on this connection:
  // prepared and executed in one round trip (the client sends both, the
  // execution naming the statement just prepared), and kept for the next
  // runs. When the statement does not prepare, the server answers the
  // execution with an error too, which the client reads and drops.
  Error prepareAndRun(std::string_view sql, PreparedStmt*& out) {
    if (auto e = sendPins()) return e;
    auto ps = std::make_unique<PreparedStmt>(mysql_stmt_init(m_));
    if (!ps->stmt) return fail();
    unsigned int none = 0;
    mysql_stmt_attr_set(ps->stmt, STMT_ATTR_PREBIND_PARAMS, &none);
    if (mariadb_stmt_execute_direct(ps->stmt, sql.data(), sql.size())) {
      Error e = sent(stmtError(ps->stmt, &broken_));
      // Any other client-side failure may leave the protocol out of step.
      if (e.Number() >= 2000 && e.Number() < 3000) broken_ = true;
      // A statement with placeholders was sent no arguments: the server
      // refused it, and the error says so as a prepared run would.
      if (const unsigned expected = mysql_stmt_param_count(ps->stmt); !broken_ && expected > 0) {
        return Error("sql: expected " + std::to_string(expected) + " arguments, got 0");
      }
      return e;
    }
    bindResults(*ps);
    rebindIfShapeChanged(*ps);  // a CALL's columns are known once it has run
    out = cache_.Add(sql, std::move(ps), closedWithEntry).get();
    return {};
  }

  template <class Args>
  Error run(std::string_view sql, const Args& args, PreparedStmt*& ps) {
    if (args.size() == 0 && !cache_.Find(sql)) return prepareAndRun(sql, ps);
    for (int attempt = 0;; ++attempt) {
      if (auto e = prepare(sql, ps)) return e;
      if (ps->busy) {
        return Error(
            "sql: this statement's earlier result is still open on the connection: read "
            "or close that Rows first");
      }
      if (auto e = bindParams(*ps, args)) return e;
      if (!mysql_stmt_execute(ps->stmt)) {
        rebindIfShapeChanged(*ps);
        return {};
      }
      Error e = sent(stmtError(ps->stmt, &broken_));
      // The server no longer knows the statement (ER_UNKNOWN_STMT_HANDLER,
      // ER_NEED_REPREPARE), or its result columns changed since it was
      // prepared (CR_NEW_STMT_METADATA, after DDL): close it, which also
      // drops a pending result, and prepare it again, once.
      bool stale = e.Number() == 1243 || e.Number() == 1615 || e.Number() == CR_NEW_STMT_METADATA;
      if (broken_ || !stale || attempt > 0) {
        // Any other client-side failure may leave the protocol out of step.
        if (e.Number() >= 2000 && e.Number() < 3000) broken_ = true;
        return e;
      }
      cache_.Remove(sql, closedWithEntry);
    }
  }

  // What the statement cache does with an entry it drops: nothing, since the
  // entry closes its statement as it goes.
  static void closedWithEntry(std::unique_ptr<PreparedStmt>&) {}

  MysqlPtr owner_;  // closed before the statements of cache_ (see ~MyConn)
  MYSQL* const m_;
  // The connection's socket, the same for its whole life (the client never
  // reconnects by itself), for the check before an idle one is reused.
  const int socket_;
  // The settings it was opened with (the database: the one it is on now).
  MysqlDsn dsn_;
  Timeouts limits_;
  StatementWatch watch_;  // over every call to the server
  bool broken_ = false;
  // Cleared while a command that changes no data runs (see control).
  bool mayWrite_ = true;
  // The pins are still to be sent: set on a new or reset session, cleared
  // when they have gone through.
  bool pinsPending_ = true;
  // The change of database still to go with the pins ("USE `db`"), set by
  // SwitchDatabase where the connection takes several statements per text.
  std::string useDatabase_;
  std::string pins_;    // pins(), when they set a statement time limit
  std::string pinned_;  // the pins and a text after them
  StmtCache<std::unique_ptr<PreparedStmt>> cache_;
  std::vector<MYSQL_BIND> pbinds_;
  std::vector<std::uint64_t> pnums_;
  std::vector<MYSQL_TIME> ptimes_;
  // The first argument of the statement being bound that holds a time point
  // no server stores as itself (see time_range.h), and that time point: the
  // statement is refused before it is sent.
  static constexpr std::size_t kNoArgument = std::size_t(-1);
  std::size_t unstorableTime_ = kNoArgument;
  TimePoint unstorable_;
  std::vector<std::string> pstrs_;
  std::vector<Value> pothers_;  // record fields of the kinds bound as a Value
};

class MyConnector final : public Connector {
 public:
  explicit MyConnector(MysqlDsn dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override { return Connect(Timeouts{}); }

  // One endpoint: the connection as it is. Several: zelk walks them in
  // order (Host:Port, then the others) and settles on the first whose server
  // fits the target (see walk).
  Result<std::unique_ptr<DriverConn>> Connect(const Timeouts& limits) override {
    if (!dsn_.moreHosts.empty() && dsn_.net != "unix") return walk(limits);
    auto [conn, err] = connectTo(dsn_.host, dsn_.port, limits);
    return {std::move(conn), std::move(err)};
  }

  bool Adopt(DriverConn& conn, const Timeouts& limits) override {
    auto* mine = dynamic_cast<MyConn*>(&conn);
    if (!mine || !mine->OnlyLoginAndDatabaseDiffer(dsn_, limits)) return false;
    // A connection of another login (a tenant's own) changes login too.
    return mine->SameLogin(dsn_) ? mine->SwitchDatabase(dsn_) : mine->ChangeLogin(dsn_);
  }

 private:
  Result<std::unique_ptr<MyConn>> connectTo(const std::string& host, unsigned port,
                                            const Timeouts& limits) {
    MysqlDsn at = dsn_;
    at.host = host;
    at.port = port;
    const std::string server = serverKey(at);
    MysqlPtr owner(mysql_init(nullptr), CloseConnection{server});
    MYSQL* m = owner.get();
    if (!m) return {nullptr, Error("mysql: out of memory")};
    // The client counts these in whole seconds.
    auto seconds = [](std::chrono::milliseconds d) {
      return d.count() > 0 ? unsigned(std::min<long long>((d.count() + 999) / 1000, 1u << 30)) : 0u;
    };
    unsigned connectTimeout =
        dsn_.timeoutSeconds > 0 ? dsn_.timeoutSeconds : seconds(limits.connect);
    // The statement watch keeps the I/O limit to the millisecond; the
    // client's own limits only end a call that it could not, so they come
    // later than the watch's KILL and the grace after it.
    unsigned ioTimeout = limits.io.count() > 0 ? seconds(limits.io + 2 * kCancelGrace) : 0u;
    // Connections of this process closed before this one are gone from the
    // server first, so that it never counts more than the budget allows.
    AwaitServerCloses(server);
    if (!connectSession(m, at, connectTimeout, ioTimeout)) return {nullptr, connectError(m, at)};
    // The pins go with the connection's first statement.
    return {std::make_unique<MyConn>(std::move(owner), dsn_, limits), {}};
  }

  // Tries each endpoint in turn. A node that does not serve (a Galera node
  // not synced) is passed over for every target; for Primary, so is a
  // read-only one; PreferStandby settles on the first read-only node and
  // falls back to the first that serves. Each endpoint gets the whole
  // connect time limit. When none fits, the error says what each was.
  Result<std::unique_ptr<DriverConn>> walk(const Timeouts& limits) {
    std::vector<MysqlEndpoint> endpoints{{dsn_.host, dsn_.port}};
    endpoints.insert(endpoints.end(), dsn_.moreHosts.begin(), dsn_.moreHosts.end());
    std::unique_ptr<MyConn> fallback;
    std::string tried;
    Error firstErr;
    bool sawReadOnly = false;
    for (const MysqlEndpoint& at : endpoints) {
      std::string name = serverKey(MysqlDsn{.host = at.host, .port = at.port});
      auto [conn, err] = connectTo(at.host, at.port, limits);
      if (!err) {
        auto [role, askErr] = conn->AskRole();
        err = askErr;
        if (!err && !role.serves()) err = Error("not synced with its Galera cluster");
        if (!err && role.readOnly && dsn_.target == TargetRole::Primary) {
          sawReadOnly = true;
          err = Error("read-only");
        }
        if (!err && dsn_.target == TargetRole::PreferStandby && !role.readOnly) {
          if (!fallback) fallback = std::move(conn);
          continue;
        }
        if (!err) return {std::move(conn), {}};
      }
      conn.reset();  // closed before the next endpoint is tried
      if (!firstErr) firstErr = err;
      tried += tried.empty() ? "" : "; ";
      tried += name + ": " + err.Message();
    }
    if (fallback) return {std::move(fallback), {}};
    const char* what = dsn_.target == TargetRole::Primary ? "takes writes" : "serves";
    std::string msg = std::string("mysql: no endpoint ") + what + " (" + tried + ")";
    if (sawReadOnly) return {nullptr, Error(std::move(msg), ErrorCategory::ReadOnly)};
    return {nullptr, Error::Server(std::move(msg), firstErr.SqlState(), firstErr.Number(),
                                   firstErr.Category())};
  }

  MysqlDsn dsn_;
};

}  // namespace

std::string& MysqlSessionPins() {
  static std::string pins =
      "SET character_set_client = utf8mb4, character_set_connection = utf8mb4, "
      "character_set_results = utf8mb4, autocommit = 1, time_zone = '+00:00', SESSION sql_mode = "
      "TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
      "',NO_BACKSLASH_ESCAPES,', ','))";
  return pins;
}

Result<std::unique_ptr<Connector>> NewMysqlConnector(std::string_view dsn) {
  static const bool initialised = [] { return mysql_library_init(0, nullptr, nullptr) == 0; }();
  if (!initialised) return {nullptr, Error("mysql: client library failed to initialise")};
  auto [d, err] = ParseMysqlDsn(dsn);
  if (err) return {nullptr, err};
  return {std::make_unique<MyConnector>(std::move(d)), {}};
}

}  // namespace zelk::sql::detail
