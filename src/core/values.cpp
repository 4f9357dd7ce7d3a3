#include "zelk/values.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/rfc3339.h"

namespace zelk {

namespace {

bool readDigits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// Writes `v` as exactly `width` decimal digits, zero-padded.
char* putDigits(char* out, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = char('0' + v % 10);
    v /= 10;
  }
  return out + width;
}

// "00" to "99", for writing two digits with one copy.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[std::size_t(2 * i)] = char('0' + i / 10);
    pairs[std::size_t(2 * i + 1)] = char('0' + i % 10);
  }
  return pairs;
}();

// Writes `v` (below 100) as two digits.
char* putTwoDigits(char* out, unsigned v) {
  std::memcpy(out, &kDigitPairs[2 * v], 2);
  return out + 2;
}

}  // namespace

std::size_t WriteRfc3339(TimePoint t, char* out) {
  constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
  const std::int64_t us = t.UnixMicros();
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t inDay = us % kMicrosPerDay;
  if (inDay < 0) {  // floor, for instants before 1970
    inDay += kMicrosPerDay;
    --days;
  }
  // The civil date of a day count (days since 1970-01-01, proleptic
  // Gregorian), by 400-year eras.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = unsigned(z - era * 146097);                                 // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // March first
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = std::int64_t(yoe) + era * 400 + (month <= 2);

  char* p = out;
  if (year >= 0 && year <= 9999) {
    p = putTwoDigits(p, unsigned(year) / 100);
    p = putTwoDigits(p, unsigned(year) % 100);
  } else {
    // Years outside four digits, as printf's %04d writes them.
    p += std::snprintf(p, 24, "%04lld", static_cast<long long>(year));
  }
  const auto secs = unsigned(inDay / 1000000);
  auto micros = unsigned(inDay % 1000000);
  *p++ = '-';
  p = putTwoDigits(p, month);
  *p++ = '-';
  p = putTwoDigits(p, day);
  *p++ = 'T';
  p = putTwoDigits(p, secs / 3600);
  *p++ = ':';
  p = putTwoDigits(p, secs / 60 % 60);
  *p++ = ':';
  p = putTwoDigits(p, secs % 60);
  if (micros != 0) {
    // Only the fractional digits needed: trailing zeros are dropped.
    int digits = 6;
    while (micros % 10 == 0) {
      micros /= 10;
      --digits;
    }
    *p++ = '.';
    p = putDigits(p, micros, digits);
  }
  *p++ = 'Z';
  return std::size_t(p - out);
}

std::string FormatRfc3339(TimePoint t) {
  char buf[kRfc3339MaxSize];
  return std::string(buf, WriteRfc3339(t, buf));
}

std::optional<TimePoint> ParseTimeText(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !readDigits(s, 0, 4, y) ||
      !readDigits(s, 5, 2, mo) || !readDigits(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  sys_time<microseconds> tp = sys_days{ymd};
  std::size_t pos = 10;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    int h, mi, se;
    if (s.size() < pos + 9 || s[pos + 3] != ':' || s[pos + 6] != ':' ||
        !readDigits(s, pos + 1, 2, h) || !readDigits(s, pos + 4, 2, mi) ||
        !readDigits(s, pos + 7, 2, se) || h > 23 || mi > 59 || se > 60)
      return std::nullopt;
    tp += hours{h} + minutes{mi} + seconds{se};
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      long long frac = 0;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (digits < 6) {
          frac = frac * 10 + (s[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      while (digits < 6) {
        frac *= 10;
        ++digits;
      }
      tp += microseconds{frac};
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos = s.size();
      } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
        int oh, om;
        if (!readDigits(s, pos + 1, 2, oh) || !readDigits(s, pos + 4, 2, om)) return std::nullopt;
        auto offset = hours{oh} + minutes{om};
        tp = s[pos] == '+' ? tp - offset : tp + offset;
        pos = s.size();
      } else if ((s[pos] == '+' || s[pos] == '-') && pos + 3 == s.size()) {
        int oh;
        if (!readDigits(s, pos + 1, 2, oh)) return std::nullopt;
        tp = s[pos] == '+' ? tp - hours{oh} : tp + hours{oh};
        pos = s.size();
      }
    }
  }
  if (pos != s.size()) return std::nullopt;
  return TimePoint(tp);
}

std::string Uuid::ToString() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, text.size() - 2);
  Uuid u;
  std::size_t n = 0;
  int high = -1;
  for (char c : text) {
    if (c == '-') continue;
    int v = hexValue(c);
    if (v < 0 || n >= 16) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      u.bytes[n++] = static_cast<std::uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  if (n != 16 || high >= 0) return std::nullopt;
  return u;
}

bool Uuid::IsZero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace zelk
