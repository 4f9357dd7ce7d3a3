// The "mssql" driver on unixODBC and the FreeTDS ODBC driver.
//
// Statements without arguments go through SQLExecDirect (a batch may hold
// several statements); statements with arguments are prepared once per
// connection (SQLPrepare, kept by SQL text) and their "?" markers bound with
// SQLBindParameter. A prepared statement whose result a Cursor is still reading
// is never executed again under it: the statement then runs on a handle of
// its own. Text travels as UTF-16 (SQL_C_WCHAR) so that NVARCHAR columns keep
// every character; results are read with SQLGetData.
//
// The login has the connect time limit and every call to the server the I/O
// limit, kept by a StatementWatch: at its deadline the call's statement handle
// is cancelled from the watchdog's side (SQLCancel from another thread, which
// the driver turns into an attention the server answers at once), and the
// call returns with "Operation canceled"; the connection then stays usable. A
// statement that ends any other way after the cancel closes its connection.
// The driver's own query timeout (whole seconds, later than the watch's
// cancel) ends a call whose server does not answer at all. What the
// client sees of a session without asking the server (our transaction, open
// results, the current database as the server reports it) decides whether it
// goes back to the pool; a Conn's session is reset by the server when the
// driver can ask for it, and otherwise closed.
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "sql/driver.h"
#include "sql/error_categories.h"
#include "sql/mssql_dsn.h"
#include "sql/statement_watch.h"
#include "sql/stmt_cache.h"
#include "sql/time_range.h"

namespace zelk::sql::detail {
namespace {

using namespace std::chrono;

bool succeeded(SQLRETURN r) {
  return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO;
}

// The first diagnostic record of a handle, with the driver's "[vendor][...]"
// prefixes removed so that the message is the server's own text.
Error diagError(SQLSMALLINT type, SQLHANDLE h, bool* broken) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[2048] = {0};
  SQLSMALLINT len = 0;
  if (!succeeded(SQLGetDiagRecA(type, h, 1, state, &native, text, sizeof text, &len))) {
    return Error("mssql: unknown ODBC error");
  }
  std::string msg(reinterpret_cast<char*>(text));
  while (!msg.empty() && msg.front() == '[') {
    auto close = msg.find(']');
    if (close == std::string::npos) break;
    msg.erase(0, close + 1);
  }
  std::string st(reinterpret_cast<char*>(state));
  // A lost link, or a time limit that ran out: the driver has sent a cancel
  // the server may never answer, and what the session still holds is unknown.
  if (broken && (st.starts_with("08") || st == "HYT00" || st == "HYT01")) *broken = true;
  ErrorCategory category = MssqlErrorCategory(st, native);
  return Error::Server("mssql: " + msg, std::move(st), native, category);
}

// The first diagnostic record of a handle whose statement went out to the
// server: when the link failed (08S01) or the driver gave up waiting for the
// answer (its cancel may never reach the server), the server may have
// carried the statement out, committed it even. Nothing is known to have
// been sent when the connection was already down (08003), which the pool's
// check of an idle connection finds before it is used.
Error sentError(SQLSMALLINT type, SQLHANDLE h, bool* broken) {
  Error e = diagError(type, h, broken);
  const std::string& st = e.SqlState();
  if (st == "08S01" || st == "HYT00" || st == "HYT01") return e.WithOutcomeUnknown();
  return e;
}

// UTF-8 <-> UTF-16 for SQL_C_WCHAR data.
void toUtf16(std::string_view s, std::u16string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      n = 4;
    } else {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
}

// UTF-8 (already checked valid) -> ISO-8859-1; false when a character is
// beyond U+00FF.
bool toLatin1(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += char(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size()) {
      out += char((c & 0x03) << 6 | (s[++i] & 0x3F));
    } else {
      return false;
    }
  }
  return true;
}

ValueType valueTypeOf(SQLSMALLINT t) {
  switch (t) {
    case SQL_BIT:
      return ValueType::Bool;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      return ValueType::Int;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return ValueType::Double;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      return ValueType::Decimal;
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
      return ValueType::Time;
    case SQL_GUID:
      return ValueType::Uuid;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return ValueType::Bytes;
    default:
      return ValueType::Text;
  }
}

std::string typeName(SQLSMALLINT t) {
  switch (t) {
    case SQL_BIT:
      return "BIT";
    case SQL_TINYINT:
      return "TINYINT";
    case SQL_SMALLINT:
      return "SMALLINT";
    case SQL_INTEGER:
      return "INT";
    case SQL_BIGINT:
      return "BIGINT";
    case SQL_REAL:
      return "REAL";
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return "FLOAT";
    case SQL_DECIMAL:
      return "DECIMAL";
    case SQL_NUMERIC:
      return "NUMERIC";
    case SQL_TYPE_DATE:
      return "DATE";
    case SQL_TYPE_TIMESTAMP:
      return "DATETIME";
    case SQL_GUID:
      return "UNIQUEIDENTIFIER";
    case SQL_BINARY:
      return "BINARY";
    case SQL_VARBINARY:
      return "VARBINARY";
    case SQL_LONGVARBINARY:
      return "IMAGE";
    case SQL_CHAR:
      return "CHAR";
    case SQL_VARCHAR:
      return "VARCHAR";
    case SQL_LONGVARCHAR:
      return "TEXT";
    case SQL_WCHAR:
      return "NCHAR";
    case SQL_WVARCHAR:
      return "NVARCHAR";
    case SQL_WLONGVARCHAR:
      return "NTEXT";
    default:
      return "";
  }
}

