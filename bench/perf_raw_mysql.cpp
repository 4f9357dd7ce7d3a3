// The bare MariaDB Connector/C client: server-side prepared statements,
// binary protocol, rows fetched unbuffered into one reused set of result
// buffers.
#include <mysql.h>

#include <array>
#include <chrono>
#include <cstring>

#include "perf_raw.h"

namespace perf {

namespace {

constexpr std::size_t kTextBuffer = 256;

MYSQL_TIME toMysqlTime(const zelk::TimePoint& t) {
  using namespace std::chrono;
  auto day = floor<days>(t.Time());
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t.Time() - day};
  MYSQL_TIME out{};
  out.year = unsigned(int(ymd.year()));
  out.month = unsigned(ymd.month());
  out.day = unsigned(ymd.day());
  out.hour = unsigned(tod.hours().count());
  out.minute = unsigned(tod.minutes().count());
  out.second = unsigned(tod.seconds().count());
  out.second_part = static_cast<unsigned long>(tod.subseconds().count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

zelk::TimePoint fromMysqlTime(const MYSQL_TIME& t) {
  using namespace std::chrono;
  if (t.year == 0 && t.month == 0 && t.day == 0) return zelk::TimePoint();  // 0000-00-00
  auto date = sys_days{year{int(t.year)} / month{t.month} / day{t.day}};
  return zelk::TimePoint(date + hours(t.hour) + minutes(t.minute) + seconds(t.second) +
                         microseconds(t.second_part));
}

bool isText(Column c) {
  switch (c) {
    case Column::CreatedBy:
    case Column::UpdatedBy:
    case Column::Description:
    case Column::Code:
    case Column::FirstName:
    case Column::LastName:
    case Column::Address:
    case Column::Phone:
    case Column::Email:
    case Column::Title:
    case Column::UserId:
    case Column::Unknown:
      return true;
    default:
      return false;
  }
}

bool isTime(Column c) {
  return c == Column::CreatedOn || c == Column::UpdatedOn || c == Column::BirthDate;
}

// One result column's buffer, reused for every row.
struct Cell {
  Column column = Column::Unknown;
  char text[kTextBuffer];
  MYSQL_TIME time;
  long long integer = 0;
  float real = 0;
  signed char tiny = 0;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;
};

// One INSERT argument's buffer.
struct Param {
  MYSQL_TIME time;
  long long integer = 0;
  float real = 0;
  signed char tiny = 0;
  unsigned long length = 0;
  my_bool isNull = 0;
};

class MysqlClient final : public RawClient {
 public:
  explicit MysqlClient(MYSQL* m) : m_(m) {}
  ~MysqlClient() override {
    if (meta_) mysql_free_result(meta_);
    if (select_) mysql_stmt_close(select_);
    if (insert_) mysql_stmt_close(insert_);
    mysql_close(m_);
  }

  bool Prepare(const std::string& select, const std::string& insert) override {
    if (!prepare(select_, select) || !prepare(insert_, insert)) return false;
    meta_ = mysql_stmt_result_metadata(select_);
    if (meta_ == nullptr) return stmtFailed(select_);
    argBind_ = MYSQL_BIND{};
    argBind_.buffer_type = MYSQL_TYPE_LONGLONG;
    argBind_.buffer = &arg_;
    if (mysql_stmt_bind_param(select_, &argBind_)) return stmtFailed(select_);
    return true;
  }

  std::vector<demo::Employees> Select(long long minLength, bool& ok) override {
    std::vector<demo::Employees> out;
    ok = false;
    arg_ = minLength;
    if (mysql_stmt_execute(select_) || !bindResult()) {
      stmtFailed(select_);
      return out;
    }
    for (;;) {
      int st = mysql_stmt_fetch(select_);
      if (st == MYSQL_NO_DATA) break;
      if (st == 1) {
        stmtFailed(select_);
        out.clear();
        return out;
      }
      if (!readRow(out.emplace_back())) {
        mysql_stmt_free_result(select_);
        out.clear();
        return out;
      }
    }
    ok = true;
    return out;
  }

  bool Insert(demo::Employees& e) override {
    const std::vector<Column>& columns = InsertColumns();
    for (std::size_t i = 0; i < columns.size(); ++i) bindParam(e, columns[i], i);
    if (mysql_stmt_bind_param(insert_, paramBinds_.data()) || mysql_stmt_execute(insert_)) {
      return stmtFailed(insert_);
    }
    e.EmployeeId = static_cast<long long>(mysql_stmt_insert_id(insert_));
    return true;
  }

  bool Exec(const std::string& sql) override {
    if (mysql_real_query(m_, sql.data(), sql.size()) == 0) return true;
    error_ = mysql_error(m_);
    return false;
  }

  const std::string& Error() const override { return error_; }

 private:
  bool prepare(MYSQL_STMT*& stmt, const std::string& sql) {
    stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) {
      error_ = mysql_error(m_);
      return false;
    }
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size())) return stmtFailed(stmt);
    return true;
  }

