#include "perf_raw.h"

#include <array>
#include <chrono>
#include <cstring>

namespace perf {

namespace {

constexpr std::array<std::string_view, 18> kColumnNames{
    "CreatedOn", "CreatedBy", "UpdatedOn", "UpdatedBy",   "Description",  "EmployeeId",
    "Code",      "FirstName", "LastName",  "Gender",      "BirthDate",    "Address",
    "Phone",     "Email",     "Title",     "BasicSalary", "DepartmentId", "UserId"};

// Reads exactly `n` decimal digits at `p`.
bool digits(const char* p, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    out = out * 10 + (p[i] - '0');
  }
  return true;
}

void put(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string_view ColumnName(Column c) {
  auto i = static_cast<std::size_t>(c);
  return i < kColumnNames.size() ? kColumnNames[i] : std::string_view();
}

Column ColumnByName(std::string_view name) {
  for (std::size_t i = 0; i < kColumnNames.size(); ++i) {
    if (kColumnNames[i] == name) return static_cast<Column>(i);
  }
  return Column::Unknown;
}

const std::vector<Column>& InsertColumns() {
  static const std::vector<Column> columns = [] {
    std::vector<Column> out;
    for (std::size_t i = 0; i < kColumnNames.size(); ++i) {
      auto c = static_cast<Column>(i);
      if (c != Column::EmployeeId) out.push_back(c);
    }
    return out;
  }();
  return columns;
}

bool ParseTimestamp(std::string_view text, std::int64_t& unixMicros) {
  using namespace std::chrono;
  const char* p = text.data();
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (text.size() < 10 || !digits(p, 4, y) || p[4] != '-' || !digits(p + 5, 2, mo) || p[7] != '-' ||
      !digits(p + 8, 2, d)) {
    return false;
  }
  std::int64_t micros = 0;
  if (text.size() >= 19) {
    if ((p[10] != ' ' && p[10] != 'T') || !digits(p + 11, 2, h) || p[13] != ':' ||
        !digits(p + 14, 2, mi) || p[16] != ':' || !digits(p + 17, 2, s)) {
      return false;
    }
    std::size_t i = 19;
    if (i < text.size() && text[i] == '.') {
      int scale = 100000;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        micros += (text[i] - '0') * scale;
        scale /= 10;
      }
    }
  }
  auto date = sys_days{year{y} / month{unsigned(mo)} / day{unsigned(d)}};
  unixMicros = duration_cast<microseconds>(date.time_since_epoch()).count() +
               ((h * 60LL + mi) * 60 + s) * 1000000 + micros;
  return true;
}

std::size_t FormatTimestamp(std::int64_t unixMicros, char* out) {
  using namespace std::chrono;
  sys_time<microseconds> t{microseconds(unixMicros)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  std::int64_t rest = (t - day).count();
  put(out, int(ymd.year()), 4);
  out[4] = '-';
  put(out + 5, int(unsigned(ymd.month())), 2);
  out[7] = '-';
  put(out + 8, int(unsigned(ymd.day())), 2);
  out[10] = ' ';
  put(out + 11, int(rest / 3600000000LL), 2);
  out[13] = ':';
  put(out + 14, int(rest / 60000000LL % 60), 2);
  out[16] = ':';
  put(out + 17, int(rest / 1000000 % 60), 2);
  out[19] = '.';
  put(out + 20, int(rest % 1000000), 6);
  out[26] = '\0';
  return 26;
}

}  // namespace perf
