#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "zelk/values.h"

namespace {

using zelk::FormatRfc3339;
using zelk::TimePoint;

TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long micros) {
  using namespace std::chrono;
  return TimePoint(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                   microseconds{micros});
}

// The text as printf writes it, field by field: what the writer must match.
std::string byPrintf(TimePoint t) {
  using namespace std::chrono;
  auto tp = t.Time();
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{tp - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, std::size_t(n));
  if (long long us = hms.subseconds().count()) {
    std::snprintf(buf, sizeof buf, "%06lld", us);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  return out + 'Z';
}

TEST(Rfc3339, WritesOnlyTheFractionalDigitsNeeded) {
  struct Case {
    TimePoint t;
    const char* text;
  };
  const Case cases[] = {
      {TimePoint(), "0001-01-01T00:00:00Z"},
      {at(2024, 2, 29, 23, 59, 59, 0), "2024-02-29T23:59:59Z"},
      {at(2024, 2, 29, 23, 59, 59, 500000), "2024-02-29T23:59:59.5Z"},
      {at(1999, 12, 31, 1, 2, 3, 120000), "1999-12-31T01:02:03.12Z"},
      {at(1970, 1, 1, 0, 0, 0, 1), "1970-01-01T00:00:00.000001Z"},
      {at(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999999Z"},
      {at(2001, 7, 4, 12, 0, 0, 100), "2001-07-04T12:00:00.0001Z"},
      {at(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z"},
      // Years beyond four digits, and before year 0, as printf writes them.
      {at(10000, 1, 1, 0, 0, 0, 0), "10000-01-01T00:00:00Z"},
      {at(-5, 3, 1, 6, 7, 8, 0), "-005-03-01T06:07:08Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(c.t), c.text);
}

TEST(Rfc3339, MatchesPrintfAcrossTheRangeAndReadsBack) {
  std::mt19937_64 random(20260101);
  // Microseconds from year -200 to year 12000.
  std::uniform_int_distribution<std::int64_t> micros(-68500000000000000LL, 316500000000000000LL);
  for (int i = 0; i < 20000; ++i) {
    TimePoint t = TimePoint::FromUnixMicros(micros(random));
    std::string text = FormatRfc3339(t);
    ASSERT_EQ(text, byPrintf(t)) << t.UnixMicros();
    int year =
        int(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t.Time())}.year());
    if (year >= 0 && year <= 9999) {
      auto back = zelk::ParseTimeText(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

}  // namespace