  bool stmtFailed(MYSQL_STMT* stmt) {
    error_ = mysql_stmt_error(stmt);
    return false;
  }

  // Matches the result's columns to fields by name and binds each to the
  // buffer of its field's type.
  bool bindResult() {
    unsigned n = mysql_num_fields(meta_);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
    cells_.resize(n);
    resultBinds_.assign(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) {
      Cell& cell = cells_[i];
      MYSQL_BIND& b = resultBinds_[i];
      cell.column = ColumnByName(std::string_view(fields[i].name, fields[i].name_length));
      b.is_null = &cell.isNull;
      b.length = &cell.length;
      b.error = &cell.truncated;
      if (isText(cell.column)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = cell.text;
        b.buffer_length = kTextBuffer;
      } else if (isTime(cell.column)) {
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &cell.time;
      } else if (cell.column == Column::Gender) {
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &cell.tiny;
      } else if (cell.column == Column::BasicSalary) {
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &cell.real;
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &cell.integer;
      }
    }
    return mysql_stmt_bind_result(select_, resultBinds_.data()) == 0;
  }

  // The text of cell `i`, fetching what did not fit the buffer.
  bool text(std::size_t i, std::string& out) {
    Cell& cell = cells_[i];
    if (cell.length <= kTextBuffer) {
      out.assign(cell.text, cell.length);
      return true;
    }
    out.resize(cell.length);
    std::memcpy(out.data(), cell.text, kTextBuffer);
    MYSQL_BIND rest{};
    rest.buffer_type = MYSQL_TYPE_STRING;
    rest.buffer = out.data() + kTextBuffer;
    rest.buffer_length = cell.length - kTextBuffer;
    if (mysql_stmt_fetch_column(select_, &rest, unsigned(i), kTextBuffer)) {
      return stmtFailed(select_);
    }
    return true;
  }

