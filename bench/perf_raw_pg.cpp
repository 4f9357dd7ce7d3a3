// The bare libpq client: named prepared statements, text arguments with
// types left to the server (as zelk sends them), and results in text format
// or, as the second variant, in binary format (numbers and times in network
// byte order, no parsing).
#include <libpq-fe.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "perf_raw.h"

namespace perf {

namespace {

constexpr const char* kSelectName = "perf_select";
constexpr const char* kInsertName = "perf_insert";

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { PQclear(r); }
};

bool parseTime(const char* v, int len, zelk::TimePoint& out) {
  std::int64_t micros = 0;
  if (!ParseTimestamp(std::string_view(v, std::size_t(len)), micros)) return false;
  out = zelk::TimePoint::FromUnixMicros(micros);
  return true;
}

template <class N>
bool parseNumber(const char* v, int len, N& out) {
  auto [end, ec] = std::from_chars(v, v + len, out);
  return ec == std::errc() && end == v + len;
}

bool setNull(demo::Employees& e, Column c) {
  switch (c) {
    case Column::UpdatedOn:
      e.UpdatedOn.reset();
      return true;
    case Column::UpdatedBy:
      e.UpdatedBy.reset();
      return true;
    case Column::Description:
      e.Description.reset();
      return true;
    case Column::DepartmentId:
      e.DepartmentId.reset();
      return true;
    case Column::UserId:
      e.UserId.reset();
      return true;
    case Column::Unknown:
      return true;
    default:
      return false;
  }
}

bool decode(demo::Employees& e, Column c, const char* v, int len) {
  switch (c) {
    case Column::CreatedOn:
      return parseTime(v, len, e.CreatedOn);
    case Column::CreatedBy:
      e.CreatedBy.assign(v, std::size_t(len));
      return true;
    case Column::UpdatedOn:
      return parseTime(v, len, e.UpdatedOn.emplace());
    case Column::UpdatedBy:
      e.UpdatedBy.emplace(v, std::size_t(len));
      return true;
    case Column::Description:
      e.Description.emplace(v, std::size_t(len));
      return true;
    case Column::EmployeeId:
      return parseNumber(v, len, e.EmployeeId);
    case Column::Code:
      e.Code.assign(v, std::size_t(len));
      return true;
    case Column::FirstName:
      e.FirstName.assign(v, std::size_t(len));
      return true;
    case Column::LastName:
      e.LastName.assign(v, std::size_t(len));
      return true;
    case Column::Gender:
      e.Gender = len > 0 && v[0] == 't';
      return true;
    case Column::BirthDate:
      return parseTime(v, len, e.BirthDate);
    case Column::Address:
      e.Address.assign(v, std::size_t(len));
      return true;
    case Column::Phone:
      e.Phone.assign(v, std::size_t(len));
      return true;
    case Column::Email:
      e.Email.assign(v, std::size_t(len));
      return true;
    case Column::Title:
      e.Title.assign(v, std::size_t(len));
      return true;
    case Column::BasicSalary:
      return parseNumber(v, len, e.BasicSalary);
    case Column::DepartmentId:
      return parseNumber(v, len, e.DepartmentId.emplace());
    case Column::UserId:
      e.UserId.emplace(v, std::size_t(len));
      return true;
    case Column::Unknown:
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Binary-format results

// Type OIDs of the columns Employees has.
enum : Oid {
  kBool = 16,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kFloat4 = 700,
  kFloat8 = 701,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kUuid = 2950,
};

// Microseconds from 1970-01-01 to PostgreSQL's epoch, 2000-01-01.
constexpr std::int64_t kPgEpochMicros = 946684800000000;

template <class U>
U bigEndian(const char* v) {
  U u;
  std::memcpy(&u, v, sizeof u);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof u == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof u == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof u == 8) u = __builtin_bswap64(u);
  }
  return u;
}

bool binaryInteger(Oid type, const char* v, int len, long long& out) {
  if (type == kInt8 && len == 8)
    out = std::int64_t(bigEndian<std::uint64_t>(v));
  else if (type == kInt4 && len == 4)
    out = std::int32_t(bigEndian<std::uint32_t>(v));
  else if (type == kInt2 && len == 2)
    out = std::int16_t(bigEndian<std::uint16_t>(v));
  else
    return false;
  return true;
}

bool binaryFloat(Oid type, const char* v, int len, float& out) {
  if (type == kFloat4 && len == 4)
    out = std::bit_cast<float>(bigEndian<std::uint32_t>(v));
  else if (type == kFloat8 && len == 8)
    out = float(std::bit_cast<double>(bigEndian<std::uint64_t>(v)));
  else
    return false;
  return true;
}

bool binaryTime(Oid type, const char* v, int len, zelk::TimePoint& out) {
  if ((type != kTimestamp && type != kTimestampTz) || len != 8) return false;
  out = zelk::TimePoint::FromUnixMicros(std::int64_t(bigEndian<std::uint64_t>(v)) + kPgEpochMicros);
  return true;
}

// Text columns arrive as their bytes; a uuid as its 16 bytes, written out
// the way the server prints it.
void binaryText(Oid type, const char* v, int len, std::string& out) {
  if (type != kUuid || len != 16) {
    out.assign(v, std::size_t(len));
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  char text[36];
  char* p = text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = hex[static_cast<unsigned char>(v[i]) >> 4];
    *p++ = hex[static_cast<unsigned char>(v[i]) & 15];
  }
  out.assign(text, sizeof text);
}

// The binary value `v` (length `len`, server type `type`) of column `c`.
bool decodeBinary(demo::Employees& e, Column c, Oid type, const char* v, int len) {
  switch (c) {
    case Column::CreatedOn:
      return binaryTime(type, v, len, e.CreatedOn);
    case Column::UpdatedOn:
      return binaryTime(type, v, len, e.UpdatedOn.emplace());
    case Column::BirthDate:
      return binaryTime(type, v, len, e.BirthDate);
    case Column::EmployeeId:
      return binaryInteger(type, v, len, e.EmployeeId);
    case Column::DepartmentId: {
      long long id = 0;
      if (!binaryInteger(type, v, len, id)) return false;
      e.DepartmentId = id;
      return true;
    }
    case Column::Gender:
      if (type != kBool || len != 1) return false;
      e.Gender = v[0] != 0;
      return true;
    case Column::BasicSalary:
      return binaryFloat(type, v, len, e.BasicSalary);
    case Column::CreatedBy:
      binaryText(type, v, len, e.CreatedBy);
      return true;
    case Column::UpdatedBy:
      binaryText(type, v, len, e.UpdatedBy.emplace());
      return true;
    case Column::Description:
      binaryText(type, v, len, e.Description.emplace());
      return true;
    case Column::Code:
      binaryText(type, v, len, e.Code);
      return true;
    case Column::FirstName:
      binaryText(type, v, len, e.FirstName);
      return true;
    case Column::LastName:
      binaryText(type, v, len, e.LastName);
      return true;
    case Column::Address:
      binaryText(type, v, len, e.Address);
      return true;
    case Column::Phone:
      binaryText(type, v, len, e.Phone);
      return true;
    case Column::Email:
      binaryText(type, v, len, e.Email);
      return true;
    case Column::Title:
      binaryText(type, v, len, e.Title);
      return true;
    case Column::UserId:
      binaryText(type, v, len, e.UserId.emplace());
      return true;
    case Column::Unknown:
      return true;
  }
  return false;
}

class PgClient final : public RawClient {
 public:
  PgClient(PGconn* conn, bool binaryResults) : conn_(conn), binary_(binaryResults) {}
  ~PgClient() override { PQfinish(conn_); }