// An environment or connection handle, freed with SQLFreeHandle when its
// owner goes. A connection handle that connected is disconnected first: ODBC
// refuses to free a connected one. Converts to the plain handle for calls.
template <SQLSMALLINT HandleType>
class OdbcHandle {
 public:
  OdbcHandle() = default;
  OdbcHandle(OdbcHandle&& o) noexcept
      : h_(std::exchange(o.h_, nullptr)), connected_(std::exchange(o.connected_, false)) {}
  OdbcHandle& operator=(OdbcHandle&&) = delete;
  OdbcHandle(const OdbcHandle&) = delete;
  ~OdbcHandle() {
    if (!h_) return;
    if constexpr (HandleType == SQL_HANDLE_DBC) {
      if (connected_) SQLDisconnect(h_);
    }
    SQLFreeHandle(HandleType, h_);
  }

  // Allocates the handle under `parent` (SQL_NULL_HANDLE for an environment).
  bool allocate(SQLHANDLE parent) { return succeeded(SQLAllocHandle(HandleType, parent, &h_)); }
  // The connection is open: it is disconnected before it is freed.
  void markConnected() { connected_ = true; }

  operator SQLHANDLE() const { return h_; }  // NOLINT: implicit on purpose

 private:
  SQLHANDLE h_ = nullptr;
  bool connected_ = false;
};
using EnvHandle = OdbcHandle<SQL_HANDLE_ENV>;
using DbcHandle = OdbcHandle<SQL_HANDLE_DBC>;

// A statement handle, freed with its last owner. A prepared one is shared by
// the connection's statement cache and, while its result is open, the Cursor
// reading it: the cache may drop it meanwhile without pulling the handle from
// under the Cursor.
class OdbcStmt {
 public:
  explicit OdbcStmt(SQLHSTMT h) : h_(h) {}
  ~OdbcStmt() { SQLFreeHandle(SQL_HANDLE_STMT, h_); }
  OdbcStmt(const OdbcStmt&) = delete;
  OdbcStmt& operator=(const OdbcStmt&) = delete;

  SQLHSTMT handle() const { return h_; }

  // A Cursor is reading this statement's result; executing the statement again
  // would close that result and hand the Cursor the new one.
  bool busy = false;
  // Its query timeout as last set, in whole seconds (0: none).
  SQLULEN timeout = 0;

 private:
  SQLHSTMT h_;
};
using StmtRef = std::shared_ptr<OdbcStmt>;

// The watch over a connection's calls to the server, and the statement
// handle of the call in flight, which its cancel goes to. The driver keeps
// its socket to itself, so nothing is shut down under a call: a cancelled
// call is waited for until SQLCancel has returned.
class CallWatch {
 public:
  explicit CallWatch(std::chrono::milliseconds limit) : watch_(limit, -1) {
    // Runs only while a call is in flight, which the connection waits for.
    watch_.SetCancel([this] {
      if (SQLHSTMT h = inFlight_.load(std::memory_order_acquire)) SQLCancel(h);
    });
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // The handle the calls from now on use.
  void On(SQLHSTMT h) { inFlight_.store(h, std::memory_order_release); }

  // Runs `call` under the watch. A call that was cancelled gives the time
  // limit's error; its connection stays usable only when the driver reports
  // the cancel (HY008) as the call's end.
  template <class Call>
  auto Run(bool* broken, Call&& call) {
    auto r = RunWatched(watch_, call, [&](const Error& err, WatchOutcome o) {
      const bool cancelled = o == WatchOutcome::Cancelled && err.SqlState() == "HY008";
      if (!cancelled) *broken = true;
      return OverrunError("mssql", watch_.Limit(), err, cancelled);
    });
    if constexpr (std::is_same_v<decltype(r), Error>) {
      if (r) r = limitReached(std::move(r));
    } else {
      if (r.err) r.err = limitReached(std::move(r.err));
    }
    return r;
  }

  // The statement time limit in force as the driver's query timeout, which
  // the errors of statements it ended name (see OdbcConn::queryTimeout).
  void SetServerLimit(std::chrono::milliseconds limit) { watch_.SetServerLimit(limit); }

 private:
  // Error `e` told as the statement time limit when the driver's query
  // timeout, set from it, ended the statement (HYT00). The driver cancels
  // the statement at the server; whether the server confirmed it is not
  // told, so the connection is closed and the outcome stays unknown, as for
  // any HYT00.
  Error limitReached(Error e) const {
    if (watch_.ServerLimit().count() <= 0 || e.SqlState() != "HYT00") return e;
    return ServerLimitError("mssql", watch_.ServerLimit(), e).WithOutcomeUnknown();
  }

  StatementWatch watch_;
  std::atomic<SQLHSTMT> inFlight_{nullptr};
};

class OdbcRows final : public DriverRows {
 public:
  // `open` counts the connection's open results while this one is open.
  OdbcRows(StmtRef stmt, bool* broken, int* open, CallWatch& watch)
      : stmt_(std::move(stmt)), st_(stmt_->handle()), broken_(broken), open_(open), watch_(watch) {
    stmt_->busy = true;
    ++*open_;
  }
  ~OdbcRows() override { (void)Close(); }  // no caller left for the rest's error