  bool readRow(demo::Employees& e) {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      Cell& cell = cells_[i];
      if (cell.isNull) {
        if (!setNull(e, cell.column)) {
          error_ = "NULL in column " + std::string(ColumnName(cell.column));
          return false;
        }
        continue;
      }
      if (!store(e, i)) return false;
    }
    return true;
  }

  static bool setNull(demo::Employees& e, Column c) {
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

  bool store(demo::Employees& e, std::size_t i) {
    const Cell& cell = cells_[i];
    switch (cell.column) {
      case Column::CreatedOn:
        e.CreatedOn = fromMysqlTime(cell.time);
        return true;
      case Column::CreatedBy:
        return text(i, e.CreatedBy);
      case Column::UpdatedOn:
        e.UpdatedOn = fromMysqlTime(cell.time);
        return true;
      case Column::UpdatedBy:
        return text(i, e.UpdatedBy.emplace());
      case Column::Description:
        return text(i, e.Description.emplace());
      case Column::EmployeeId:
        e.EmployeeId = cell.integer;
        return true;
      case Column::Code:
        return text(i, e.Code);
      case Column::FirstName:
        return text(i, e.FirstName);
      case Column::LastName:
        return text(i, e.LastName);
      case Column::Gender:
        e.Gender = cell.tiny != 0;
        return true;
      case Column::BirthDate:
        e.BirthDate = fromMysqlTime(cell.time);
        return true;
      case Column::Address:
        return text(i, e.Address);
      case Column::Phone:
        return text(i, e.Phone);
      case Column::Email:
        return text(i, e.Email);
      case Column::Title:
        return text(i, e.Title);
      case Column::BasicSalary:
        e.BasicSalary = cell.real;
        return true;
      case Column::DepartmentId:
        e.DepartmentId = cell.integer;
        return true;
      case Column::UserId:
        return text(i, e.UserId.emplace());
      case Column::Unknown:
        return true;
    }
    return false;
  }

  void bindText(MYSQL_BIND& b, Param& p, const std::string* s) {
    b.buffer_type = MYSQL_TYPE_STRING;
    p.isNull = s == nullptr;
    b.is_null = &p.isNull;
    if (s == nullptr) return;
    b.buffer = const_cast<char*>(s->data());
    b.buffer_length = s->size();
    p.length = s->size();
    b.length = &p.length;
  }

  void bindTime(MYSQL_BIND& b, Param& p, const zelk::TimePoint* t) {
    b.buffer_type = MYSQL_TYPE_DATETIME;
    p.isNull = t == nullptr;
    b.is_null = &p.isNull;
    if (t == nullptr) return;
    p.time = toMysqlTime(*t);
    b.buffer = &p.time;
  }

  void bindParam(const demo::Employees& e, Column c, std::size_t i) {
    MYSQL_BIND& b = paramBinds_[i];
    Param& p = params_[i];
    b = MYSQL_BIND{};
    switch (c) {
      case Column::CreatedOn:
        return bindTime(b, p, &e.CreatedOn);
      case Column::CreatedBy:
        return bindText(b, p, &e.CreatedBy);
      case Column::UpdatedOn:
        return bindTime(b, p, e.UpdatedOn ? &*e.UpdatedOn : nullptr);
      case Column::UpdatedBy:
        return bindText(b, p, e.UpdatedBy ? &*e.UpdatedBy : nullptr);
      case Column::Description:
        return bindText(b, p, e.Description ? &*e.Description : nullptr);
      case Column::Code:
        return bindText(b, p, &e.Code);
      case Column::FirstName:
        return bindText(b, p, &e.FirstName);
      case Column::LastName:
        return bindText(b, p, &e.LastName);
      case Column::BirthDate:
        return bindTime(b, p, &e.BirthDate);
      case Column::Address:
        return bindText(b, p, &e.Address);
      case Column::Phone:
        return bindText(b, p, &e.Phone);
      case Column::Email:
        return bindText(b, p, &e.Email);
      case Column::Title:
        return bindText(b, p, &e.Title);
      case Column::UserId:
        return bindText(b, p, e.UserId ? &*e.UserId : nullptr);
      case Column::Gender:
        p.tiny = e.Gender ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &p.tiny;
        return;
      case Column::BasicSalary:
        p.real = e.BasicSalary;
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &p.real;
        return;
      case Column::EmployeeId:
      case Column::DepartmentId:
        p.isNull = c == Column::DepartmentId && !e.DepartmentId;
        p.integer = c == Column::EmployeeId ? e.EmployeeId : e.DepartmentId.value_or(0);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &p.integer;
        b.is_null = &p.isNull;
        return;
      case Column::Unknown:
        return;
    }
  }

  MYSQL* m_;
  MYSQL_STMT* select_ = nullptr;
  MYSQL_STMT* insert_ = nullptr;
  MYSQL_RES* meta_ = nullptr;
  long long arg_ = 0;
  MYSQL_BIND argBind_{};
  std::vector<Cell> cells_;
  std::vector<MYSQL_BIND> resultBinds_;
  std::array<MYSQL_BIND, 18> paramBinds_{};
  std::array<Param, 18> params_{};
  std::string error_;
};

}  // namespace

std::unique_ptr<RawClient> ConnectMysql(const RawSettings& s, std::string& error) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(),
                          unsigned(s.port), nullptr, 0)) {
    error = mysql_error(m);
    mysql_close(m);
    return nullptr;
  }
  return std::make_unique<MysqlClient>(m);
}

}  // namespace perf
