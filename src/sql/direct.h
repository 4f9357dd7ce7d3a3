// Conversions that drivers use to write a column straight into a typed
// destination, without going through a Value. They only handle the exact,
// lossless cases (a value that fits, text that parses); anything else returns
// false and the caller takes the Value path, whose conversions and error
// messages are the reference.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "zelk/sql/scan.h"

namespace zelk::sql::detail {

template <class T, class V>
bool storeIfFits(V v, void* p) {
  if constexpr (std::is_signed_v<V> == std::is_signed_v<T>) {
    if (v < V(std::numeric_limits<T>::min()) || v > V(std::numeric_limits<T>::max())) return false;
  } else if constexpr (std::is_signed_v<V>) {  // signed value, unsigned field
    if (v < 0 || std::uint64_t(v) > std::uint64_t(std::numeric_limits<T>::max())) return false;
  } else {  // unsigned value, signed field
    if (v > std::uint64_t(std::numeric_limits<T>::max())) return false;
  }
  *static_cast<T*>(p) = static_cast<T>(v);
  return true;
}

// An integer into an integer (or boolean, for 0 and 1) destination.
template <class V>
bool storeInteger(const Dest& d, V v) {
  void* p = d.ptr();
  switch (d.type()) {
    case Dest::Type::Int8:
      return storeIfFits<std::int8_t>(v, p);
    case Dest::Type::Int16:
      return storeIfFits<std::int16_t>(v, p);
    case Dest::Type::Int32:
      return storeIfFits<std::int32_t>(v, p);
    case Dest::Type::Int64:
      return storeIfFits<std::int64_t>(v, p);
    case Dest::Type::Uint8:
      return storeIfFits<std::uint8_t>(v, p);
    case Dest::Type::Uint16:
      return storeIfFits<std::uint16_t>(v, p);
    case Dest::Type::Uint32:
      return storeIfFits<std::uint32_t>(v, p);
    case Dest::Type::Uint64:
      return storeIfFits<std::uint64_t>(v, p);
    case Dest::Type::Bool:
      if (v != 0 && v != 1) return false;
      *static_cast<bool*>(p) = v == 1;
      return true;
    default:
      return false;
  }
}

// Decimal integer text into an integer destination.
inline bool storeIntegerText(const Dest& d, std::string_view text) {
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() != '-') {
    std::uint64_t u = 0;
    auto r = std::from_chars(text.data(), end, u);
    return r.ec == std::errc() && r.ptr == end && storeInteger(d, u);
  }
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), end, v);
  return r.ec == std::errc() && r.ptr == end && storeInteger(d, v);
}

// A floating-point value into a float or double destination.
inline bool storeDouble(const Dest& d, double v) {
  if (d.type() == Dest::Type::Float64) {
    *static_cast<double*>(d.ptr()) = v;
    return true;
  }
  if (d.type() != Dest::Type::Float32) return false;
  if (std::isfinite(v) && std::fabs(v) > double(std::numeric_limits<float>::max())) return false;
  *static_cast<float*>(d.ptr()) = float(v);
  return true;
}

// Plain decimal text ("-12.375": no exponent, at most 15 digits) as a
// double. Such a number is an integer below 2^53 divided by a power of ten
// that a double holds exactly, and one IEEE division rounds that quotient
// correctly: the result is the double std::from_chars gives, at a fraction
// of the cost. False for any other text, which the caller then parses in
// full.
inline bool parsePlainDecimal(std::string_view text, double& out) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  // Digits of either part go into one integer; the fraction's count is the
  // power of ten to divide by. A longer text overflows it harmlessly: it is
  // refused by its count.
  std::uint64_t mantissa = 0;
  auto digitsFrom = [&](const char* from) {
    for (; p != end && unsigned(*p) - '0' <= 9; ++p) mantissa = mantissa * 10 + unsigned(*p - '0');
    return int(p - from);
  };
  const int whole = digitsFrom(p);
  int scale = 0;
  if (p != end && *p == '.') {
    ++p;
    scale = digitsFrom(p);
  }
  if (p != end || whole + scale == 0 || whole + scale > 15) return false;
  const double v = double(mantissa) / kPowersOfTen[scale];
  out = negative ? -v : v;
  return true;
}

inline bool storeDoubleText(const Dest& d, std::string_view text) {
  double v = 0;
  if (parsePlainDecimal(text, v)) return storeDouble(d, v);
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && storeDouble(d, v);
}

// Text into a text destination.
inline bool storeText(const Dest& d, std::string_view text) {
  if (d.type() != Dest::Type::String) return false;
  static_cast<std::string*>(d.ptr())->assign(text);
  return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return std::int64_t(era) * 146097 + std::int64_t(doe) - 719468;
}

constexpr bool validDate(int y, unsigned m, unsigned d) {
  constexpr unsigned char days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return d <= days[m - 1] + unsigned(m == 2 && leap);
}

// The `n` decimal digits at `p` as a number; false when one is not a digit.
inline bool fixedDigits(const char* p, int n, unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    unsigned digit = unsigned(p[i]) - '0';
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// The forms a server prints dates and timestamps in: "YYYY-MM-DD",
// "YYYY-MM-DD HH:MM:SS" with at most six fraction digits, either followed by
// "+00" (a UTC session's timestamptz). Any other text gives false, and the
// caller parses it with ParseTimeText, which reads every form and gives the
// same instant for these; this one only saves the time of the common ones.
inline bool parseTimeFast(std::string_view s, TimePoint& out) {
  if (s.size() >= 22 && s.substr(s.size() - 3) == "+00") s.remove_suffix(3);
  const char* p = s.data();
  unsigned y, mo, d;
  if (s.size() < 10 || p[4] != '-' || p[7] != '-' || !fixedDigits(p, 4, y) ||
      !fixedDigits(p + 5, 2, mo) || !fixedDigits(p + 8, 2, d) || !validDate(int(y), mo, d)) {
    return false;
  }
  std::int64_t seconds = daysFromCivil(int(y), mo, d) * 86400;
  std::int64_t micros = 0;
  if (s.size() > 10) {
    unsigned h, mi, se;
    if (s.size() < 19 || p[10] != ' ' || p[13] != ':' || p[16] != ':' ||
        !fixedDigits(p + 11, 2, h) || !fixedDigits(p + 14, 2, mi) || !fixedDigits(p + 17, 2, se) ||
        h > 23 || mi > 59 || se > 60) {
      return false;
    }
    seconds += std::int64_t(h) * 3600 + mi * 60 + se;
    if (s.size() > 19) {
      const int digits = int(s.size()) - 20;
      unsigned frac;
      if (p[19] != '.' || digits < 1 || digits > 6 || !fixedDigits(p + 20, digits, frac)) {
        return false;
      }
      for (int i = digits; i < 6; ++i) frac *= 10;
      micros = frac;
    }
  }
  out = TimePoint::FromUnixMicros(seconds * 1000000 + micros);
  return true;
}

// A date or timestamp text into a time destination.
inline bool storeTimeText(void* field, std::string_view text) {
  if (parseTimeFast(text, *static_cast<TimePoint*>(field))) return true;
  auto t = ParseTimeText(text);
  if (!t) return false;
  *static_cast<TimePoint*>(field) = *t;
  return true;
}

}  // namespace zelk::sql::detail
