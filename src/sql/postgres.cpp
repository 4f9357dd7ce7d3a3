// The "postgres" driver on libpq.
//
// Statements without arguments use the simple query protocol (several
// statements per text allowed, one result set each). Statements with
// arguments are prepared once per connection under a generated name and run
// with PQexecPrepared; arguments travel as text with unspecified types, so the
// server infers each parameter's type from the statement, the way it does for
// literals. Results come back in text format and are decoded by column type.
// Sessions run with TimeZone=UTC and DateStyle=ISO so that time values read
// back unambiguously.
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "sql/direct.h"
#include "sql/driver.h"
#include "sql/stmt_cache.h"

namespace zelk::sql::detail {
namespace {

// Type OIDs from pg_type.h (stable across server versions).
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
};

ValueType valueTypeOf(Oid oid) {
  switch (oid) {
    case kBool: return ValueType::Bool;
    case kBytea: return ValueType::Bytes;
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: return ValueType::Int;
    case kFloat4:
    case kFloat8: return ValueType::Double;
    case kNumeric: return ValueType::Decimal;
    case kDate:
    case kTimestamp:
    case kTimestamptz: return ValueType::Time;
    case kUuid: return ValueType::Uuid;
    default: return ValueType::Text;
  }
}

std::string typeNameOf(Oid oid) {
  switch (oid) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case kChar: return "CHAR";
    case kName: return "NAME";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOid: return "OID";
    case kJson: return "JSON";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case kBpchar: return "BPCHAR";
    case kVarchar: return "VARCHAR";
    case kDate: return "DATE";
    case kTime: return "TIME";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kNumeric: return "NUMERIC";
    case kUuid: return "UUID";
    case kJsonb: return "JSONB";
    default: return "";  // extension types (citext ...) have no fixed OID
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
    case kBool: out = Value(text == "t"); return;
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
    case kNumeric: out.SetDecimal(text); return;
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
    default: break;
  }
  out.SetText(text);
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
  return Error::Server("pq: " + msg, state ? state : "", 0);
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

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class PgConn;

class PgRows final : public DriverRows {
 public:
  // `multi`: results of PQsendQuery follow on the connection.
  PgRows(PGconn* conn, ResultPtr first, bool multi) : conn_(conn), multi_(multi) {
    load(std::move(first));
    if (multi_) next_.reset(PQgetResult(conn_));
  }
  ~PgRows() override { Close(); }

  const std::vector<std::string>& Columns() const override { return cols_; }

  std::vector<ColumnType> ColumnTypes() const override {
    std::vector<ColumnType> out;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      out.push_back({cols_[i], typeNameOf(oids_[i]), valueTypeOf(oids_[i]), -1});
    }
    return out;
  }

  // The whole result is in memory as text: a row is decoded column by
  // column, when it is read (see DecodeColumn).
  bool Next(std::vector<Value>& row, Error&) override {
    if (!res_ || ++pos_ >= rows_) return false;
    row.resize(cols_.size());
    return true;
  }

  bool LazyDecode() const override { return true; }

  std::size_t RemainingRows() const override {
    return res_ && pos_ + 1 < rows_ ? std::size_t(rows_ - pos_ - 1) : 0;
  }

  void DecodeColumn(std::size_t i, Value& out) override {
    int c = int(i);
    if (PQgetisnull(res_.get(), pos_, c)) {
      out.SetNull();
    } else {
      decodeText(oids_[i], PQgetvalue(res_.get(), pos_, c), PQgetlength(res_.get(), pos_, c), out);
    }
  }

  bool IsNull(std::size_t i) const override { return PQgetisnull(res_.get(), pos_, int(i)); }

  // The text PostgreSQL sent, converted for the destination when the
  // column's type is the destination's own.
  bool ScanDirect(std::size_t i, const Dest& dest) override {
    int c = int(i);
    std::string_view text(PQgetvalue(res_.get(), pos_, c),
                          std::size_t(PQgetlength(res_.get(), pos_, c)));
    switch (valueTypeOf(oids_[i])) {
      case ValueType::Int: return storeIntegerText(dest, text);
      case ValueType::Double: return storeDoubleText(dest, text);
      case ValueType::Text: return storeText(dest, text);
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
      default: return false;
    }
  }

  bool HasNextResultSet() override { return next_ != nullptr; }

  bool NextResultSet(Error& err) override {
    if (!next_) return false;
    ResultPtr r = std::move(next_);
    next_.reset(PQgetResult(conn_));
    if (!ok(r.get())) {
      err = resultError(r.get(), conn_);
      return false;
    }
    load(std::move(r));
    return true;
  }