  Error Load() {
    SQLSMALLINT n = 0;
    if (!succeeded(SQLNumResultCols(st_, &n))) return sentError(SQL_HANDLE_STMT, st_, broken_);
    names_.assign(n, std::string());
    kinds_.assign(n, ValueType::Text);
    types_.assign(n, ColumnType{});
    for (SQLSMALLINT i = 0; i < n; ++i) {
      SQLCHAR name[256] = {0};
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeColA(st_, SQLUSMALLINT(i + 1), name, sizeof name, &nameLen, &type, &size, &digits,
                      &nullable);
      if (nameLen >= SQLSMALLINT(sizeof name)) {
        // Longer than the buffer: ask again with room for the whole name.
        std::string longName(std::size_t(nameLen) + 1, '\0');
        SQLDescribeColA(st_, SQLUSMALLINT(i + 1), reinterpret_cast<SQLCHAR*>(longName.data()),
                        SQLSMALLINT(longName.size()), &nameLen, nullptr, nullptr, nullptr, nullptr);
        longName.resize(std::min<std::size_t>(std::size_t(nameLen), longName.size() - 1));
        names_[i] = std::move(longName);
      } else {
        names_[i] = reinterpret_cast<char*>(name);
      }
      kinds_[i] = valueTypeOf(type);
      types_[i] = {names_[i], typeName(type), kinds_[i],
                   nullable == SQL_NULLABLE   ? 1
                   : nullable == SQL_NO_NULLS ? 0
                                              : -1};
    }
    return {};
  }

  const std::vector<std::string>& Columns() const override { return names_; }
  std::vector<ColumnType> ColumnTypes() const override { return types_; }

  bool Next(std::vector<Value>& row, Error& err) override {
    bool got = false;
    watch_.On(st_);
    err = watch_.Run(broken_, [&] {
      Error e;
      got = step(row, e);
      return e;
    });
    if (err) done_ = true;
    return got && !err;
  }

  bool HasNextResultSet() override { return pendingNext_; }

  bool NextResultSet(Error& err) override {
    if (!pendingNext_ && !done_ && !atEnd_) {
      // Skip the rest of the current set first.
      watch_.On(st_);
      err = watch_.Run(broken_, [&] {
        Error e;
        lookAhead(e);
        return e;
      });
    }
    if (!pendingNext_) return false;
    pendingNext_ = false;
    atEnd_ = false;
    if (auto e = Load()) {
      err = e;
      done_ = true;
      return false;
    }
    return true;
  }

  Error Close() override {
    if (!stmt_) return {};
    watch_.On(st_);
    Error err = watch_.Run(broken_, [&] {
      SQLFreeStmt(st_, SQL_CLOSE);
      return Error();
    });
    --*open_;
    stmt_->busy = false;
    stmt_.reset();  // frees a handle that is not (or no longer) cached
    st_ = nullptr;
    done_ = true;
    return err;
  }

 private:
  // Fetches the next row of the current result set into `row`.
  bool step(std::vector<Value>& row, Error& err) {
    if (done_ || names_.empty()) {
      if (!done_) lookAhead(err);
      return false;
    }
    SQLRETURN r = SQLFetch(st_);
    if (r == SQL_NO_DATA) {
      lookAhead(err);
      return false;
    }
    if (!succeeded(r)) {
      err = sentError(SQL_HANDLE_STMT, st_, broken_);
      done_ = true;
      return false;
    }
    row.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (auto e = read(SQLUSMALLINT(i + 1), kinds_[i], row[i])) {
        err = e;
        done_ = true;
        return false;
      }
    }
    return true;
  }

  // At the end of a result set: is there another one?
  void lookAhead(Error& err) {
    atEnd_ = true;
    SQLRETURN r = SQLMoreResults(st_);
    if (r == SQL_NO_DATA) {
      done_ = true;
    } else if (succeeded(r)) {
      pendingNext_ = true;
    } else {
      err = sentError(SQL_HANDLE_STMT, st_, broken_);
      done_ = true;
    }
  }

