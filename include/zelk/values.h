// Value types that map to columns and have no standard C++ spelling:
// a time point whose zero is the first instant of year 1, a decimal number
// held as text, and a 16-byte UUID.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// Microsecond-precision UTC time point. Value-initialised, it is the zero time
// point 0001-01-01T00:00:00Z. An insert sends it as it is, like every other
// set or unset field: a column's default (`df:now()`) does not apply to a
// zero time point, and the row stores 0001-01-01. Set the field when the row
// should hold another time.
// Threads: a plain value.
class TimePoint {
 public:
  using Duration = std::chrono::microseconds;
  using SysTime = std::chrono::sys_time<Duration>;

  // 0001-01-01T00:00:00Z.
  static constexpr SysTime Zero() {
    return std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};
  }

  constexpr TimePoint() = default;
  constexpr TimePoint(SysTime t) : time_(t) {}  // NOLINT: implicit on purpose
  template <class D>
  constexpr TimePoint(std::chrono::sys_time<D> t)  // NOLINT
      : time_(std::chrono::floor<Duration>(t)) {}

  static TimePoint Now() {
    return TimePoint(std::chrono::floor<Duration>(std::chrono::system_clock::now()));
  }

  constexpr SysTime Time() const { return time_; }
  constexpr bool IsZero() const { return time_ == Zero(); }
  // Microseconds since 1970-01-01T00:00:00Z (negative before).
  constexpr std::int64_t UnixMicros() const { return time_.time_since_epoch().count(); }
  static constexpr TimePoint FromUnixMicros(std::int64_t us) {
    return TimePoint(SysTime(Duration(us)));
  }

  friend constexpr auto operator<=>(const TimePoint&, const TimePoint&) = default;

 private:
  SysTime time_ = Zero();
};

// "YYYY-MM-DDTHH:MM:SS[.ffffff]Z" with only the fractional digits needed.
std::string FormatRfc3339(TimePoint t);
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS[.f...]" or the 'T' form with an
// optional "Z" or "+HH:MM" / "-HH:MM" offset. Nullopt when malformed.
std::optional<TimePoint> ParseTimeText(std::string_view text);

// A decimal number kept exactly as text (e.g. "12.50"). Value-initialised
// (empty text) it stands for zero.
// Threads: a plain value.
struct Decimal {
  std::string text;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// A 16-byte UUID value; all zero when value-initialised.
// Threads: a plain value.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Canonical lower-case 8-4-4-4-12 text.
  std::string ToString() const;
  // Accepts the canonical form (either case), with or without braces/hyphens.
  static std::optional<Uuid> Parse(std::string_view text);
  bool IsZero() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace zelk