  Error Close() override {
    res_.reset();
    next_.reset();
    if (multi_) {
      while (PGresult* r = PQgetResult(conn_)) PQclear(r);
      multi_ = false;
    }
    return {};
  }

 private:
  void load(ResultPtr r) {
    res_ = std::move(r);
    pos_ = -1;
    rows_ = PQntuples(res_.get());
    int n = PQnfields(res_.get());
    cols_.resize(n);
    oids_.resize(n);
    for (int i = 0; i < n; ++i) {
      cols_[i] = PQfname(res_.get(), i);
      oids_[i] = PQftype(res_.get(), i);
    }
  }

  PGconn* conn_;
  bool multi_;
  ResultPtr res_;
  ResultPtr next_;
  int pos_ = -1;
  int rows_ = 0;
  std::vector<std::string> cols_;
  std::vector<Oid> oids_;
};

void noticeIgnored(void*, const char*) {}

// libpq takes statement text NUL-terminated: a NUL inside would silently cut
// the statement short (an UPDATE losing its WHERE), so such text is refused.
Error nulInStatement(std::string_view sql) {
  if (sql.find('\0') == std::string_view::npos) return {};
  return Error("pq: statement text holds a NUL byte at offset " +
               std::to_string(sql.find('\0')));
}

class PgConn final : public DriverConn {
 public:
  explicit PgConn(PGconn* conn) : conn_(conn), cache_(kStmtCacheSize) {
    PQsetNoticeProcessor(conn_, noticeIgnored, nullptr);
  }
  ~PgConn() override { PQfinish(conn_); }

  Error Ping() override {
    ResultPtr r(PQexec(conn_, ";"));
    return ok(r.get()) ? Error() : resultError(r.get(), conn_);
  }

  Result<ExecResult> Exec(std::string_view sql, ArgsView args, bool prepared) override {
    ResultPtr r;
    if (args.empty() && !prepared) {
      if (auto e = nulInStatement(sql)) return {{}, e};
      sqlz_.assign(sql);
      r.reset(PQexec(conn_, sqlz_.c_str()));
      if (!ok(r.get())) return {{}, resultError(r.get(), conn_)};
    } else {
      if (auto e = runPrepared(sql, args, r)) return {{}, e};
    }
    return {ExecResult(affected(r.get()), 0, false), {}};
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql, ArgsView args,
                                            bool prepared) override {
    if (args.empty() && !prepared) {
      if (auto e = nulInStatement(sql)) return {nullptr, e};
      sqlz_.assign(sql);
      if (!PQsendQuery(conn_, sqlz_.c_str())) return {nullptr, resultError(nullptr, conn_)};
      ResultPtr first(PQgetResult(conn_));
      if (!first || !ok(first.get())) {
        Error e = resultError(first.get(), conn_);
        while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
        return {nullptr, e};
      }
      return {std::make_unique<PgRows>(conn_, std::move(first), true), {}};
    }
    ResultPtr r;
    if (auto e = runPrepared(sql, args, r)) return {nullptr, e};
    return {std::make_unique<PgRows>(conn_, std::move(r), false), {}};
  }

  Error Prepare(std::string_view sql) override {
    const std::string* name = nullptr;
    return prepared(sql, name);
  }

  Error Begin(const TxOptions& opts) override {
    std::string sql = "BEGIN";
    if (opts.isolation != IsolationLevel::Default) {
      sql += " ISOLATION LEVEL ";
      sql += IsolationName(opts.isolation);
    }
    if (opts.readOnly) sql += " READ ONLY";
    return simple(sql.c_str());
  }
  Error Commit() override { return simple("COMMIT"); }
  Error Rollback() override { return simple("ROLLBACK"); }

  bool Broken() const override { return PQstatus(conn_) != CONNECTION_OK; }
  bool Alive() override { return PQstatus(conn_) == CONNECTION_OK && !SocketReadable(PQsocket(conn_)); }

 private:
  Error simple(const char* sql) {
    ResultPtr r(PQexec(conn_, sql));
    return ok(r.get()) ? Error() : resultError(r.get(), conn_);
  }

