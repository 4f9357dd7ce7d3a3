// The benchmark's query and insert written with libpqxx as its users write
// them: statements prepared once on the connection, each run in a
// nontransaction, fields read by column name from a pqxx::result, arguments
// passed as values (null pointers for NULL). Text decoding is the bare
// client's, so the difference is libpqxx's own.
#include <charconv>
#include <pqxx/pqxx>
#include <string>
#include <vector>

#include "peers.h"

namespace perf {

namespace {

constexpr const char* kSelectName = "pqxx_select";
constexpr const char* kInsertName = "pqxx_insert";

std::string timeText(const zelk::TimePoint& t) {
  char buf[32];
  return std::string(buf, FormatTimestamp(t.UnixMicros(), buf));
}

class PqxxClient final : public PeerClient {
 public:
  explicit PqxxClient(const std::string& conninfo) : conn_(conninfo) {
    pqxx::nontransaction tx(conn_);
    tx.exec("SET TimeZone = 'UTC'; SET DateStyle = 'ISO'");
  }

  bool Prepare(const std::string& select, const std::string& insert) override {
    return attempt([&] {
      conn_.prepare(kSelectName, select);
      conn_.prepare(kInsertName, insert + " RETURNING \"EmployeeId\",\"CreatedOn\"");
    });
  }

  std::vector<demo::Employees> Select(long long minLength, bool& ok) override {
    std::vector<demo::Employees> out;
    ok = attempt([&] {
      pqxx::nontransaction tx(conn_);
      const pqxx::result r = tx.exec_prepared(kSelectName, minLength);
      const auto cols = r.columns();
      columns_.resize(cols);
      for (pqxx::row::size_type c = 0; c < cols; ++c) columns_[c] = ColumnByName(r.column_name(c));
      out.reserve(r.size());
      for (const pqxx::row& row : r) {
        demo::Employees& e = out.emplace_back();
        for (pqxx::row::size_type c = 0; c < cols; ++c) {
          const pqxx::field f = row[c];
          const bool good = f.is_null() ? SetNullColumn(e, columns_[c])
                                        : DecodePgText(e, columns_[c], f.c_str(), int(f.size()));
          if (!good) throw std::runtime_error("cannot read column " + std::string(f.name()));
        }
      }
    });
    if (!ok) out.clear();
    return out;
  }

  bool Insert(demo::Employees& e) override {
    return attempt([&] {
      pqxx::nontransaction tx(conn_);
      const std::string createdOn = timeText(e.CreatedOn), birthDate = timeText(e.BirthDate);
      const std::string updatedOn = e.UpdatedOn ? timeText(*e.UpdatedOn) : std::string();
      const pqxx::row r = tx.exec_prepared1(
          kInsertName, createdOn, e.CreatedBy, e.UpdatedOn ? updatedOn.c_str() : nullptr,
          e.UpdatedBy ? e.UpdatedBy->c_str() : nullptr,
          e.Description ? e.Description->c_str() : nullptr, e.Code, e.FirstName, e.LastName,
          e.Gender, birthDate, e.Address, e.Phone, e.Email, e.Title, e.BasicSalary,
          e.DepartmentId ? std::to_string(*e.DepartmentId).c_str() : nullptr,
          e.UserId ? e.UserId->c_str() : nullptr);
      e.EmployeeId = r[0].as<long long>();
      if (!DecodePgText(e, Column::CreatedOn, r[1].c_str(), int(r[1].size()))) {
        throw std::runtime_error("INSERT returned no creation time");
      }
    });
  }

  bool Exec(const std::string& sql) override {
    return attempt([&] {
      pqxx::nontransaction tx(conn_);
      tx.exec(sql);
    });
  }

 private:
  pqxx::connection conn_;
  std::vector<Column> columns_;
};

// A keyword=value connection string.
std::string conninfo(const RawSettings& s) {
  return "host=" + ConnValue(s.host) + " port=" + std::to_string(s.port) +
         " user=" + ConnValue(s.user) + " password=" + ConnValue(s.password) +
         " dbname=" + ConnValue(s.database) + " sslmode=disable client_encoding=UTF8";
}

}  // namespace

std::unique_ptr<RawClient> ConnectPqxx(const RawSettings& settings, std::string& error) {
  try {
    return std::make_unique<PqxxClient>(conninfo(settings));
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace perf
