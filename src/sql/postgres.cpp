// The "postgres" driver on libpq.
//
// Statements without arguments use the simple query protocol (several
// statements per text allowed, one result set each). Statements with
// arguments are prepared once per connection under a name no other
// connection uses and run with PQexecPrepared; arguments travel as text with
// unspecified types, so the server infers each parameter's type from the
// statement, the way it does for literals. Results come back in text format
// and are decoded by column type; once a named statement's result columns
// are known to be all of the types read in binary format (see
// postgres_binary.h), its later results come in that format, which costs no
// parsing of numbers and times.
//
// Behind a pooler in transaction mode (the connection string's
// zelk_transaction_pooler=1) consecutive transactions may run in different
// server sessions, so nothing is prepared under a name: every statement is
// sent with its text as the unnamed statement, parsed and run in one
// exchange. The connection still keeps each statement's result columns and
// their conversions.
//
// Sessions run with TimeZone=UTC and DateStyle=ISO so that time values read
// back unambiguously, with the UTF8 client encoding, and with
// standard_conforming_strings=on: the compiler writes literals with
// backslashes as plain characters, which a session with the setting off
// would read as escapes (a server, database or role may turn it off by
// default). The encoding goes with the connection's start; the others are
// set once connected where the session does not start with them (poolers
// refuse startup options). A pooler that hands transactions to different
// server sessions keeps these four consistent for its client (pgbouncer
// tracks them), and databases zelk creates start their sessions with them.
//
// Every command is sent asynchronously and its results awaited with poll,
// against one deadline per statement (the I/O time limit from its start). A
// statement still running at its deadline is cancelled on the server (a
// cancel request, which needs no login) and its answer, normally the
// cancellation error, is given kCancelGrace more: the session is then idle
// again and the connection stays usable. A server that does not answer by
// then (a stalled or half-open connection) fails the call and the
// connection is closed. COPY is refused: its data stream would leave the
// connection waiting for rows nobody sends or reads.
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/rfc3339.h"
#include "sql/direct.h"
#include "sql/driver.h"
#include "sql/error_categories.h"
#include "sql/postgres_binary.h"
#include "sql/recycled_block.h"
#include "sql/statement_watch.h"
#include "sql/stmt_cache.h"
#include "sql/time_range.h"

