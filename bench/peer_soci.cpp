// The benchmark's query and insert written with SOCI as its users write
// them for a record read whole: the query prepared once into soci::row and
// every field read by its column's name and data type; the insert prepared
// once with its values bound by use() to variables filled before each run.
// Placeholders are SOCI's own (":pN"), for both of its backends.
// Debian builds SOCI with its Boost conversions, which only its headers use
// (for Boost types this program does not bind): they are left out, so that
// the Boost headers are not needed.
#include <soci/soci-config.h>
#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
// clang-format off
#include <soci/soci.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
// clang-format on

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "peers.h"

namespace perf {

namespace {

// `sql` with each "?" or "$N" placeholder (outside quotes) as ":pN".
std::string sociPlaceholders(const std::string& sql) {
  std::string out;
  int n = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?' || (c == '$' && i + 1 < sql.size() && std::isdigit(sql[i + 1]))) {
      while (c == '$' && i + 1 < sql.size() && std::isdigit(sql[i + 1])) ++i;
      out += ":p" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

std::tm toTm(const zelk::TimePoint& t) {
  const std::time_t seconds = std::time_t(t.UnixMicros() / 1000000);
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

zelk::TimePoint fromTm(std::tm t) {
  return zelk::TimePoint::FromUnixMicros(std::int64_t(timegm(&t)) * 1000000);
}

// One row's value of column `c`, as SOCI typed it, into its field.
bool readColumn(demo::Employees& e, Column c, const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return SetNullColumn(e, c);
  const soci::data_type type = r.get_properties(i).get_data_type();
  auto integer = [&]() -> long long {
    switch (type) {
      case soci::dt_integer:
        return r.get<int>(i);
      case soci::dt_long_long:
        return r.get<long long>(i);
      case soci::dt_unsigned_long_long:
        return (long long)r.get<unsigned long long>(i);
      case soci::dt_double:
        return (long long)r.get<double>(i);
      default:
        return std::stoll(r.get<std::string>(i));
    }
  };
  auto text = [&]() { return r.get<std::string>(i); };
  switch (c) {
    case Column::CreatedOn:
      e.CreatedOn = fromTm(r.get<std::tm>(i));
      return true;
    case Column::UpdatedOn:
      e.UpdatedOn = fromTm(r.get<std::tm>(i));
      return true;
    case Column::BirthDate:
      e.BirthDate = fromTm(r.get<std::tm>(i));
      return true;
    case Column::EmployeeId:
      e.EmployeeId = integer();
      return true;
    case Column::DepartmentId:
      e.DepartmentId = integer();
      return true;
    case Column::Gender:
      if (type == soci::dt_string) {
        e.Gender = text() == "t";
      } else {
        e.Gender = integer() != 0;
      }
      return true;
    case Column::BasicSalary:
      e.BasicSalary = float(r.get<double>(i));
      return true;
    case Column::CreatedBy:
      e.CreatedBy = text();
      return true;
    case Column::UpdatedBy:
      e.UpdatedBy = text();
      return true;
    case Column::Description:
      e.Description = text();
      return true;
    case Column::Code:
      e.Code = text();
      return true;
    case Column::FirstName:
      e.FirstName = text();
      return true;
    case Column::LastName:
      e.LastName = text();
      return true;
    case Column::Address:
      e.Address = text();
      return true;
    case Column::Phone:
      e.Phone = text();
      return true;
    case Column::Email:
      e.Email = text();
      return true;
    case Column::Title:
      e.Title = text();
      return true;
    case Column::UserId:
      e.UserId = text();
      return true;
    case Column::Unknown:
      return true;
  }
  return false;
}

// The INSERT's arguments, bound once and filled before each run.
struct InsertValues {
  std::tm createdOn{}, updatedOn{}, birthDate{};
  std::string createdBy, updatedBy, description, code, firstName, lastName, address, phone, email,
      title, userId;
  int gender = 0;
  double basicSalary = 0;
  long long departmentId = 0;
  soci::indicator updatedOnNull = soci::i_ok, updatedByNull = soci::i_ok,
                  descriptionNull = soci::i_ok, departmentNull = soci::i_ok, userNull = soci::i_ok;

  void fill(const demo::Employees& e) {
    createdOn = toTm(e.CreatedOn);
    createdBy = e.CreatedBy;
    updatedOnNull = e.UpdatedOn ? soci::i_ok : soci::i_null;
    if (e.UpdatedOn) updatedOn = toTm(*e.UpdatedOn);
    updatedByNull = e.UpdatedBy ? soci::i_ok : soci::i_null;
    updatedBy = e.UpdatedBy.value_or("");
    descriptionNull = e.Description ? soci::i_ok : soci::i_null;
    description = e.Description.value_or("");
    code = e.Code;
    firstName = e.FirstName;
    lastName = e.LastName;
    gender = e.Gender ? 1 : 0;
    birthDate = toTm(e.BirthDate);
    address = e.Address;
    phone = e.Phone;
    email = e.Email;
    title = e.Title;
    basicSalary = e.BasicSalary;
    departmentNull = e.DepartmentId ? soci::i_ok : soci::i_null;
    departmentId = e.DepartmentId.value_or(0);
    userNull = e.UserId ? soci::i_ok : soci::i_null;
    userId = e.UserId.value_or("");
  }
};

class SociClient final : public PeerClient {
 public:
  SociClient(const soci::backend_factory& backend, const std::string& conninfo, bool postgres)
      : sql_(backend, conninfo), postgres_(postgres) {
    if (postgres_) sql_ << "SET TimeZone = 'UTC'";
  }

  bool Prepare(const std::string& select, const std::string& insert) override {
    return attempt([&] {
      select_ = std::make_unique<soci::statement>(
          (sql_.prepare << sociPlaceholders(select), soci::use(arg_), soci::into(row_)));
      InsertValues& v = values_;
      std::string text = sociPlaceholders(insert);
      if (postgres_) text += " RETURNING \"EmployeeId\",\"CreatedOn\"";
      // Bound in the table's column order, as the compiled INSERT lists them.
      auto prepared =
          (sql_.prepare << text, soci::use(v.createdOn), soci::use(v.createdBy),
           soci::use(v.updatedOn, v.updatedOnNull), soci::use(v.updatedBy, v.updatedByNull),
           soci::use(v.description, v.descriptionNull), soci::use(v.code), soci::use(v.firstName),
           soci::use(v.lastName), soci::use(v.gender), soci::use(v.birthDate), soci::use(v.address),
           soci::use(v.phone), soci::use(v.email), soci::use(v.title), soci::use(v.basicSalary),
           soci::use(v.departmentId, v.departmentNull), soci::use(v.userId, v.userNull));
      if (postgres_) {
        insert_ = std::make_unique<soci::statement>(
            (std::move(prepared), soci::into(insertedId_), soci::into(insertedOn_)));
      } else {
        insert_ = std::make_unique<soci::statement>(std::move(prepared));
      }
    });
  }

  std::vector<demo::Employees> Select(long long minLength, bool& ok) override {
    std::vector<demo::Employees> out;
    ok = attempt([&] {
      arg_ = minLength;
      if (!select_->execute(true)) return;
      columns_.resize(row_.size());
      for (std::size_t c = 0; c < row_.size(); ++c) {
        columns_[c] = ColumnByName(row_.get_properties(c).get_name());
      }
      do {
        demo::Employees& e = out.emplace_back();
        for (std::size_t c = 0; c < row_.size(); ++c) {
          if (!readColumn(e, columns_[c], row_, c)) {
            throw std::runtime_error("cannot read column " + row_.get_properties(c).get_name());
          }
        }
      } while (select_->fetch());
    });
    if (!ok) out.clear();
    return out;
  }

  bool Insert(demo::Employees& e) override {
    return attempt([&] {
      values_.fill(e);
      insert_->execute(true);
      if (postgres_) {
        e.EmployeeId = insertedId_;
        e.CreatedOn = fromTm(insertedOn_);
      } else if (!sql_.get_last_insert_id("Employees", e.EmployeeId)) {
        throw std::runtime_error("INSERT returned no key");
      }
    });
  }

  bool Exec(const std::string& sql) override {
    return attempt([&] { sql_ << sql; });
  }

 private:
  soci::session sql_;
  const bool postgres_;
  long long arg_ = 0;
  soci::row row_;
  std::unique_ptr<soci::statement> select_, insert_;
  InsertValues values_;
  long long insertedId_ = 0;
  std::tm insertedOn_{};
  std::vector<Column> columns_;
};

}  // namespace

std::unique_ptr<RawClient> ConnectSoci(const std::string& driver, const RawSettings& s,
                                       std::string& error) {
  try {
    const bool postgres = driver == "postgres";
    const std::string common = "host=" + ConnValue(s.host) + " port=" + std::to_string(s.port) +
                               " user=" + ConnValue(s.user) + " password=" + ConnValue(s.password);
    if (postgres) {
      return std::make_unique<SociClient>(
          *soci::factory_postgresql(),
          common + " dbname=" + ConnValue(s.database) + " sslmode=disable client_encoding=UTF8",
          true);
    }
    return std::make_unique<SociClient>(
        *soci::factory_mysql(), common + " db=" + ConnValue(s.database) + " charset=utf8mb4",
        false);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

}  // namespace perf