  // The INSERT returns what zelk's returns: the generated key, then the
  // defaulted column, both read back into the record.
  bool Prepare(const std::string& select, const std::string& insert) override {
    return prepare(kSelectName, select) &&
           prepare(kInsertName, insert + " RETURNING \"EmployeeId\",\"CreatedOn\"");
  }

  std::vector<demo::Employees> Select(long long minLength, bool& ok) override {
    char arg[24];
    *std::to_chars(arg, arg + sizeof arg - 1, minLength).ptr = '\0';
    const char* values[1] = {arg};
    ResultGuard r{PQexecPrepared(conn_, kSelectName, 1, values, nullptr, nullptr, binary_ ? 1 : 0)};
    std::vector<demo::Employees> out;
    ok = failed(r.r, PGRES_TUPLES_OK) ? false : read(r.r, out);
    return out;
  }

  bool Insert(demo::Employees& e) override {
    const std::vector<Column>& columns = InsertColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) values_[i] = encode(e, columns[i], i);
    ResultGuard r{PQexecPrepared(conn_, kInsertName, int(columns.size()), values_.data(), nullptr,
                                 nullptr, 0)};
    if (failed(r.r, PGRES_TUPLES_OK)) return false;
    if (PQntuples(r.r) != 1 ||
        !parseNumber(PQgetvalue(r.r, 0, 0), PQgetlength(r.r, 0, 0), e.EmployeeId) ||
        !parseTime(PQgetvalue(r.r, 0, 1), PQgetlength(r.r, 0, 1), e.CreatedOn)) {
      error_ = "INSERT returned no key and creation time";
      return false;
    }
    return true;
  }

  bool Exec(const std::string& sql) override {
    ResultGuard r{PQexec(conn_, sql.c_str())};
    return !failed(r.r, PGRES_COMMAND_OK);
  }

  const std::string& Error() const override { return error_; }