  Error read(SQLUSMALLINT col, ValueType kind, Value& out) {
    SQLLEN ind = 0;
    SQLRETURN r;
    switch (kind) {
      case ValueType::Bool: {
        unsigned char b = 0;
        r = SQLGetData(st_, col, SQL_C_BIT, &b, sizeof b, &ind);
        if (!succeeded(r)) return sentError(SQL_HANDLE_STMT, st_, broken_);
        if (ind == SQL_NULL_DATA) {
          out.SetNull();
        } else {
          out = Value(b != 0);
        }
        return {};
      }
      case ValueType::Int: {
        SQLBIGINT v = 0;
        r = SQLGetData(st_, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
        if (!succeeded(r)) return sentError(SQL_HANDLE_STMT, st_, broken_);
        if (ind == SQL_NULL_DATA) {
          out.SetNull();
        } else {
          out = Value(std::int64_t(v));
        }
        return {};
      }
      case ValueType::Double: {
        double v = 0;
        r = SQLGetData(st_, col, SQL_C_DOUBLE, &v, sizeof v, &ind);
        if (!succeeded(r)) return sentError(SQL_HANDLE_STMT, st_, broken_);
        if (ind == SQL_NULL_DATA) {
          out.SetNull();
        } else {
          out = Value(v);
        }
        return {};
      }
      case ValueType::Time: {
        SQL_TIMESTAMP_STRUCT ts{};
        r = SQLGetData(st_, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
        if (!succeeded(r)) return sentError(SQL_HANDLE_STMT, st_, broken_);
        if (ind == SQL_NULL_DATA) {
          out.SetNull();
          return {};
        }
        sys_days day = year_month_day{year{ts.year}, month{unsigned(ts.month)},
                                      std::chrono::day{unsigned(ts.day)}};
        auto tp = sys_time<microseconds>(day) + hours{ts.hour} + minutes{ts.minute} +
                  seconds{ts.second} + microseconds{ts.fraction / 1000};
        out = Value(TimePoint(tp));
        return {};
      }
      default:
        break;
    }
    // Variable-length data, read in pieces. Each call's length is what was
    // left before it, so a truncated piece's true size is known from the
    // next call: a driver may stop short of the buffer's end rather than cut
    // a multi-byte character.
    bool binary = kind == ValueType::Bytes;
    SQLSMALLINT ctype = binary ? SQL_C_BINARY : SQL_C_CHAR;
    const std::size_t room = binary ? sizeof chunk_ : sizeof chunk_ - 1;  // text ends in NUL
    buf_.clear();
    std::size_t pieceStart = 0;
    SQLLEN pieceLeft = SQL_NO_TOTAL;
    bool pieceOpen = false;
    for (;;) {
      r = SQLGetData(st_, col, ctype, chunk_, sizeof chunk_, &ind);
      if (r == SQL_NO_DATA) break;
      if (!succeeded(r)) return sentError(SQL_HANDLE_STMT, st_, broken_);
      if (ind == SQL_NULL_DATA) {
        out.SetNull();
        return {};
      }
      if (pieceOpen) {
        std::size_t written = room;
        if (pieceLeft != SQL_NO_TOTAL && ind != SQL_NO_TOTAL && pieceLeft > ind) {
          written = std::min(room, std::size_t(pieceLeft - ind));
        } else if (!binary) {
          written = ::strnlen(buf_.data() + pieceStart, room);
        }
        buf_.resize(pieceStart + written);
      }
      pieceStart = buf_.size();
      if (r == SQL_SUCCESS) {
        std::size_t got =
            ind == SQL_NO_TOTAL ? ::strnlen(chunk_, room) : std::min(room, std::size_t(ind));
        buf_.append(chunk_, got);
        break;
      }
      buf_.append(chunk_, room);
      pieceLeft = ind;
      pieceOpen = true;
    }
    switch (kind) {
      case ValueType::Decimal:
        out.SetDecimal(buf_);
        break;
      case ValueType::Uuid:
        if (auto u = zelk::Uuid::Parse(buf_)) {
          out = Value(*u);
        } else {
          out.SetText(buf_);
        }
        break;
      case ValueType::Bytes:
        out.SetBytes(buf_);
        break;
      default:
        out.SetText(buf_);
        break;
    }
    return {};
  }

  StmtRef stmt_;
  SQLHSTMT st_;
  bool* broken_;
  int* open_;
  CallWatch& watch_;
  bool done_ = false;
  bool atEnd_ = false;
  bool pendingNext_ = false;
  std::vector<std::string> names_;
  std::vector<ValueType> kinds_;
  std::vector<ColumnType> types_;
  std::string buf_;
  char chunk_[4096];
};

// Buffers of bound parameters; they must stay put until SQLExecute returns.
struct ParamBuffers {
  std::vector<std::int64_t> nums;
  std::vector<double> dbls;
  std::vector<unsigned char> bits;
  std::vector<SQL_TIMESTAMP_STRUCT> times;
  std::vector<std::u16string> wide;
  std::vector<std::string> text;
  std::vector<SQLLEN> ind;
};

// The driver's attribute that has the server reset the session (as
// sp_reset_connection does) before it runs the next request, and its one value.
constexpr SQLINTEGER kAttrResetConnection = 1246;
constexpr SQLULEN kResetConnectionYes = 1;

// ODBC counts time limits in whole seconds; 0 means none.
SQLULEN wholeSeconds(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return SQLULEN(std::min<long long>((d.count() + 999) / 1000, 1LL << 30));
}

class OdbcConn final : public DriverConn {
 public:
  // `useAfterReset`: the database (`database`, UTF-8) could not be set in
  // the login, so a reset, which goes back to the login's database, must
  // select it again.
  OdbcConn(EnvHandle env, DbcHandle dbc, std::string database, bool useAfterReset,
           std::chrono::milliseconds io)
      : env_(std::move(env)),
        dbc_(std::move(dbc)),
        database_(std::move(database)),
        useAfterReset_(useAfterReset),
        // The driver's own limit only ends a call that the watch's cancel
        // could not: it comes after the cancel and its grace.
        ioSeconds_(io.count() > 0 ? wholeSeconds(io + kCancelGrace) : 0),
        watch_(io),
        cache_(kStmtCacheSize) {
    catalog_ = currentCatalog();
  }
  // Every Cursor of the connection is closed by now: a Cursor keeps its
  // connection leased until it closes. The statements go first, then the
  // connection (disconnected), then its environment.
  ~OdbcConn() override {
    cache_.Clear([](StmtRef&) {});
  }

  Error Ping() override {
    auto r = Exec("SELECT 1", {}, false);
    return r.err;
  }

  Result<ExecResult> Exec(std::string_view sql, ArgsView args, bool prepared) override {
    return watch_.Run(&broken_, [&] { return exec(sql, args, prepared); });
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, ArgsView args,
                                            bool prepared) override {
    return watch_.Run(&broken_, [&] { return query(sql, args, prepared); });
  }

  Error Prepare(std::string_view sql) override {
    return watch_.Run(&broken_, [&] {
      StmtRef stmt;
      return prepare(sql, stmt);
    });
  }

  Error Begin(const TxOptions& opts) override {
    if (!opts.role.empty()) return Error("mssql: a transaction's own role is not supported");
    // SQL Server has no read-only transactions, and the driver accepts the
    // ODBC access mode without passing it on: refuse rather than run a
    // transaction that could write.
    if (opts.readOnly)
      return Error("mssql: read-only transactions are not supported by SQL Server");
    if (opts.isolation != IsolationLevel::Default) {
      SQLULEN level = SQL_TXN_READ_COMMITTED;
      switch (opts.isolation) {
        case IsolationLevel::ReadUncommitted:
          level = SQL_TXN_READ_UNCOMMITTED;
          break;
        case IsolationLevel::RepeatableRead:
          level = SQL_TXN_REPEATABLE_READ;
          break;
        case IsolationLevel::Serializable:
          level = SQL_TXN_SERIALIZABLE;
          break;
        default:
          break;
      }
      if (!succeeded(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, (SQLPOINTER)level, 0)))
        return diagError(SQL_HANDLE_DBC, dbc_, &broken_);
      // The level is a session setting: it outlives the transaction unless
      // put back when the transaction ends.
      isolationChanged_ = level != SQL_TXN_READ_COMMITTED;
    }
    if (!succeeded(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0))) {
      Error e = diagError(SQL_HANDLE_DBC, dbc_, &broken_);
      broken_ = true;  // the session's level and mode are no longer known
      return e;
    }
    inTx_ = true;
    return {};
  }
  Error Commit() override { return endTran(SQL_COMMIT); }
  Error Rollback() override { return endTran(SQL_ROLLBACK); }