  // Finds or prepares the statement for `sql`; `fresh` tells which.
  Error prepared(std::string_view sql, const std::string*& name, bool* fresh = nullptr) {
    if (auto* n = cache_.Find(sql)) {
      name = n;
      if (fresh) *fresh = false;
      return {};
    }
    if (auto e = nulInStatement(sql)) return e;
    std::string next = "zelk_" + std::to_string(++counter_);
    sqlz_.assign(sql);
    ResultPtr r(PQprepare(conn_, next.c_str(), sqlz_.c_str(), 0, nullptr));
    if (!ok(r.get())) return resultError(r.get(), conn_);
    name = &cache_.Add(sql, std::move(next), [this](const std::string& old) { deallocate(old); });
    if (fresh) *fresh = true;
    return {};
  }

  void deallocate(const std::string& name) { ResultPtr d(PQexec(conn_, ("DEALLOCATE " + name).c_str())); }

  Error encodeArgs(ArgsView args) {
    bufs_.resize(args.size());
    ptrs_.resize(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Value& v = args[i];
      std::string& b = bufs_[i];
      b.clear();
      switch (v.Type()) {
        case ValueType::Null: ptrs_[i] = nullptr; continue;
        case ValueType::Double: {
          double d = v.Double();
          if (std::isnan(d)) {
            b = "NaN";
          } else if (std::isinf(d)) {
            b = d > 0 ? "Infinity" : "-Infinity";
          } else {
            b = v.ToString();
          }
          break;
        }
        case ValueType::Bool: b = v.Bool() ? "true" : "false"; break;
        case ValueType::Text:
          if (v.Text().find('\0') != std::string::npos)
            return Error("pq: argument " + std::to_string(i + 1) + " holds a NUL byte, which text cannot carry");
          b.assign(v.Text());
          break;
        case ValueType::Bytes: {
          static const char* hex = "0123456789abcdef";
          const std::string& d = v.ByteString().data;
          b.reserve(2 + d.size() * 2);
          b += "\\x";
          for (unsigned char c : d) {
            b += hex[c >> 4];
            b += hex[c & 15];
          }
          break;
        }
        case ValueType::Time: b = FormatRfc3339(v.Time()); break;
        default: b = v.ToString(); break;
      }
      ptrs_[i] = b.c_str();
    }
    return {};
  }

  Error runPrepared(std::string_view sql, ArgsView args, ResultPtr& out) {
    if (auto e = encodeArgs(args)) return e;
    for (;;) {
      const std::string* name = nullptr;
      bool fresh = false;
      if (auto e = prepared(sql, name, &fresh)) return e;
      out.reset(PQexecPrepared(conn_, name->c_str(), int(args.size()), ptrs_.data(), nullptr,
                               nullptr, 0));
      if (ok(out.get())) return {};
      Error e = resultError(out.get(), conn_);
      // A statement from the cache may be out of date: the server forgot it
      // (DISCARD ALL), or DDL changed its result shape or the types its
      // parameters were inferred with. Prepare it afresh once, unless the
      // failure aborted a transaction (the retry could not run anyway).
      const std::string& st = e.SqlState();
      bool maybeStale = st == "26000" || st == "0A000" || st.starts_with("42");
      if (fresh || !maybeStale || Broken() || PQtransactionStatus(conn_) == PQTRANS_INERROR) return e;
      cache_.Remove(sql, [this](const std::string& old) { deallocate(old); });
    }
  }

  PGconn* conn_;
  StmtCache<std::string> cache_;
  unsigned long counter_ = 0;
  std::string sqlz_;  // NUL-terminated copy of the statement text
  std::vector<std::string> bufs_;
  std::vector<const char*> ptrs_;
};

class PgConnector final : public Connector {
 public:
  explicit PgConnector(std::string dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<DriverConn>> Connect() override {
    // Our session settings come first so that options in the connection
    // string can still override them.
    const char* keys[] = {"options", "dbname", nullptr};
    const char* values[] = {"-c TimeZone=UTC -c DateStyle=ISO,YMD", dsn_.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (!c) return {nullptr, Error("pq: out of memory")};
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = trimmed(PQerrorMessage(c));
      PQfinish(c);
      return {nullptr, Error::Server("pq: " + msg, "", 0)};
    }
    return {std::make_unique<PgConn>(c), {}};
  }

 private:
  std::string dsn_;
};

}  // namespace

Result<std::unique_ptr<Connector>> NewPostgresConnector(std::string_view dsn) {
  std::string d(dsn);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(d.c_str(), &err);
  if (!opts) {
    std::string msg = trimmed(err ? err : "invalid connection string");
    PQfreemem(err);
    return {nullptr, Error("pq: " + msg)};
  }
  PQconninfoFree(opts);
  return {std::make_unique<PgConnector>(std::move(d)), {}};
}

}  // namespace zelk::sql::detail