 private:
  bool prepare(const char* name, const std::string& sql) {
    ResultGuard r{PQprepare(conn_, name, sql.c_str(), 0, nullptr)};
    return !failed(r.r, PGRES_COMMAND_OK);
  }

  bool failed(PGresult* r, ExecStatusType expected) {
    if (r != nullptr && PQresultStatus(r) == expected) return false;
    error_ = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
    return true;
  }

  bool read(PGresult* r, std::vector<demo::Employees>& out) {
    int rows = PQntuples(r);
    int cols = PQnfields(r);
    columns_.resize(std::size_t(cols));
    types_.resize(std::size_t(cols));
    for (int c = 0; c < cols; ++c) {
      columns_[std::size_t(c)] = ColumnByName(PQfname(r, c));
      types_[std::size_t(c)] = PQftype(r, c);
    }
    out.reserve(std::size_t(rows));
    for (int row = 0; row < rows; ++row) {
      demo::Employees& e = out.emplace_back();
      for (int c = 0; c < cols; ++c) {
        Column column = columns_[std::size_t(c)];
        const char* v = PQgetvalue(r, row, c);
        int len = PQgetlength(r, row, c);
        bool good = PQgetisnull(r, row, c) ? setNull(e, column)
                    : binary_              ? decodeBinary(e, column, types_[std::size_t(c)], v, len)
                                           : decode(e, column, v, len);
        if (!good) {
          error_ = "cannot read column " + std::string(PQfname(r, c));
          out.clear();
          return false;
        }
      }
    }
    return true;
  }

  // The text argument of column `c` of `e` (slot `i` holds formatted
  // numbers and times); null for NULL.
  const char* encode(const demo::Employees& e, Column c, std::size_t i) {
    char* buf = scratch_[i].data();
    auto time = [buf](const zelk::TimePoint& t) {
      FormatTimestamp(t.UnixMicros(), buf);
      return buf;
    };
    auto number = [buf](auto n) {
      *std::to_chars(buf, buf + 31, n).ptr = '\0';
      return buf;
    };
    switch (c) {
      case Column::CreatedOn:
        return time(e.CreatedOn);
      case Column::CreatedBy:
        return e.CreatedBy.c_str();
      case Column::UpdatedOn:
        return e.UpdatedOn ? time(*e.UpdatedOn) : nullptr;
      case Column::UpdatedBy:
        return e.UpdatedBy ? e.UpdatedBy->c_str() : nullptr;
      case Column::Description:
        return e.Description ? e.Description->c_str() : nullptr;
      case Column::EmployeeId:
        return number(e.EmployeeId);
      case Column::Code:
        return e.Code.c_str();
      case Column::FirstName:
        return e.FirstName.c_str();
      case Column::LastName:
        return e.LastName.c_str();
      case Column::Gender:
        return e.Gender ? "true" : "false";
      case Column::BirthDate:
        return time(e.BirthDate);
      case Column::Address:
        return e.Address.c_str();
      case Column::Phone:
        return e.Phone.c_str();
      case Column::Email:
        return e.Email.c_str();
      case Column::Title:
        return e.Title.c_str();
      case Column::BasicSalary:
        return number(e.BasicSalary);
      case Column::DepartmentId:
        return e.DepartmentId ? number(*e.DepartmentId) : nullptr;
      case Column::UserId:
        return e.UserId ? e.UserId->c_str() : nullptr;
      case Column::Unknown:
        return nullptr;
    }
    return nullptr;
  }

  PGconn* conn_;
  bool binary_;
  std::string error_;
  std::vector<Column> columns_;
  std::vector<Oid> types_;
  std::array<const char*, 18> values_{};
  std::array<std::array<char, 32>, 18> scratch_{};
};

}  // namespace

bool SetNullColumn(demo::Employees& e, Column c) {
  return setNull(e, c);
}

bool DecodePgText(demo::Employees& e, Column c, const char* v, int len) {
  return decode(e, c, v, len);
}

std::unique_ptr<RawClient> ConnectPostgres(const RawSettings& s, std::string& error,
                                           bool binaryResults) {
  std::string port = std::to_string(s.port);
  // The same session settings zelk's driver uses, so times read back alike:
  // set once connected, as zelk's are (a pooler refuses startup options).
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "client_encoding",
                        nullptr};
  const char* values[] = {s.host.c_str(),     port.c_str(), s.user.c_str(), s.password.c_str(),
                          s.database.c_str(), "disable",    "UTF8",         nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    error = conn ? PQerrorMessage(conn) : "out of memory";
    PQfinish(conn);
    return nullptr;
  }
  PGresult* set = PQexec(conn, "SET TimeZone = 'UTC'; SET DateStyle = 'ISO'");
  const bool setOk = PQresultStatus(set) == PGRES_COMMAND_OK;
  PQclear(set);
  if (!setOk) {
    error = PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PgClient>(conn, binaryResults);
}

}  // namespace perf