  bool Broken() const override { return broken_; }

  // Clean, as far as the driver can tell without a round trip: no
  // transaction of ours open (autocommit is back on), the default isolation
  // level, no result open, and still in the database it connected to (the
  // driver follows the server's database changes, so a raw USE shows here).
  // A transaction opened by raw BEGIN TRANSACTION text is invisible to the
  // client; ResetSession ends it for a Conn.
  bool SessionClean() const override {
    return !broken_ && !inTx_ && !isolationChanged_ && openRows_ == 0 &&
           currentCatalog() == catalog_;
  }

  // Has the server reset the session (settings, temporary tables, open
  // transactions, the database) on the next request, and sends that request
  // at once: it rolls back what is still open and checks that the session
  // came back in the right database. The prepared statements go with the
  // session. A driver that cannot ask for the reset (FreeTDS 1.3 refuses the
  // attribute) leaves no way to undo everything a caller may have changed,
  // so the connection is then closed.
  bool ResetSession() override {
    if (broken_ || openRows_ != 0) return false;
    if (inTx_ && endTran(SQL_ROLLBACK)) return false;
    cache_.Clear([](StmtRef&) {});
    if (!succeeded(
            SQLSetConnectAttr(dbc_, kAttrResetConnection, (SQLPOINTER)kResetConnectionYes, 0))) {
      return false;
    }
    auto r = Exec(resetCheck(), {}, false);
    return !r.err && SessionClean();
  }