namespace zelk::sql::detail {
namespace {

ValueType valueTypeOf(Oid oid) {
  switch (oid) {
    case kBool:
      return ValueType::Bool;
    case kBytea:
      return ValueType::Bytes;
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid:
      return ValueType::Int;
    case kFloat4:
    case kFloat8:
      return ValueType::Double;
    case kNumeric:
      return ValueType::Decimal;
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      return ValueType::Time;
    case kUuid:
      return ValueType::Uuid;
    default:
      return ValueType::Text;
  }
}

std::string typeNameOf(Oid oid) {
  switch (oid) {
    case kBool:
      return "BOOL";
    case kBytea:
      return "BYTEA";
    case kChar:
      return "CHAR";
    case kName:
      return "NAME";
    case kInt8:
      return "INT8";
    case kInt2:
      return "INT2";
    case kInt4:
      return "INT4";
    case kText:
      return "TEXT";
    case kOid:
      return "OID";
    case kJson:
      return "JSON";
    case kFloat4:
      return "FLOAT4";
    case kFloat8:
      return "FLOAT8";
    case kBpchar:
      return "BPCHAR";
    case kVarchar:
      return "VARCHAR";
    case kDate:
      return "DATE";
    case kTime:
      return "TIME";
    case kTimestamp:
      return "TIMESTAMP";
    case kTimestamptz:
      return "TIMESTAMPTZ";
    case kNumeric:
      return "NUMERIC";
    case kUuid:
      return "UUID";
    case kJsonb:
      return "JSONB";
    default:
      return "";  // extension types (citext ...) have no fixed OID
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one text-format field. Values that do not parse as their type
// (infinite timestamps, BC dates) are kept as text.
void decodeText(Oid oid, const char* s, int len, Value& out) {
  std::string_view text(s, std::size_t(len));
  switch (oid) {
    case kBool:
      out = Value(text == "t");
      return;
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: {
      std::int64_t v = 0;
      auto r = std::from_chars(s, s + len, v);
      if (r.ec == std::errc() && r.ptr == s + len) {
        out = Value(v);
        return;
      }
      break;
    }
    case kFloat4:
    case kFloat8: {
      double v = 0;
      if (text == "NaN") {
        out = Value(std::nan(""));
        return;
      }
      if (text == "Infinity" || text == "-Infinity") {
        out = Value(text[0] == '-' ? -HUGE_VAL : HUGE_VAL);
        return;
      }
      auto r = std::from_chars(s, s + len, v);
      if (r.ec == std::errc() && r.ptr == s + len) {
        out = Value(v);
        return;
      }
      break;
    }
    case kNumeric:
      out.SetDecimal(text);
      return;
    case kBytea:
      if (text.starts_with("\\x")) {
        std::string bytes;
        bytes.resize((text.size() - 2) / 2);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          bytes[i] = char(hexDigit(text[2 + 2 * i]) << 4 | hexDigit(text[3 + 2 * i]));
        }
        out.SetBytes(bytes);
        return;
      }
      out.SetBytes(text);
      return;
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      if (auto t = ParseTimeText(text)) {
        out = Value(*t);
        return;
      }
      break;
    case kUuid:
      if (auto u = zelk::Uuid::Parse(text)) {
        out = Value(*u);
        return;
      }
      break;
    default:
      break;
  }
  out.SetText(text);
}

// How one column of a text-format result goes into its field, chosen once
// per result shape from the column's type and the field's.
enum class PgOp : std::uint8_t {
  Skip,     // no field: not read
  Generic,  // no conversion of its own: left to the caller
  Int64,    // integer column into a 64-bit integer
  Integer,  // integer column into another integer (range-checked) or a bool
  Float32,
  Float64,
  Text,
  Bool,
  Time,
  Decimal,
  Uuid,
};

bool integerDest(Dest::Type t) {
  return (t >= Dest::Type::Int8 && t <= Dest::Type::Uint64) || t == Dest::Type::Bool;
}

PgOp opFor(Oid oid, Dest::Type dest) {
  if (dest == Dest::Type::Discard) return PgOp::Skip;
  switch (valueTypeOf(oid)) {
    case ValueType::Int:
      if (dest == Dest::Type::Int64) return PgOp::Int64;
      return integerDest(dest) ? PgOp::Integer : PgOp::Generic;
    case ValueType::Double:
      if (dest == Dest::Type::Float32) return PgOp::Float32;
      return dest == Dest::Type::Float64 ? PgOp::Float64 : PgOp::Generic;
    case ValueType::Text:
      return dest == Dest::Type::String ? PgOp::Text : PgOp::Generic;
    case ValueType::Bool:
      return dest == Dest::Type::Bool ? PgOp::Bool : PgOp::Generic;
    case ValueType::Time:
      return dest == Dest::Type::Time ? PgOp::Time : PgOp::Generic;
    case ValueType::Decimal:
      return dest == Dest::Type::Decimal ? PgOp::Decimal : PgOp::Generic;
    case ValueType::Uuid:
      return dest == Dest::Type::Uuid ? PgOp::Uuid : PgOp::Generic;
    default:
      return PgOp::Generic;
  }
}

// The text `v` of a non-NULL cell into `field` (of target `t`) by `op`; false
// when it does not convert exactly, and `field` is then as it was.
bool convertText(PgOp op, const ColumnTarget& t, void* field, const char* v, int len) {
  const std::string_view text(v, std::size_t(len));
  switch (op) {
    case PgOp::Int64: {
      std::int64_t n = 0;
      auto r = std::from_chars(v, v + len, n);
      if (r.ec != std::errc() || r.ptr != v + len) return false;
      *static_cast<std::int64_t*>(field) = n;
      return true;
    }
    case PgOp::Integer:
      return storeIntegerText(Dest::OfKind(t.kind, field), text);
    case PgOp::Float32:
      return storeDoubleText(Dest(static_cast<float*>(field)), text);
    case PgOp::Float64:
      return storeDoubleText(Dest(static_cast<double*>(field)), text);
    case PgOp::Text:
      static_cast<std::string*>(field)->assign(v, std::size_t(len));
      return true;
    case PgOp::Bool:
      if (len != 1 || (v[0] != 't' && v[0] != 'f')) return false;
      *static_cast<bool*>(field) = v[0] == 't';
      return true;
    case PgOp::Time:
      return storeTimeText(field, text);
    case PgOp::Decimal:
      static_cast<zelk::Decimal*>(field)->text.assign(v, std::size_t(len));
      return true;
    case PgOp::Uuid:
      if (auto u = zelk::Uuid::Parse(text)) {
        *static_cast<zelk::Uuid*>(field) = *u;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// The binary cell `v` of a non-NULL cell into `field` by `op`, as
// convertText does with its text: the same fields written, the same cells
// refused. The cell's length tells the widths apart (int2, int4, int8;
// float4, float8; date, timestamp).
bool convertBinary(PgOp op, const ColumnTarget& t, void* field, const char* v, int len) {
  switch (op) {
    case PgOp::Int64:
      return PgBinaryInteger(v, len, *static_cast<std::int64_t*>(field));
    case PgOp::Integer: {
      std::int64_t n = 0;
      return PgBinaryInteger(v, len, n) && storeInteger(Dest::OfKind(t.kind, field), n);
    }
    case PgOp::Float32: {
      // A float4 as it is; a float8 as its text would give it.
      if (PgBinaryFloat(v, len, *static_cast<float*>(field))) return true;
      double d = 0;
      return PgBinaryDouble(v, len, d) && storeDouble(Dest(static_cast<float*>(field)), d);
    }
    case PgOp::Float64:
      return PgBinaryDouble(v, len, *static_cast<double*>(field));
    case PgOp::Text:
      static_cast<std::string*>(field)->assign(v, std::size_t(len));
      return true;
    case PgOp::Bool:
      if (len != 1) return false;
      *static_cast<bool*>(field) = v[0] != 0;
      return true;
    case PgOp::Time:
      return PgBinaryTime(v, len, *static_cast<TimePoint*>(field));
    case PgOp::Uuid:
      if (len != 16) return false;
      std::memcpy(static_cast<zelk::Uuid*>(field)->bytes.data(), v, 16);
      return true;
    default:
      return false;  // numeric is never read in binary
  }
}

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error resultError(const PGresult* res, PGconn* conn) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string msg = primary ? primary : "";
  if (msg.empty()) {
    msg = trimmed(res ? PQresultErrorMessage(res) : nullptr);
    if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
    if (msg.starts_with("ERROR:  ") || msg.starts_with("FATAL:  ")) msg = msg.substr(8);
  }
  std::string sqlstate = state ? state : "";
  ErrorCategory category = PostgresErrorCategory(sqlstate);
  // libpq's own errors have no SQLSTATE: one on a connection that is no
  // longer up is a lost link (the server closed it, the network dropped it).
  if (sqlstate.empty() && PQstatus(conn) != CONNECTION_OK) category = ErrorCategory::ConnectionLost;
  return Error::Server("pq: " + msg, std::move(sqlstate), 0, category);
}

bool ok(const PGresult* res) {
  auto st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

long long affected(const PGresult* res) {
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  long long v = 0;
  if (n && *n) std::from_chars(n, n + std::strlen(n), v);
  return v;
}

// Owners of libpq's objects, each freed by its own function.
template <auto Free>
struct FreedBy {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using ConnPtr = std::unique_ptr<PGconn, FreedBy<PQfinish>>;
using ResultPtr = std::unique_ptr<PGresult, FreedBy<PQclear>>;
using ConninfoPtr = std::unique_ptr<PQconninfoOption, FreedBy<PQconninfoFree>>;
using LibpqText = std::unique_ptr<char, FreedBy<PQfreemem>>;

// One result of the command in flight: a result, an error, or neither (no
// more results).
struct Step {
  ResultPtr res;
  Error err;
  bool done() const { return !res && !err; }
};

const Error& copyRefused() {
  static const Error e(
      "pq: COPY is not supported through this driver: use INSERT or SELECT statements");
  return e;
}

// The libpq connection and its I/O time limit. Every wait for the server goes
// through here.
class PgLink {
  using Clock = std::chrono::steady_clock;

 public:
  // `writesOnly`: the connection was made for a server that takes writes
  // (target_session_attrs read-write or primary).
  PgLink(PGconn* conn, int ioMillis, bool writesOnly)
      : conn_(conn), ioMillis_(ioMillis), writesOnly_(writesOnly) {}

  PGconn* conn() const { return conn_; }
  // The session's statement_timeout as this connection set it (zero: the
  // server's default), for telling its errors apart from cancellations.
  void setServerLimit(std::chrono::milliseconds limit) { serverLimit_ = limit; }
  bool broken() const { return broken_ || demoted_ || PQstatus(conn_) != CONNECTION_OK; }

  // The commands sent while one lives (a statement's prepare and run, the
  // DEALLOCATE it causes) share one deadline, from its start; a command sent
  // outside one has a deadline of its own.
  class Statement {
   public:
    explicit Statement(PgLink& link) : link_(link), outer_(!link.inStatement_) {
      if (!outer_) return;
      link_.inStatement_ = true;
      link_.startDeadline();
    }
    ~Statement() {
      if (outer_) link_.inStatement_ = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

   private:
    PgLink& link_;
    const bool outer_;
  };

  // Sends a text (one or more statements) to the server. `mayWrite` false
  // for a command that changes no data (BEGIN, ROLLBACK, a ping, a session
  // setting): losing the link during it leaves no outcome unknown.
  Error sendQuery(const char* sql, bool mayWrite = true) {
    startCommand();
    mayHaveRun_ = mayWrite;
    if (PQsendQuery(conn_, sql)) return {};
    return sendFailed();
  }
  // `binary`: the results in binary format.
  Error sendPrepared(const char* name, int n, const char* const* values, bool binary) {
    startCommand();
    mayHaveRun_ = true;
    if (PQsendQueryPrepared(conn_, name, n, values, nullptr, nullptr, binary ? 1 : 0)) return {};
    return sendFailed();
  }
  // Parses, binds and runs `sql` as the unnamed statement.
  Error sendParams(const char* sql, int n, const char* const* values) {
    startCommand();
    mayHaveRun_ = true;
    if (PQsendQueryParams(conn_, sql, n, nullptr, values, nullptr, nullptr, 0)) return {};
    return sendFailed();
  }
  // Parses, binds and runs `sql` as the unnamed statement after
  // set_config('statement_timeout', `limit`, true), which lasts until the
  // transaction ends, in one pipeline ending in one Sync: both run in one
  // transaction of their own, in one exchange, whichever server session a
  // transaction pooler lends for it. The server starts the statement's time
  // limit afresh at its own messages. `out` gets the statement's last
  // result.
  Error execParamsLimited(const char* limit, const char* sql, int n, const char* const* values,
                          ResultPtr& out) {
    startCommand();
    mayHaveRun_ = true;
    static const char* const kSetLimit = "SELECT set_config('statement_timeout', $1, true)";
    const char* const setting[] = {limit};
    if (!PQenterPipelineMode(conn_)) return sendFailed();
    if (!PQsendQueryParams(conn_, kSetLimit, 1, nullptr, setting, nullptr, nullptr, 0) ||
        !PQsendQueryParams(conn_, sql, n, nullptr, values, nullptr, nullptr, 0) ||
        !PQpipelineSync(conn_)) {
      broken_ = true;  // a pipeline sent in part: nothing is known of the session
      return sendFailed();
    }
    Error set = finish();      // the set_config's
    Error ran = finish(&out);  // the statement's (aborted when the set_config failed)
    Error ended = endPipeline();
    return set ? set : ran ? ran : ended;
  }

  Error sendPrepare(const char* name, const char* sql) {
    startCommand();
    mayHaveRun_ = false;
    if (PQsendPrepare(conn_, name, sql, 0, nullptr)) return {};
    return sendFailed();
  }

  // The next result of the command in flight. A COPY is ended at once and
  // reported as an error; its own outcome and the results after it still
  // follow, so the caller drains with finish() as after any error.
  Step next() {
    if (!awaitResult()) return {nullptr, inFlight(timeoutError())};
    ResultPtr r(PQgetResult(conn_));
    if (!r) return {};
    switch (PQresultStatus(r.get())) {
      case PGRES_COPY_IN:
        PQputCopyEnd(conn_, "COPY is not supported through this driver");
        return {nullptr, copyRefused()};
      case PGRES_COPY_OUT:
        drainCopyOut();
        return {nullptr, copyRefused()};
      case PGRES_COPY_BOTH:
        broken_ = true;  // a replication stream: nothing else can follow
        return {nullptr, copyRefused()};
      default:
        break;
    }
    if (!ok(r.get())) {
      Error e = resultError(r.get(), conn_);
      if (cancelled_) return {nullptr, inFlight(cancelledError(e))};
      return {nullptr, refused(limitReached(std::move(e)))};
    }
    // The statement ended by itself after all, but the cancel request may
    // still reach the session's next one: the connection is closed. The
    // caller is told of an error for a statement that took effect.
    if (cancelled_) {
      broken_ = true;
      return {nullptr, inFlight(cancelledError(Error()))};
    }
    return {std::move(r), {}};
  }

  // Reads every remaining result: `last` gets the last one; the first error
  // is returned.
  Error finish(ResultPtr* last = nullptr) {
    Error first;
    for (;;) {
      Step s = next();
      if (s.done()) break;
      if (s.err) {
        if (!first) first = std::move(s.err);
        if (broken_) break;
        continue;
      }
      if (last) *last = std::move(s.res);
    }
    return first;
  }

  // Reads the Sync's answer that ends a pipeline, and leaves pipeline mode.
  // A connection whose pipeline does not end so is closed.
  Error endPipeline() {
    if (broken_) return {};  // closed anyway; its error is told
    if (!awaitResult()) return inFlight(timeoutError());
    ResultPtr sync(PQgetResult(conn_));
    if (sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC && PQexitPipelineMode(conn_)) {
      return {};
    }
    broken_ = true;
    return Error("pq: the server did not end the pipeline as sent; the connection is closed",
                 ErrorCategory::ConnectionLost);
  }

  // Sends `sql` and reads all its results (PQexec with a time limit).
  Error exec(const char* sql, ResultPtr* last = nullptr) {
    if (auto e = sendQuery(sql)) return e;
    return finish(last);
  }
  // The same for a command that changes no data (see sendQuery).
  Error control(const char* sql) {
    if (auto e = sendQuery(sql, false)) return e;
    return finish();
  }

 private:
  // The server's error `e` for the command in flight. A write refused as
  // read-only on a connection meant for writes, by a server that reports
  // itself a standby or read-only by default, says it is no longer the
  // primary: the connection is not used again, and the pool's next one goes
  // to the server that takes writes now. A transaction the caller began READ
  // ONLY is refused the same way, by a server that stays the primary.
  Error refused(Error e) {
    if (writesOnly_ && e.Category() == ErrorCategory::ReadOnly &&
        (reports("in_hot_standby", "on") || reports("default_transaction_read_only", "on"))) {
      demoted_ = true;
    }
    return inFlight(std::move(e));
  }
  // The server's error `e` told as the statement time limit when the
  // server ended the statement at it: query_canceled, which a cancel
  // request gives too, but this link sent none ("due to user request" is
  // some other session's pg_cancel_backend).
  Error limitReached(Error e) const {
    if (serverLimit_.count() <= 0 || e.SqlState() != "57014" ||
        e.Message().find("user request") != std::string::npos) {
      return e;
    }
    return ServerLimitError("pq", serverLimit_, e);
  }

  bool reports(const char* setting, const char* value) const {
    const char* v = PQparameterStatus(conn_, setting);
    return v && std::strcmp(v, value) == 0;
  }

  // Error `e`, met while the command in flight was awaited: when the link
  // went with it (the server ended the session, the network dropped it, or
  // no answer came within the I/O limit) after a command that may write was
  // sent, the server may have carried it out, committed it even, before the
  // link went. A session ended while it sat idle (idle_session_timeout,
  // idle_in_transaction_session_timeout) is not among them: the server said
  // so before it read the command.
  Error inFlight(Error e) const {
    if (!mayHaveRun_) return e;
    const std::string& st = e.SqlState();
    bool lost = st == "57P01" || st == "57P02" || st.starts_with("08") ||
                (st.empty() && (e.Category() == ErrorCategory::ConnectionLost ||
                                (e.Category() == ErrorCategory::Timeout && broken_)));
    return lost ? e.WithOutcomeUnknown() : e;
  }

  void startDeadline() {
    if (ioMillis_ > 0) deadline_ = Clock::now() + std::chrono::milliseconds(ioMillis_);
  }
  void startCommand() {
    if (!inStatement_) startDeadline();
    cancelled_ = false;
  }

  Error sendFailed() {
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return resultError(nullptr, conn_);
  }

  // Waits until libpq holds a whole result (or knows there is none).
  bool awaitResult() {
    while (PQisBusy(conn_)) {
      if (!awaitReadable()) return false;
      if (!PQconsumeInput(conn_)) return true;  // PQgetResult reports the failure
    }
    return true;
  }

  // Waits for the socket to become readable until the deadline. A command
  // still running then is cancelled, and its answer waited for until the
  // grace after the cancel request is over; without one the connection is
  // marked broken (the answer may still come, out of step with the next
  // command).
  bool awaitReadable() {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    for (;;) {
      int wait = -1;
      if (ioMillis_ > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        wait = int(std::max<long long>(0, left.count()));
      }
      int n = ::poll(&p, 1, wait);
      if (n > 0) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 && !cancelled_ && requestCancel()) continue;
      broken_ = true;
      timedOut_ = n == 0;
      return false;
    }
  }

  // Asks the server to cancel the command in flight, from a connection of
  // its own that PQcancel opens (and may block on, for a server that does
  // not answer: it runs on a thread of its own, waited for within the
  // grace). The deadline moves to the end of the grace. False when no
  // request could be made.
  bool requestCancel() {
    cancelled_ = true;
    deadline_ = Clock::now() + kCancelGrace;
    PGcancel* request = PQgetCancel(conn_);
    if (!request) return false;
    cancelSent_ = RunDetached(
        [request] {
          char err[256];
          (void)PQcancel(request, err, sizeof err);
          PQfreeCancel(request);
        },
        deadline_);
    return true;
  }

  // The error of a command cancelled at its deadline, from `server`, the
  // server's own (none when the command ended by itself). The session is
  // idle again only when the server reports the cancellation and the
  // request has gone: otherwise the connection is closed.
  Error cancelledError(const Error& server) {
    const bool clean = cancelSent_ && server.SqlState() == "57014";
    if (!clean) broken_ = true;
    return OverrunError("pq", std::chrono::milliseconds(ioMillis_), server, clean);
  }

  void drainCopyOut() {
    for (;;) {
      char* buf = nullptr;
      int n = PQgetCopyData(conn_, &buf, 1);
      LibpqText dropped(buf);
      if (n > 0) continue;
      if (n < 0) return;  // done (-1) or failed (-2): PQgetResult says which
      if (!awaitReadable() || !PQconsumeInput(conn_)) return;
    }
  }

  Error timeoutError() const {
    if (!timedOut_) return resultError(nullptr, conn_);
    return Error("pq: no answer from the server within " + std::to_string(ioMillis_) +
                     " ms; the connection is closed",
                 ErrorCategory::Timeout);
  }

  PGconn* conn_;
  int ioMillis_;
  std::chrono::milliseconds serverLimit_{0};
  Clock::time_point deadline_;  // of the command in flight
  bool inStatement_ = false;
  bool cancelled_ = false;   // the command in flight passed its deadline
  bool cancelSent_ = false;  // and the cancel request reached the server
  bool broken_ = false;
  bool timedOut_ = false;
  // The command in flight may change data (see sendQuery).
  bool mayHaveRun_ = false;
  const bool writesOnly_;
  bool demoted_ = false;
};

// The columns of a result: names and type OIDs.
struct PgShape {
  std::vector<std::string> cols;
  std::vector<Oid> oids;

  static std::shared_ptr<const PgShape> of(const PGresult* r) {
    auto shape = std::make_shared<PgShape>();
    const int n = PQnfields(r);
    shape->cols.resize(std::size_t(n));
    shape->oids.resize(std::size_t(n));
    for (int i = 0; i < n; ++i) {
      shape->cols[std::size_t(i)] = PQfname(r, i);
      shape->oids[std::size_t(i)] = PQftype(r, i);
    }
    return shape;
  }

  bool matches(const PGresult* r) const {
    if (!sameTypes(r)) return false;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (std::strcmp(PQfname(r, int(i)), cols[i].c_str()) != 0) return false;
    }
    return true;
  }

  // The same number of columns of the same types (names not compared).
  bool sameTypes(const PGresult* r) const {
    const int n = PQnfields(r);
    if (std::size_t(n) != oids.size()) return false;
    for (int i = 0; i < n; ++i) {
      if (PQftype(r, i) != oids[std::size_t(i)]) return false;
    }
    return true;
  }
};

// The conversion of each column of a result for one set of targets
// (ColumnTargets::id), chosen at the first row that is read into them.
struct PgScanPlan {
  std::uint64_t targets = 0;  // 0: none chosen yet
  std::vector<PgOp> ops;
};

// A statement prepared on a connection, and the columns of its last result:
// every run of it gives the same ones (the server refuses to run a prepared
// statement whose result would change, names included), so a result only
// checks them instead of copying them again. The conversions chosen for them
// stay too, for the results read in place (see PgConn::QueryInPlace).
struct PgPrepared {
  std::string name;  // empty: sent as the unnamed statement, with `text`
  std::string text;  // NUL-terminated statement text, kept for unnamed ones
  std::shared_ptr<const PgShape> shape;
  PgScanPlan scanPlan{};  // for `shape`
  // Its results are asked for in binary format: it is a named statement
  // and every column of `shape` is of a type read in that format (see
  // PgConn::chooseResultFormat). The server keeps a named statement's result
  // types (a change fails it, and it is then prepared afresh, in text again
  // until its first result), so no result of it ever brings another type in
  // binary.
  bool binaryResults = false;
  bool formatSettled = false;  // binaryResults is decided for `shape`

  // Takes the columns of `r`, a result of this statement, when they are not
  // the ones it knows. A named statement's columns are the server's to keep:
  // it refuses to run one whose result would change ("cached plan must not
  // change result type"), so only their number is compared; the unnamed one
  // is parsed again at every run, and DDL meanwhile may have renamed its
  // columns or changed their types.
  void learnShape(const PGresult* r) {
    if (shape &&
        (name.empty() ? shape->matches(r) : std::size_t(PQnfields(r)) == shape->oids.size())) {
      return;
    }
    shape = PgShape::of(r);
    scanPlan = {};
    binaryResults = false;
    formatSettled = false;
  }
};

class PgRows final : public DriverRows, public RecycledBlock<PgRows> {
 public:
  // `multi`: results of a multi-statement text follow on the connection.
  // `shape`: the columns of `first`, when the caller knows them; `plan`: the
  // conversions chosen for them, kept by the caller, who outlives these rows.
  PgRows(PgLink& link, ResultPtr first, bool multi, std::shared_ptr<const PgShape> shape = nullptr,
         PgScanPlan* plan = nullptr)
      : link_(link), multi_(multi) {
    load(std::move(first), std::move(shape));
    if (plan) plan_ = plan;
    if (multi_) next_ = link_.next();
  }
  ~PgRows() override { (void)Close(); }  // no caller left for the rest's error

  const std::vector<std::string>& Columns() const override { return shape_->cols; }

  std::vector<ColumnType> ColumnTypes() const override {
    std::vector<ColumnType> out;
    const PgShape& sh = *shape_;
    for (std::size_t i = 0; i < sh.cols.size(); ++i) {
      out.push_back({sh.cols[i], typeNameOf(sh.oids[i]), valueTypeOf(sh.oids[i]), -1});
    }
    return out;
  }

  // The whole result is in memory (as text, or in binary format): a row is
  // decoded column by column, when it is read (see DecodeColumn).
  bool Next(std::vector<Value>& /*row*/, Error& err) override {
    if (!res_) return false;
    if (++pos_ < rows_) return true;
    pos_ = rows_;
    // A later statement of the text failed (and the server rolled the whole
    // text back): that is the query's error, not a result set to step over.
    if (next_.err) {
      err = std::move(next_.err);
      next_ = {};
    }
    return false;
  }

  bool LazyDecode() const override { return true; }

  std::size_t RemainingRows() const override {
    return res_ && pos_ + 1 < rows_ ? std::size_t(rows_ - pos_ - 1) : 0;
  }

  void DecodeColumn(std::size_t i, Value& out) override {
    int c = int(i);
    if (PQgetisnull(res_.get(), pos_, c)) {
      out.SetNull();
      return;
    }
    const char* v = PQgetvalue(res_.get(), pos_, c);
    const int len = PQgetlength(res_.get(), pos_, c);
    if (binary_) {
      PgDecodeBinary(shape_->oids[i], v, len, out);
    } else {
      decodeText(shape_->oids[i], v, len, out);
    }
  }

  bool IsNull(std::size_t i) const override { return PQgetisnull(res_.get(), pos_, int(i)); }

  // The cell PostgreSQL sent, converted for the destination when the
  // column's type is the destination's own.
  bool ScanDirect(std::size_t i, const Dest& dest) override {
    int c = int(i);
    if (binary_) {
      return PgScanBinary(shape_->oids[i], PQgetvalue(res_.get(), pos_, c),
                          PQgetlength(res_.get(), pos_, c), dest);
    }
    std::string_view text(PQgetvalue(res_.get(), pos_, c),
                          std::size_t(PQgetlength(res_.get(), pos_, c)));
    switch (valueTypeOf(shape_->oids[i])) {
      case ValueType::Int:
        return storeIntegerText(dest, text);
      case ValueType::Double:
        return storeDoubleText(dest, text);
      case ValueType::Text:
        return storeText(dest, text);
      case ValueType::Bool:
        if (dest.type() != Dest::Type::Bool || (text != "t" && text != "f")) return false;
        *static_cast<bool*>(dest.ptr()) = text == "t";
        return true;
      case ValueType::Time:
        if (dest.type() != Dest::Type::Time) return false;
        if (auto t = ParseTimeText(text)) {
          *static_cast<TimePoint*>(dest.ptr()) = *t;
          return true;
        }
        return false;
      case ValueType::Decimal:
        if (dest.type() != Dest::Type::Decimal) return false;
        static_cast<zelk::Decimal*>(dest.ptr())->text.assign(text);
        return true;
      case ValueType::Uuid:
        if (dest.type() != Dest::Type::Uuid) return false;
        if (auto u = zelk::Uuid::Parse(text)) {
          *static_cast<zelk::Uuid*>(dest.ptr()) = *u;
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  // The row's cells straight into the record: one libpq lookup of each cell
  // and the conversion chosen for its column.
  std::size_t ScanRow(const ColumnTargets& targets, void* record, std::size_t from) override {
    if (plan_->targets != targets.id()) plan(targets);
    char* base = static_cast<char*>(record);
    PGresult* r = res_.get();
    const std::size_t n = targets.size();
    for (std::size_t i = from; i < n; ++i) {
      const PgOp op = plan_->ops[i];
      if (op == PgOp::Skip) continue;
      if (op == PgOp::Generic) return i;
      const ColumnTarget& t = targets[i];
      void* field = base + t.offset;
      const int c = int(i);
      // libpq gives a NULL cell a length of 0: a cell with bytes is not
      // NULL, and only an empty one needs asking.
      const int len = PQgetlength(r, pos_, c);
      if (len == 0 && PQgetisnull(r, pos_, c)) {
        if (!t.nullable) return i;  // the caller reports it
        t.nullable->reset(field);
        continue;
      }
      if (t.nullable) field = t.nullable->emplace(field);
      const char* v = PQgetvalue(r, pos_, c);
      if (!(binary_ ? convertBinary(op, t, field, v, len) : convertText(op, t, field, v, len))) {
        return i;
      }
    }
    return n;
  }

  bool HasNextResultSet() override { return !next_.done(); }

  bool NextResultSet(Error& err) override {
    if (next_.err) {
      err = std::move(next_.err);
      next_ = {};
      return false;
    }
    if (!next_.res) return false;
    load(std::move(next_.res));
    next_ = link_.next();
    return true;
  }

  // Reads what the server still sends and reports the first error among it.
  Error Close() override {
    Error err = std::move(next_.err);
    res_.reset();
    next_ = {};
    if (multi_) {
      multi_ = false;
      Error rest = link_.finish();
      if (!err) err = std::move(rest);
    }
    return err;
  }

 private:
  void plan(const ColumnTargets& targets) {
    plan_->ops.resize(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      plan_->ops[i] =
          i < shape_->oids.size() ? opFor(shape_->oids[i], targets[i].type) : PgOp::Generic;
    }
    plan_->targets = targets.id();
  }

  void load(ResultPtr r, std::shared_ptr<const PgShape> shape = nullptr) {
    ownPlan_.targets = 0;
    plan_ = &ownPlan_;
    res_ = std::move(r);
    pos_ = -1;
    rows_ = PQntuples(res_.get());
    binary_ = PQnfields(res_.get()) > 0 && PQfformat(res_.get(), 0) == 1;
    shape_ = shape ? std::move(shape) : PgShape::of(res_.get());
  }

  PgLink& link_;
  bool multi_;
  ResultPtr res_;
  Step next_;
  int pos_ = -1;
  int rows_ = 0;
  bool binary_ = false;  // the result's cells are in binary format (all or none)
  std::shared_ptr<const PgShape> shape_;
  // The conversions of the current result's columns: its own, or those its
  // statement keeps.
  PgScanPlan ownPlan_;
  PgScanPlan* plan_ = &ownPlan_;
};

void noticeIgnored(void*, const char*) {}

// The session settings every connection runs with (see the top of this
// file), as the server reports them once set.
constexpr const char* kSessionPins =
    "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET standard_conforming_strings = on; "
    "SET client_encoding = 'UTF8'";

// The settings the server reports to the client whenever they change
// (ParameterStatus) and that a statement can change; a connection goes back
// to the pool only while each is as it was after connecting. Left out are
// server_version, server_encoding and integer_datetimes, fixed for a
// session's life, and in_hot_standby, the server's own state, which changes
// when a standby is promoted. A name the server does not report (an older
// version) is not checked on its connections: a server reports every such
// setting at connect.
// client_encoding is checked apart: libpq keeps the encoding it names as a
// number, which costs no search of its list of settings.
constexpr const char* kReportedSettings[] = {
    "DateStyle",
    "IntervalStyle",
    "TimeZone",
    "standard_conforming_strings",
    "default_transaction_read_only",
    "session_authorization",
    "is_superuser",
    "application_name",
    "search_path",
    "scram_iterations",
};

// Whether `conn` was made for a server that takes writes: its connection
// string asks for one (libpq then refuses a standby or a read-only server).
bool madeForWrites(PGconn* conn) {
  ConninfoPtr opts(PQconninfo(conn));
  for (auto* o = opts.get(); o && o->keyword; ++o) {
    if (std::strcmp(o->keyword, "target_session_attrs") == 0) {
      return o->val &&
             (std::strcmp(o->val, "read-write") == 0 || std::strcmp(o->val, "primary") == 0);
    }
  }
  return false;
}

// libpq takes statement text NUL-terminated: a NUL inside would silently cut
// the statement short (an UPDATE losing its WHERE), so such text is refused.
Error nulInStatement(std::string_view sql) {
  if (sql.find('\0') == std::string_view::npos) return {};
  return Error("pq: statement text holds a NUL byte at offset " + std::to_string(sql.find('\0')));
}

class PgConn final : public DriverConn {
 public:
  PgConn(ConnPtr conn, int ioMillis, bool transactionPooler)
      : conn_(std::move(conn)),
        link_(conn_.get(), ioMillis, madeForWrites(conn_.get())),
        cache_(kStmtCacheSize),
        unnamed_(transactionPooler) {
    PQsetNoticeProcessor(conn_.get(), noticeIgnored, nullptr);
  }

  // Pins the session's quoting rule and character set, then remembers every
  // setting the server reports as it is now: SessionClean expects each
  // unchanged.
  Error PinSession() {
    if (auto e = applyPins()) return e;
    rememberSettings();
    return {};
  }

  Error Ping() override { return link_.control(";"); }

  Result<ExecResult> Exec(std::string_view sql, ArgsView args, bool prepared) override {
    PgLink::Statement statement(link_);
    ResultPtr r;
    if (args.empty() && !prepared) {
      if (auto e = nulInStatement(sql)) return {{}, e};
      textWithLimit(sql);
      if (auto e = link_.exec(sqlz_.c_str(), &r)) return {{}, e};
    } else {
      if (auto e = runPrepared(sql, args, r)) return {{}, e};
    }
    return {ExecResult(r ? affected(r.get()) : 0, 0, false), {}};
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, ArgsView args,
                                            bool prepared) override {
    PgLink::Statement statement(link_);
    if (args.empty() && !prepared) {
      if (auto e = nulInStatement(sql)) return {nullptr, e};
      const bool limited = textWithLimit(sql);
      if (auto e = link_.sendQuery(sqlz_.c_str())) return {nullptr, e};
      Step first = link_.next();
      if (limited && first.res) first = link_.next();  // past the SET LOCAL's own
      if (first.err) {
        (void)link_.finish();  // drains the rest; the first error is the one to tell
        return {nullptr, first.err};
      }
      if (!first.res) return {nullptr, Error("pq: the server sent no result")};
      return {std::make_unique<PgRows>(link_, std::move(first.res), true), {}};
    }
    return queryPrepared(sql, args);
  }

  Result<ExecResult> Exec(std::string_view sql, const RecordArgs& args) override {
    if (args.size() == 0) return Exec(sql, ArgsView(), false);
    PgLink::Statement statement(link_);
    ResultPtr r;
    if (auto e = runPrepared(sql, args, r)) return {{}, e};
    return {ExecResult(r ? affected(r.get()) : 0, 0, false), {}};
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, const RecordArgs& args) override {
    if (args.size() == 0) return Query(sql, ArgsView(), false);
    PgLink::Statement statement(link_);
    return queryPrepared(sql, args);
  }

  // The result lives on this stack, and its rows are read with the
  // conversions the statement keeps from its earlier runs: nothing of the
  // statement's changes while `read` runs, since the connection runs nothing
  // else meanwhile.
  Error QueryInPlace(std::string_view sql, const RecordArgs& args,
                     FunctionRef<Error(DriverRows&)> read) override {
    if (args.size() == 0) return DriverConn::QueryInPlace(sql, args, read);
    PgLink::Statement statement(link_);
    ResultPtr r;
    PgPrepared* stmt = nullptr;
    if (auto e = runPrepared(sql, args, r, &stmt)) return e;
    learnShape(*stmt, r.get());
    PgRows rows(link_, std::move(r), false, stmt->shape, &stmt->scanPlan);
    Error readErr = read(rows);
    Error closeErr = rows.Close();
    return readErr ? readErr : closeErr;
  }

  Error Prepare(std::string_view sql) override {
    PgLink::Statement statement(link_);
    PgPrepared* stmt = nullptr;
    return prepared(sql, stmt);
  }

  Error Begin(const TxOptions& opts) override {
    std::string sql = "BEGIN";
    if (opts.isolation != IsolationLevel::Default) {
      sql += " ISOLATION LEVEL ";
      sql += IsolationName(opts.isolation);
    }
    if (opts.readOnly) sql += " READ ONLY";
    if (transactionLimited()) sql += "; " + localLimit();
    if (!opts.role.empty()) {
      // The role's name quoted as an identifier, its quotes doubled.
      if (auto e = nulInStatement(opts.role)) return e;
      sql += "; SET LOCAL ROLE \"";
      for (char c : opts.role) {
        if (c == '"') sql += '"';
        sql += c;
      }
      sql += '"';
    }
    Error e = link_.control(sql.c_str());
    // A transaction begun whose role was refused is ended here: the caller
    // gets no Tx to end it with, and the connection stays fit for reuse.
    if (e && !link_.broken() && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      (void)link_.control("ROLLBACK");  // the refusal is the error to tell
    }
    return e;
  }
  Error Commit() override { return link_.exec("COMMIT"); }
  Error Rollback() override { return link_.control("ROLLBACK"); }

  bool Broken() const override { return link_.broken(); }
  bool Alive() override { return !link_.broken() && !SocketReadable(PQsocket(conn_.get())); }

  // Clean: no transaction (or failed one) open, nothing in flight, and every
  // setting the server reports as it was after connecting. The server
  // reports each of them whenever it changes, so no round trip is needed.
  bool SessionClean() const override {
    if (link_.broken() || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE ||
        PQclientEncoding(conn_.get()) != encoding_) {
      return false;
    }
    for (const ReportedSetting& s : settings_) {
      if (!parameterIs(s.name, s.value.c_str())) return false;
    }
    return true;
  }

  // DISCARD ALL drops the session's settings, temporary tables and prepared
  // statements; the pins are then checked and set again.
  bool ResetSession() override {
    if (link_.broken()) return false;
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE && link_.control("ROLLBACK")) return false;
    if (link_.control("DISCARD ALL")) return false;
    cache_.Clear([](const PgPrepared&) {});
    return !applyPins() && !sessionLimit(statementLimit_);
  }

  // RESET ROLE: back to the role of the connect (the login's, or its
  // default role). SET ROLE, RESET ROLE and set_config('role', ...) change
  // no setting the server reports, so SessionClean cannot see them. A
  // session in a transaction is left as it is: SessionClean refuses it.
  bool RestoreRole() override {
    if (link_.broken()) return false;
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return true;
    return !link_.control("RESET ROLE");
  }

  // A session setting, set once per connection and limit. The server does
  // not report statement_timeout, so the check of reported settings at
  // give-back (SessionClean) is not disturbed by it. Behind a transaction
  // pooler a session setting would stay on whichever server session ran
  // it, for the pooler's other clients, and would not follow this client
  // to the next: the limit then goes with each transaction instead (see
  // transactionLimited).
  Error SetStatementLimit(std::chrono::milliseconds limit) override {
    if (auto e = sessionLimit(limit)) return e;
    statementLimit_ = limit;
    link_.setServerLimit(limit);
    return {};
  }

 private:
  template <class Args>
  Result<std::unique_ptr<DriverRows>> queryPrepared(std::string_view sql, const Args& args) {
    ResultPtr r;
    PgPrepared* stmt = nullptr;
    if (auto e = runPrepared(sql, args, r, &stmt)) return {nullptr, e};
    learnShape(*stmt, r.get());
    return {std::make_unique<PgRows>(link_, std::move(r), false, stmt->shape), {}};
  }

  void learnShape(PgPrepared& stmt, const PGresult* r) {
    stmt.learnShape(r);
    if (!stmt.formatSettled) chooseResultFormat(stmt);
  }

  // Decides whether `stmt`'s results come in binary format: a named
  // statement's, when every column is of a type read so (see
  // postgres_binary.h) or of a type of this database whose binary form is
  // its text (citext, an enum). What a database's own type sends is asked
  // of the server once per type and connection, outside a transaction only:
  // a failed look-up must not abort the caller's. Until it is known the
  // statement stays in text, and the choice is made again at its next run.
  void chooseResultFormat(PgPrepared& stmt) {
    if (stmt.name.empty() || stmt.shape->oids.empty()) {
      stmt.formatSettled = true;
      return;
    }
    std::string unknown;
    for (Oid oid : stmt.shape->oids) {
      if (PgBinaryReadable(oid)) continue;
      const auto known = ownTypes_.find(oid);
      if (known != ownTypes_.end() && !known->second) {
        stmt.formatSettled = true;  // a column stays text
        return;
      }
      if (known != ownTypes_.end()) continue;
      if (oid < kFirstOwnOid) {
        stmt.formatSettled = true;  // a built-in type read as text only
        return;
      }
      unknown += unknown.empty() ? "{" : ",";
      unknown += std::to_string(oid);
    }
    if (!unknown.empty()) {
      if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return;
      learnOwnTypes(unknown + "}");
      chooseResultFormat(stmt);  // every type is known now
      return;
    }
    stmt.binaryResults = true;
    stmt.formatSettled = true;
  }

  // Learns which of the types `oids` ("{16388,16401}") send their text as
  // their binary form; a failed look-up leaves them all read as text.
  void learnOwnTypes(const std::string& oids) {
    static constexpr const char* kTextSent =
        "SELECT t.oid FROM pg_catalog.pg_type t JOIN pg_catalog.pg_proc p ON p.oid = t.typsend "
        "WHERE t.oid = ANY($1::pg_catalog.oid[]) AND p.prolang = 12 "
        "AND p.prosrc IN ('textsend', 'varcharsend', 'bpcharsend', 'enum_send')";
    const char* values[] = {oids.c_str()};
    ResultPtr r;
    Error e = link_.sendParams(kTextSent, 1, values);
    if (!e) e = link_.finish(&r);
    for (std::size_t at = 1; at < oids.size();) {
      char* end = nullptr;
      ownTypes_.emplace(Oid(std::strtoul(oids.c_str() + at, &end, 10)), false);
      at = std::size_t(end - oids.c_str()) + 1;
    }
    if (e || !r) return;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      ownTypes_[Oid(std::strtoul(PQgetvalue(r.get(), i, 0), nullptr, 10))] = true;
    }
  }

  Error sessionLimit(std::chrono::milliseconds limit) {
    if (unnamed_) return {};
    if (limit.count() <= 0) return link_.control("RESET statement_timeout");
    return link_.control(("SET statement_timeout = " + std::to_string(limit.count())).c_str());
  }

  // Behind a transaction pooler with a limit: each transaction sets it for
  // itself, with SET LOCAL, which ends with the transaction.
  bool transactionLimited() const { return unnamed_ && statementLimit_.count() > 0; }
  std::string localLimit() const {
    return "SET LOCAL statement_timeout = " + std::to_string(statementLimit_.count());
  }

  // Puts text `sql` into sqlz_ (NUL-terminated) for the simple protocol.
  // Outside a transaction of the caller's, behind a transaction pooler with
  // a limit, the text is led by the SET LOCAL: the server runs a text of
  // several statements as one transaction (up to a COMMIT of its own), and
  // starts each statement's time limit afresh. True when it is led so: its
  // first result is the SET LOCAL's.
  bool textWithLimit(std::string_view sql) {
    if (!transactionLimited() || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      sqlz_.assign(sql);
      return false;
    }
    sqlz_ = localLimit();
    sqlz_ += "; ";
    sqlz_ += sql;
    return true;
  }

  // Whether the server last reported `value` for `name` (an empty value for
  // a setting it never reported). Checked after every statement, so one
  // comparison of C strings, without measuring either.
  bool parameterIs(const char* name, const char* value) const {
    const char* v = PQparameterStatus(conn_.get(), name);
    return std::strcmp(v ? v : "", value) == 0;
  }
  // Sets the pins that do not hold (whatever the server, database, role or
  // connection string set by default) and checks that they hold then. A
  // session that starts with them (a database zelk created) costs no round
  // trip.
  Error applyPins() {
    if (pinsHold()) return {};
    if (auto e = link_.control(kSessionPins)) return e;
    if (pinsHold()) return {};
    return Error("pq: the session does not keep its settings: " + std::string(kSessionPins));
  }

  bool pinsHold() const {
    return parameterIs("TimeZone", "UTC") && parameterIs("DateStyle", "ISO, YMD") &&
           parameterIs("standard_conforming_strings", "on") &&
           parameterIs("client_encoding", "UTF8");
  }

  // The client encoding and the value of each setting of kReportedSettings
  // that this server reports.
  void rememberSettings() {
    encoding_ = PQclientEncoding(conn_.get());
    settings_.clear();
    for (const char* name : kReportedSettings) {
      if (const char* v = PQparameterStatus(conn_.get(), name)) settings_.push_back({name, v});
    }
  }

  // Finds or prepares the statement for `sql`; `fresh` tells which. Behind
  // a transaction pooler the statement is only parsed, as the unnamed one,
  // for its errors: it is sent with its text each time it runs.
  Error prepared(std::string_view sql, PgPrepared*& stmt, bool* fresh = nullptr) {
    if (auto* found = cache_.Find(sql)) {
      stmt = found;
      if (fresh) *fresh = false;
      return {};
    }
    if (auto e = nulInStatement(sql)) return e;
    PgPrepared made;
    made.text.assign(sql);
    if (!unnamed_) made.name = nextStatementName();
    if (auto e = link_.sendPrepare(made.name.c_str(), made.text.c_str())) return e;
    if (auto e = link_.finish()) return e;
    if (!unnamed_) made.text.clear();
    stmt = &cache_.Add(sql, std::move(made), [this](const PgPrepared& old) { deallocate(old); });
    if (fresh) *fresh = true;
    return {};
  }

  // The statement that runs `sql`: the one kept for it, or, for a text this
  // connection has not run before, the unnamed statement, which the server
  // parses, binds and runs from the text in one exchange (a Prepare first
  // would cost one more, and its place in the cache another: a DEALLOCATE
  // of the statement it pushes out). A text that comes again is prepared and
  // kept. Where tenants are schemas of one database each tenant's statements
  // are texts of their own, and most reach a connection once: the cache then
  // holds the texts that come back. `fresh`: not from the cache.
  Error statementFor(std::string_view sql, PgPrepared*& stmt, bool& fresh) {
    if (auto* found = cache_.Find(sql)) {
      stmt = found;
      fresh = false;
      return {};
    }
    if (unnamed_ || seenBefore(sql)) return prepared(sql, stmt, &fresh);
    if (auto e = nulInStatement(sql)) return e;
    if (once_.text != sql) {
      once_.text.assign(sql);
      once_.shape.reset();
      once_.scanPlan = {};
    }
    stmt = &once_;
    fresh = true;
    return {};
  }

  // Whether this connection ran `sql` lately, as far as a table of the
  // hashes of its last texts remembers (a text whose slot another took is
  // run once more unnamed); `sql` is remembered from now on.
  bool seenBefore(std::string_view sql) {
    const std::size_t hash = std::hash<std::string_view>{}(sql);
    std::uint32_t& slot = seen_[hash % seen_.size()];
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32) | 1;  // never 0, the empty
    if (slot == tag) return true;
    slot = tag;
    return false;
  }

  // "zelk_<connection>_<n>": no two connections of the process use one name,
  // so a statement run in a server session that is not the one it was
  // prepared in (a pooler in transaction mode the settings do not say) fails
  // as unknown instead of running another connection's statement.
  std::string nextStatementName() {
    if (tag_.empty()) {
      static std::atomic<unsigned long long> connections{0};
      tag_ = "zelk_" + std::to_string(++connections) + "_";
    }
    return tag_ + std::to_string(++counter_);
  }

  // A statement the server still holds after a failed DEALLOCATE (in an
  // aborted transaction) only takes memory until the session ends: its name
  // is never used again.
  void deallocate(const PgPrepared& stmt) {
    if (!stmt.name.empty()) (void)link_.control(("DEALLOCATE " + stmt.name).c_str());
  }

  // The text of one short argument (a number, a boolean, a time point),
  // written in place and NUL-terminated: no string is built for it.
  struct ShortText {
    char text[kRfc3339MaxSize + 1];
  };

  // Sizes the argument buffers for `n` arguments.
  void sizeArgs(std::size_t n) {
    if (shorts_.size() < n) {
      shorts_.resize(n);
      bufs_.resize(n);
      others_.resize(n);
    }
    ptrs_.resize(n);
  }

  // Argument `i`'s text, written into its own buffer.
  template <class Number>
  void setNumber(std::size_t i, Number n) {
    char* text = shorts_[i].text;
    *std::to_chars(text, text + kRfc3339MaxSize, n).ptr = '\0';
    ptrs_[i] = text;
  }
  void setDouble(std::size_t i, double d) {
    if (std::isnan(d)) {
      ptrs_[i] = "NaN";
    } else if (std::isinf(d)) {
      ptrs_[i] = d > 0 ? "Infinity" : "-Infinity";
    } else {
      setNumber(i, d);  // the shortest text that reads back as d
    }
  }
  void setBool(std::size_t i, bool b) { ptrs_[i] = b ? "true" : "false"; }
  void setTime(std::size_t i, TimePoint t) {
    char* text = shorts_[i].text;
    text[WriteRfc3339(t, text)] = '\0';
    ptrs_[i] = text;
  }
  // The text itself is sent: it is NUL-terminated and outlives the call.
  // False when it holds a NUL byte, at which libpq would cut it short.
  bool setText(std::size_t i, const std::string& s) {
    if (std::memchr(s.data(), '\0', s.size()) != nullptr) return false;
    ptrs_[i] = s.c_str();
    return true;
  }
  static Error nulInArgument(std::size_t i) {
    return Error("pq: argument " + std::to_string(i + 1) +
                 " holds a NUL byte, which text cannot carry");
  }

  Error encodeArg(std::size_t i, const Value& v) {
    switch (v.Type()) {
      case ValueType::Null:
        ptrs_[i] = nullptr;
        return {};
      case ValueType::Int:
        setNumber(i, v.Int());
        return {};
      case ValueType::Uint:
        setNumber(i, v.Uint());
        return {};
      case ValueType::Double:
        setDouble(i, v.Double());
        return {};
      case ValueType::Bool:
        setBool(i, v.Bool());
        return {};
      case ValueType::Time:
        if (!StorableTime(v.Time())) return UnstorableTimeArgument(i, v.Time());
        setTime(i, v.Time());
        return {};
      case ValueType::Text:
        if (!setText(i, v.Text())) return nulInArgument(i);
        return {};
      case ValueType::Bytes: {
        static const char* hex = "0123456789abcdef";
        const std::string& d = v.ByteString().data;
        std::string& b = bufs_[i];
        b.clear();
        b.reserve(2 + d.size() * 2);
        b += "\\x";
        for (unsigned char c : d) {
          b += hex[c >> 4];
          b += hex[c & 15];
        }
        ptrs_[i] = b.c_str();
        return {};
      }
      default:
        bufs_[i] = v.ToString();
        ptrs_[i] = bufs_[i].c_str();
        return {};
    }
  }

  Error encodeArgs(ArgsView args) {
    sizeArgs(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (auto e = encodeArg(i, args[i])) return e;
    }
    return {};
  }

  // The record's fields as the same texts their Values would give, written
  // from the fields themselves.
  Error encodeArgs(const RecordArgs& args) {
    sizeArgs(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const void* p = args.valueAt(i);
      if (p == nullptr) {
        ptrs_[i] = nullptr;
        continue;
      }
      switch (args.fields[i].kind) {
        case Kind::Int:
          setNumber(i, *static_cast<const long long*>(p));
          break;
        case Kind::Int8:
          setNumber(i, int(*static_cast<const std::int8_t*>(p)));
          break;
        case Kind::Int16:
          setNumber(i, *static_cast<const std::int16_t*>(p));
          break;
        case Kind::Int32:
          setNumber(i, *static_cast<const std::int32_t*>(p));
          break;
        case Kind::Int64:
          setNumber(i, *static_cast<const std::int64_t*>(p));
          break;
        case Kind::Uint:
          setNumber(i, *static_cast<const unsigned long long*>(p));
          break;
        case Kind::Uint8:
          setNumber(i, unsigned(*static_cast<const std::uint8_t*>(p)));
          break;
        case Kind::Uint16:
          setNumber(i, *static_cast<const std::uint16_t*>(p));
          break;
        case Kind::Uint32:
          setNumber(i, *static_cast<const std::uint32_t*>(p));
          break;
        case Kind::Uint64:
          setNumber(i, *static_cast<const std::uint64_t*>(p));
          break;
        case Kind::Float32:
          setDouble(i, double(*static_cast<const float*>(p)));
          break;
        case Kind::Float64:
          setDouble(i, *static_cast<const double*>(p));
          break;
        case Kind::Bool:
          setBool(i, *static_cast<const bool*>(p));
          break;
        case Kind::Time: {
          const TimePoint t = *static_cast<const TimePoint*>(p);
          if (!StorableTime(t)) return UnstorableTimeArgument(i, t);
          setTime(i, t);
          break;
        }
        case Kind::String:
          if (!setText(i, *static_cast<const std::string*>(p))) return nulInArgument(i);
          break;
        default:
          // Kept until the statement has run: its text may be the Value's.
          others_[i] = args.other(args.fields[i], p);
          if (auto e = encodeArg(i, others_[i])) return e;
          break;
      }
    }
    return {};
  }

  // Runs `sql` prepared; `ran`, when given, gets the statement it ran (valid
  // until the connection's cache changes).
  template <class Args>
  Error runPrepared(std::string_view sql, const Args& args, ResultPtr& out,
                    PgPrepared** ran = nullptr) {
    if (auto e = encodeArgs(args)) return e;
    return runEncoded(sql, args.size(), out, ran);
  }

  // Runs `stmt` once with the `n` arguments encodeArgs left in ptrs_.
  Error runOnce(const PgPrepared& stmt, std::size_t n, ResultPtr& out) {
    Error e;
    if (!stmt.name.empty()) {
      e = link_.sendPrepared(stmt.name.c_str(), int(n), ptrs_.data(), stmt.binaryResults);
    } else if (transactionLimited() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) {
      const std::string limit = std::to_string(statementLimit_.count());
      return link_.execParamsLimited(limit.c_str(), stmt.text.c_str(), int(n), ptrs_.data(), out);
    } else {
      e = link_.sendParams(stmt.text.c_str(), int(n), ptrs_.data());
    }
    return e ? e : link_.finish(&out);
  }

  // Runs `sql` prepared with the `n` arguments encodeArgs left in ptrs_.
  Error runEncoded(std::string_view sql, std::size_t n, ResultPtr& out, PgPrepared** ran) {
    for (;;) {
      PgPrepared* stmt = nullptr;
      bool fresh = false;
      if (auto e = statementFor(sql, stmt, fresh)) return e;
      Error e = runOnce(*stmt, n, out);
      if (!e) {
        if (ran) *ran = stmt;
        return {};
      }
      // A statement from the cache may be out of date: the server forgot it
      // (DISCARD ALL), or DDL changed its result shape or the types its
      // parameters were inferred with. Prepare it afresh once, unless the
      // failure aborted a transaction (the retry could not run anyway).
      const std::string& st = e.SqlState();
      bool maybeStale =
          !stmt->name.empty() && (st == "26000" || st == "0A000" || st.starts_with("42"));
      if (fresh || !maybeStale || Broken() || PQtransactionStatus(conn_.get()) == PQTRANS_INERROR)
        return e;
      cache_.Remove(sql, [this](const PgPrepared& old) { deallocate(old); });
    }
  }

  ConnPtr conn_;  // outlives link_, which uses it
  PgLink link_;
  // A reported setting and its value after connecting. The value is copied:
  // libpq frees a setting's text when the server reports it again and
  // allocates the new one, which may take the very same address, so a
  // pointer kept from connect tells nothing.
  struct ReportedSetting {
    const char* name;
    std::string value;
  };
  std::vector<ReportedSetting> settings_;
  int encoding_ = -1;  // client_encoding as libpq numbers it
  // The first OID of objects a database makes (types of extensions and of
  // users): below it are the server's built-in ones.
  static constexpr Oid kFirstOwnOid = 16384;
  // This database's own types met in results, and whether each is read in
  // binary format (see chooseResultFormat).
  std::unordered_map<Oid, bool> ownTypes_;
  StmtCache<PgPrepared> cache_;
  // A text run before it is kept (see statementFor): the last such, sent as
  // the unnamed statement, and the hashes of the texts run lately.
  PgPrepared once_;
  std::array<std::uint32_t, 256> seen_{};
  const bool unnamed_;  // behind a transaction pooler: no named statements
  std::string tag_;     // this connection's prefix of statement names
  unsigned long counter_ = 0;
  std::string sqlz_;  // NUL-terminated copy of the statement text
  // Argument texts: short ones in place, the others (bytes, decimals,
  // UUIDs) in strings whose capacity the next statement reuses.
  std::vector<ShortText> shorts_;
  std::vector<std::string> bufs_;
  std::vector<Value> others_;  // record fields of the kinds sent as a Value
  std::vector<const char*> ptrs_;
};

class PgConnector final : public Connector {
 public:
  PgConnector(std::string dsn, bool transactionPooler)
      : dsn_(std::move(dsn)),
        transactionPooler_(transactionPooler),
        endpoints_(endpointsOf(dsn_)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override { return Connect(Timeouts{}); }

  Result<std::unique_ptr<DriverConn>> Connect(const Timeouts& limits) override {
    // Our limits come first so that the connection string can still
    // override them. The client encoding travels with the start (a pooler
    // takes it, unlike startup options); the session settings are checked
    // (and set) once connected, whatever the string says.
    long long connectSeconds =
        limits.connect.count() > 0 ? (limits.connect.count() + 999) / 1000 : 0;
    long long ioMillis = std::max<long long>(0, limits.io.count());
    std::string connectTimeout = std::to_string(connectSeconds);
    std::string userTimeout = std::to_string(ioMillis);
    // Keepalives find a dead peer of an idle pooled connection in about 90 s.
    // The last two, when set, name one endpoint of the string's own.
    const char* keys[] = {"client_encoding",
                          "connect_timeout",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          "host",
                          "port",
                          nullptr};
    const char* values[] = {"UTF8", connectTimeout.c_str(), "1",          "60",    "10",
                            "3",    userTimeout.c_str(),    dsn_.c_str(), nullptr, nullptr,
                            nullptr};
    const auto started = std::chrono::steady_clock::now();
    ConnPtr c(PQconnectdbParams(keys, values, 1));
    if (!c) return {nullptr, Error("pq: out of memory")};
    // libpq goes on to the next endpoint when one refuses the link or is no
    // server of the target, but not when a server refuses the session: a
    // standby listed first that has not yet replayed a new database ends the
    // attempt with "database does not exist". Each endpoint is then tried
    // alone, in order, with the same target.
    for (std::size_t i = 0; i < endpoints_.size() && PQstatus(c.get()) != CONNECTION_OK; ++i) {
      values[8] = endpoints_[i].host.c_str();
      values[9] = endpoints_[i].port.c_str();
      ConnPtr alone(PQconnectdbParams(keys, values, 1));
      if (alone && PQstatus(alone.get()) == CONNECTION_OK) c = std::move(alone);
    }
    if (PQstatus(c.get()) != CONNECTION_OK) {
      std::string msg = trimmed(PQerrorMessage(c.get()));
      // libpq gives no SQLSTATE for a failed connect, whatever the cause. A
      // refusal comes at once: a failure that took the whole time limit is
      // the limit running out.
      bool timedOut = connectSeconds > 0 && std::chrono::steady_clock::now() - started >=
                                                std::chrono::seconds(connectSeconds);
      ErrorCategory category = timedOut ? ErrorCategory::Timeout : ErrorCategory::ConnectionLost;
      return {nullptr, Error::Server("pq: " + msg, "", 0, category)};
    }
    auto conn = std::make_unique<PgConn>(
        std::move(c), int(std::min<long long>(ioMillis, INT32_MAX)), transactionPooler_);
    if (auto e = conn->PinSession()) return {nullptr, e};
    return {std::move(conn), {}};
  }

 private:
  struct Endpoint {
    std::string host, port;
  };

  // The endpoints of a connection string that names several, each host with
  // its port (one port for all, or libpq's default); none for a string of
  // one endpoint.
  static std::vector<Endpoint> endpointsOf(const std::string& dsn) {
    char* errText = nullptr;
    ConninfoPtr opts(PQconninfoParse(dsn.c_str(), &errText));
    LibpqText err(errText);
    std::string hosts, ports;
    for (auto* o = opts.get(); o && o->keyword; ++o) {
      if (!o->val) continue;
      if (std::strcmp(o->keyword, "host") == 0) hosts = o->val;
      if (std::strcmp(o->keyword, "port") == 0) ports = o->val;
    }
    auto split = [](const std::string& list) {
      std::vector<std::string> parts;
      std::size_t from = 0;
      for (;;) {
        std::size_t comma = list.find(',', from);
        parts.push_back(list.substr(from, comma - from));
        if (comma == std::string::npos) return parts;
        from = comma + 1;
      }
    };
    std::vector<std::string> h = split(hosts), p = split(ports);
    std::vector<Endpoint> out;
    if (h.size() < 2) return out;
    for (std::size_t i = 0; i < h.size(); ++i) {
      out.push_back({h[i], p.size() == h.size() ? p[i] : p.size() == 1 ? p[0] : ""});
    }
    return out;
  }

  std::string dsn_;
  bool transactionPooler_;
  std::vector<Endpoint> endpoints_;  // when the string names several
};

// The connection string's own option of this driver, which libpq does not
// know: zelk_transaction_pooler=0|1 (in a URI's query or as a keyword). It is
// taken out of `dsn`; false when absent. Raises no error for libpq's own
// options, which PQconninfoParse checks afterwards.
constexpr std::string_view kPoolerOption = "zelk_transaction_pooler";

Result<bool> poolerFlag(std::string_view value) {
  if (value == "1" || value == "true" || value == "on") return {true, {}};
  if (value == "0" || value == "false" || value == "off") return {false, {}};
  return {false, Error("pq: " + std::string(kPoolerOption) + " must be 0 or 1, not \"" +
                       std::string(value) + "\"")};
}

Result<bool> takePoolerOptionFromUri(std::string& dsn) {
  const std::size_t query = dsn.find('?');
  if (query == std::string::npos) return {false, {}};
  bool found = false;
  std::string value;
  std::string kept;
  std::size_t from = query + 1;
  while (from <= dsn.size()) {
    std::size_t end = dsn.find('&', from);
    if (end == std::string::npos) end = dsn.size();
    std::string_view item(dsn.data() + from, end - from);
    if (item.starts_with(kPoolerOption) && item.size() > kPoolerOption.size() &&
        item[kPoolerOption.size()] == '=') {
      found = true;
      value = item.substr(kPoolerOption.size() + 1);
    } else if (!item.empty()) {
      if (!kept.empty()) kept += '&';
      kept += item;
    }
    from = end + 1;
  }
  if (!found) return {false, {}};
  dsn.resize(query);
  if (!kept.empty()) dsn += "?" + kept;
  return poolerFlag(value);
}

// In the keyword form: a value is a word or single-quoted with backslash
// escapes, as libpq reads it.
Result<bool> takePoolerOptionFromKeywords(std::string& dsn) {
  std::size_t i = 0;
  auto space = [&](std::size_t at) {
    return at < dsn.size() && std::isspace((unsigned char)dsn[at]);
  };
  while (i < dsn.size()) {
    while (space(i)) ++i;
    const std::size_t start = i;
    while (i < dsn.size() && dsn[i] != '=' && !space(i)) ++i;
    const std::string key = dsn.substr(start, i - start);
    while (space(i)) ++i;
    if (i >= dsn.size() || dsn[i] != '=') return {false, {}};  // libpq reports it
    ++i;
    while (space(i)) ++i;
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      for (++i; i < dsn.size() && dsn[i] != '\''; ++i) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value += dsn[i];
      }
      ++i;
    } else {
      while (i < dsn.size() && !space(i)) value += dsn[i++];
    }
    if (key == kPoolerOption) {
      dsn.erase(start, i - start);
      return poolerFlag(value);
    }
  }
  return {false, {}};
}

}  // namespace

Result<std::unique_ptr<Connector>> NewPostgresConnector(std::string_view dsn) {
  std::string d(dsn);
  const bool uri = d.starts_with("postgres://") || d.starts_with("postgresql://");
  auto [transactionPooler, optionErr] =
      uri ? takePoolerOptionFromUri(d) : takePoolerOptionFromKeywords(d);
  if (optionErr) return {nullptr, optionErr};
  char* errText = nullptr;
  ConninfoPtr opts(PQconninfoParse(d.c_str(), &errText));
  LibpqText err(errText);
  if (!opts)
    return {nullptr, Error("pq: " + trimmed(err ? err.get() : "invalid connection string"))};
  return {std::make_unique<PgConnector>(std::move(d), transactionPooler), {}};
}

}  // namespace zelk::sql::detail