  bool Alive() override {
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE) {
      return false;
    }
    return !broken_;
  }

  // The driver's query timeout of each statement handle (see queryTimeout),
  // set on a handle as it next runs: no round trip. SQL Server has no
  // session setting of its own for it.
  // Its errors name the limit as the driver keeps it, in whole seconds, and
  // only where it is the limit in force (not the I/O limit's, earlier).
  Error SetStatementLimit(std::chrono::milliseconds limit) override {
    statementLimit_ = limit;
    const SQLULEN seconds = wholeSeconds(limit);
    const bool inForce = seconds > 0 && seconds == queryTimeout();
    watch_.SetServerLimit(inForce ? std::chrono::seconds(seconds) : std::chrono::seconds(0));
    return {};
  }

 private:
  Result<ExecResult> exec(std::string_view sql, ArgsView args, bool prepared) {
    StmtRef stmt;
    if (auto e = args.empty() && !prepared ? direct(sql, stmt) : run(sql, args, stmt))
      return {{}, e};
    SQLHSTMT st = stmt->handle();
    // Count rows over every statement of the batch.
    long long rows = 0;
    Error err;
    for (;;) {
      SQLLEN n = 0;
      if (succeeded(SQLRowCount(st, &n)) && n > 0) rows += n;
      SQLRETURN r = SQLMoreResults(st);
      if (r == SQL_NO_DATA) break;
      if (!succeeded(r)) {
        err = sentError(SQL_HANDLE_STMT, st, &broken_);
        break;
      }
    }
    SQLFreeStmt(st, SQL_CLOSE);
    if (err) return {{}, err};
    return {ExecResult(rows, 0, false), {}};
  }

  Result<std::unique_ptr<DriverRows>> query(std::string_view sql, ArgsView args, bool prepared) {
    StmtRef stmt;
    if (auto e = args.empty() && !prepared ? direct(sql, stmt) : run(sql, args, stmt))
      return {nullptr, e};
    auto rows = std::make_unique<OdbcRows>(std::move(stmt), &broken_, &openRows_, watch_);
    if (auto e = rows->Load()) return {nullptr, e};
    return {std::move(rows), {}};
  }

  // Ends the transaction and puts the session back as a pooled connection is
  // handed out: autocommit on, the default isolation level. When the COMMIT or
  // ROLLBACK itself fails the transaction may still be open, and switching
  // autocommit on would end it behind the caller's back: the connection is
  // marked broken instead, so that the pool closes it.
  Error endTran(SQLSMALLINT how) {
    if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, dbc_, how))) {
      // A COMMIT that went out may have been carried out.
      Error e = how == SQL_COMMIT ? sentError(SQL_HANDLE_DBC, dbc_, &broken_)
                                  : diagError(SQL_HANDLE_DBC, dbc_, &broken_);
      broken_ = true;
      return e;
    }
    if (!succeeded(
            SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0))) {
      broken_ = true;
      return diagError(SQL_HANDLE_DBC, dbc_, &broken_);
    }
    inTx_ = false;
    if (isolationChanged_) {
      if (!succeeded(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION,
                                       (SQLPOINTER)SQL_TXN_READ_COMMITTED, 0))) {
        broken_ = true;
        return diagError(SQL_HANDLE_DBC, dbc_, &broken_);
      }
      isolationChanged_ = false;
    }
    return {};
  }

  // A new statement handle, with its query timeout (see timed).
  Error allocate(StmtRef& stmt) {
    SQLHSTMT st = nullptr;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st)))
      return diagError(SQL_HANDLE_DBC, dbc_, &broken_);
    stmt = std::make_shared<OdbcStmt>(st);
    return timed(*stmt);
  }

  // The driver's query timeout, in whole seconds (0: none): the statement
  // time limit rounded up, when one is set below the I/O limit's, which
  // otherwise ends a call whose server does not answer at all.
  SQLULEN queryTimeout() const {
    const SQLULEN limit = wholeSeconds(statementLimit_);
    return limit > 0 && (ioSeconds_ == 0 || limit < ioSeconds_) ? limit : ioSeconds_;
  }
  // Gives `stmt` the connection's query timeout where it has another (a
  // new handle, a kept one from before the limit changed): an attribute of
  // the handle, set without a round trip.
  Error timed(OdbcStmt& stmt) {
    const SQLULEN seconds = queryTimeout();
    if (stmt.timeout == seconds) return {};
    if (!succeeded(SQLSetStmtAttr(stmt.handle(), SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)seconds, 0))) {
      return diagError(SQL_HANDLE_STMT, stmt.handle(), &broken_);
    }
    stmt.timeout = seconds;
    return {};
  }

  // The database the driver last heard the session is in, kept by the driver
  // from the server's own reports.
  std::string currentCatalog() const {
    char name[1024] = {0};  // 128 characters at most, in UTF-8
    SQLINTEGER len = 0;
    if (!succeeded(SQLGetConnectAttrA(dbc_, SQL_ATTR_CURRENT_CATALOG, name, sizeof name, &len)) ||
        len < 0 || len >= SQLINTEGER(sizeof name)) {
      return {};
    }
    return std::string(name, std::size_t(len));
  }

  // The request that carries the reset; it also brings back a database that
  // the login could not select.
  std::string resetCheck() const {
    if (!useAfterReset_) return "SELECT 1";
    std::string quoted = "USE [";
    for (char c : database_) {
      quoted += c;
      if (c == ']') quoted += ']';
    }
    return quoted + "]";
  }

  // Executes `sql` on a handle of its own, freed with its result.
  Error direct(std::string_view sql, StmtRef& stmt) {
    if (auto e = allocate(stmt)) return e;
    watch_.On(stmt->handle());
    SQLRETURN r = SQLExecDirectA(stmt->handle(), (SQLCHAR*)sql.data(), SQLINTEGER(sql.size()));
    if (!succeeded(r) && r != SQL_NO_DATA)
      return sentError(SQL_HANDLE_STMT, stmt->handle(), &broken_);
    return {};
  }

  Error prepareNew(std::string_view sql, StmtRef& stmt) {
    if (auto e = allocate(stmt)) return e;
    watch_.On(stmt->handle());
    if (!succeeded(SQLPrepareA(stmt->handle(), (SQLCHAR*)sql.data(), SQLINTEGER(sql.size()))))
      return diagError(SQL_HANDLE_STMT, stmt->handle(), &broken_);
    return {};
  }

  // The cached statement for `sql`, prepared and cached on first use. While
  // a Cursor still reads the cached one, `sql` is prepared again on a handle
  // that is not cached and goes with its own result.
  Error prepare(std::string_view sql, StmtRef& stmt) {
    if (auto* found = cache_.Find(sql)) {
      if (!(*found)->busy) {
        stmt = *found;
        return {};
      }
      return prepareNew(sql, stmt);
    }
    if (auto e = prepareNew(sql, stmt)) return e;
    // An evicted statement is freed once its last Cursor closes.
    cache_.Add(sql, stmt, [](StmtRef&) {});
    return {};
  }

  Error bind(SQLHSTMT st, ArgsView args) {
    SQLFreeStmt(st, SQL_RESET_PARAMS);
    std::size_t n = args.size();
    p_.nums.resize(n);
    p_.dbls.resize(n);
    p_.bits.resize(n);
    p_.times.resize(n);
    p_.wide.resize(n);
    p_.text.resize(n);
    p_.ind.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Value& v = args[i];
      SQLUSMALLINT pos = SQLUSMALLINT(i + 1);
      SQLRETURN r = SQL_SUCCESS;
      SQLLEN& ind = p_.ind[i];
      switch (v.Type()) {
        case ValueType::Null:
          ind = SQL_NULL_DATA;
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                               &ind);
          break;
        case ValueType::Int:
        case ValueType::Uint:
          if (v.Type() == ValueType::Uint && v.Uint() > std::uint64_t(INT64_MAX)) {
            p_.text[i] = v.ToString();
            ind = SQLLEN(p_.text[i].size());
            r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 20, 0,
                                 p_.text[i].data(), ind, &ind);
            break;
          }
          p_.nums[i] = v.Type() == ValueType::Int ? v.Int() : std::int64_t(v.Uint());
          ind = 0;
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                               &p_.nums[i], 0, &ind);
          break;
        case ValueType::Double:
          p_.dbls[i] = v.Double();
          ind = 0;
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0,
                               &p_.dbls[i], 0, &ind);
          break;
        case ValueType::Bool:
          p_.bits[i] = v.Bool() ? 1 : 0;
          ind = 0;
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &p_.bits[i], 0,
                               &ind);
          break;
        case ValueType::Text: {
          // Up to 4000 UTF-16 code units the driver declares NVARCHAR(n);
          // beyond that only the long type makes it declare NVARCHAR(MAX)
          // (at TDS 7.2 and later, which the login asks for). The varying
          // type with a larger or zero size is declared NVARCHAR(4000) and
          // the value cut to fit. Binary values likewise, at 8000 bytes.
          toUtf16(v.Text(), p_.wide[i]);
          auto& w = p_.wide[i];
          ind = SQLLEN(w.size() * sizeof(char16_t));
          SQLULEN chars = std::max<SQLULEN>(1, w.size());
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_WCHAR,
                               chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, chars, 0, w.data(),
                               ind, &ind);
          break;
        }
        case ValueType::Bytes: {
          auto& d = v.ByteString().data;
          ind = SQLLEN(d.size());
          SQLULEN size = std::max<SQLULEN>(1, d.size());
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_BINARY,
                               size > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY, size, 0,
                               const_cast<char*>(d.data()), ind, &ind);
          break;
        }
        case ValueType::Time: {
          if (!StorableTime(v.Time())) return UnstorableTimeArgument(i, v.Time());
          auto tp = v.Time().Time();
          auto day = floor<days>(tp);
          year_month_day ymd{day};
          hh_mm_ss hms{tp - day};
          SQL_TIMESTAMP_STRUCT& ts = p_.times[i];
          ts.year = SQLSMALLINT(int(ymd.year()));
          ts.month = SQLUSMALLINT(unsigned(ymd.month()));
          ts.day = SQLUSMALLINT(unsigned(ymd.day()));
          ts.hour = SQLUSMALLINT(hms.hours().count());
          ts.minute = SQLUSMALLINT(hms.minutes().count());
          ts.second = SQLUSMALLINT(hms.seconds().count());
          ts.fraction = SQLUINTEGER(hms.subseconds().count() * 1000);
          ind = sizeof ts;
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                               27, 7, &ts, sizeof ts, &ind);
          break;
        }
        case ValueType::Decimal:
        case ValueType::Uuid:
          p_.text[i] = v.ToString();
          ind = SQLLEN(p_.text[i].size());
          r = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                               std::max<SQLULEN>(1, p_.text[i].size()), 0, p_.text[i].data(), ind,
                               &ind);
          break;
      }
      if (!succeeded(r)) return diagError(SQL_HANDLE_STMT, st, &broken_);
    }
    return {};
  }

  Error run(std::string_view sql, ArgsView args, StmtRef& stmt) {
    if (auto e = prepare(sql, stmt)) return e;
    if (auto e = timed(*stmt)) return e;
    SQLHSTMT st = stmt->handle();
    SQLFreeStmt(st, SQL_CLOSE);
    if (auto e = bind(st, args)) return e;
    watch_.On(st);
    SQLRETURN r = SQLExecute(st);
    if (!succeeded(r) && r != SQL_NO_DATA) return sentError(SQL_HANDLE_STMT, st, &broken_);
    return {};
  }

  EnvHandle env_;  // declared first: freed after the connection
  DbcHandle dbc_;
  std::string database_;
  bool useAfterReset_;
  SQLULEN ioSeconds_;  // the driver's query timeout
  CallWatch watch_;
  // The database the session connected to, as the driver reports it.
  std::string catalog_;
  int openRows_ = 0;
  bool broken_ = false;
  bool inTx_ = false;
  bool isolationChanged_ = false;
  StmtCache<StmtRef> cache_;
  ParamBuffers p_;
};

// Where Debian's tdsodbc package puts the driver, for machines where it is
// not registered under the name FreeTDS in odbcinst.ini.
const char* const kFreeTdsPaths[] = {
    "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
    "/usr/lib/odbc/libtdsodbc.so",
};

class OdbcConnector final : public Connector {
 public:
  explicit OdbcConnector(std::string url) : url_(std::move(url)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override { return Connect(Timeouts{}); }

  Result<std::unique_ptr<DriverConn>> Connect(const Timeouts& limits) override {
    auto first = connect("{FreeTDS}", limits);
    if (!first.err || first.err.SqlState() != "IM002") return first;
    for (const char* path : kFreeTdsPaths) {
      if (::access(path, R_OK) == 0) return connect(path, limits);
    }
    return first;
  }

 private:
  Result<std::unique_ptr<DriverConn>> connect(std::string_view driver, const Timeouts& limits) {
    auto [login, err] = MssqlOdbcLogin(url_, driver);
    if (err) return {nullptr, err};
    // Freed on every way out by their owners, the connection (disconnected
    // once connected) before its environment.
    EnvHandle env;
    if (!env.allocate(SQL_NULL_HANDLE)) {
      return {nullptr, Error("mssql: cannot allocate an ODBC environment")};
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    DbcHandle dbc;
    if (!dbc.allocate(env)) return {nullptr, diagError(SQL_HANDLE_ENV, env, nullptr)};
    auto fail = [&]() -> Result<std::unique_ptr<DriverConn>> {
      return {nullptr, diagError(SQL_HANDLE_DBC, dbc, nullptr)};
    };
    // The time limits are attributes of the handle, never text of the
    // connection string: the login (connection and pre-login included) has
    // the connect limit, each statement the I/O limit. FreeTDS 1.3 applies
    // no limit to COMMIT and ROLLBACK (nor takes the connection timeout
    // attribute for them).
    if (SQLULEN s = wholeSeconds(limits.connect);
        s > 0 && !succeeded(SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)s, 0))) {
      return fail();
    }
    // The database travels in the login packet, set on the handle rather
    // than written into the connection string. The driver manager hands an
    // attribute set before connecting to the driver's narrow entry point,
    // which reads it as ISO-8859-1; a name beyond that is set once connected
    // (the driver then switches with a quoted USE).
    std::string latin1;
    const bool catalogAtLogin = !login.database.empty() && toLatin1(login.database, latin1);
    if (catalogAtLogin &&
        !succeeded(SQLSetConnectAttrA(dbc, SQL_ATTR_CURRENT_CATALOG, (SQLPOINTER)latin1.data(),
                                      SQLINTEGER(latin1.size())))) {
      return fail();
    }
    // The narrow entry point, so that the driver reads statement text and
    // writes names and messages in UTF-8 (its ClientCharset) afterwards; it
    // reads the connection string itself as ISO-8859-1.
    std::string narrow;
    if (!toLatin1(login.connString, narrow)) {
      return {nullptr, Error("mssql: the connection settings hold characters beyond ISO-8859-1")};
    }
    SQLRETURN r =
        SQLDriverConnectA(dbc, nullptr, (SQLCHAR*)narrow.data(), SQLSMALLINT(narrow.size()),
                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!succeeded(r)) return fail();
    dbc.markConnected();
    if (!login.database.empty() && !catalogAtLogin) {
      std::u16string wide;
      toUtf16(login.database, wide);
      if (!succeeded(SQLSetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, wide.data(),
                                        SQLINTEGER(wide.size() * sizeof(char16_t))))) {
        return fail();
      }
    }
    return {std::make_unique<OdbcConn>(std::move(env), std::move(dbc), login.database,
                                       !login.database.empty() && !catalogAtLogin, limits.io),
            {}};
  }

  std::string url_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewMssqlConnector(std::string_view dsn) {
  // Check the URL now so that a malformed one fails at Open.
  auto [login, err] = MssqlOdbcLogin(dsn);
  if (err) return {nullptr, err};
  return {std::make_unique<OdbcConnector>(std::string(dsn)), {}};
}

}  // namespace zelk::sql::detail
