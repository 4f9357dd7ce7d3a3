// Reading PostgreSQL's binary result format (see postgres_binary.h).
#include "sql/postgres_binary.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "sql/direct.h"
#include "sql/time_range.h"

namespace zelk::sql::detail {
namespace {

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

// Days and microseconds from 1970-01-01 to the server's epoch, 2000-01-01.
constexpr std::int64_t kEpochDays = 10957;
constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr std::int64_t kEpochMicros = kEpochDays * kMicrosPerDay;

bool isDate(int len) {
  return len == 4;
}

// A binary date or timestamp as microseconds since 1970-01-01; false for
// the server's infinities (the extreme values) and a cell of another size.
bool unixMicros(const char* v, int len, std::int64_t& out) {
  if (isDate(len)) {
    const auto days = std::int32_t(bigEndian<std::uint32_t>(v));
    if (days == std::numeric_limits<std::int32_t>::max() ||
        days == std::numeric_limits<std::int32_t>::min()) {
      return false;
    }
    out = (std::int64_t(days) + kEpochDays) * kMicrosPerDay;
    return true;
  }
  if (len != 8) return false;
  const auto micros = std::int64_t(bigEndian<std::uint64_t>(v));
  if (micros == std::numeric_limits<std::int64_t>::max() ||
      micros == std::numeric_limits<std::int64_t>::min()) {
    return false;
  }
  out = micros + kEpochMicros;
  return true;
}

struct CivilDate {
  std::int64_t year;  // astronomical: 0 is 1 BC
  unsigned month, day;
};

// The proleptic Gregorian date `days` days after 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {std::int64_t(yoe) + era * 400 + (month <= 2), month, day};
}

// The text a UTC session with DateStyle ISO shows for a date or timestamp
// (`zone`: a timestamptz, which shows its offset): "2024-05-06",
// "2024-05-06 07:08:09.5+00", "0044-03-15 BC", "10000-01-01 00:00:00",
// "infinity".
std::string serverText(const char* v, int len, bool zone) {
  std::int64_t micros = 0;
  if (!unixMicros(v, len, micros)) {
    const bool negative = isDate(len) ? std::int32_t(bigEndian<std::uint32_t>(v)) < 0
                                      : std::int64_t(bigEndian<std::uint64_t>(v)) < 0;
    return negative ? "-infinity" : "infinity";
  }
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t inDay = micros % kMicrosPerDay;
  if (inDay < 0) {
    inDay += kMicrosPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  const bool bc = date.year <= 0;
  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u",
                    static_cast<long long>(bc ? 1 - date.year : date.year), date.month, date.day);
  if (!isDate(len)) {
    const std::int64_t seconds = inDay / 1000000;
    n += std::snprintf(buf + n, sizeof buf - std::size_t(n), " %02d:%02d:%02d", int(seconds / 3600),
                       int(seconds / 60 % 60), int(seconds % 60));
    if (const auto fraction = int(inDay % 1000000); fraction != 0) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%06d", fraction);
      int keep = 6;
      while (digits[keep - 1] == '0') --keep;
      n += std::snprintf(buf + n, sizeof buf - std::size_t(n), ".%.*s", keep, digits);
    }
    if (zone) n += std::snprintf(buf + n, sizeof buf - std::size_t(n), "+00");
  }
  if (bc) n += std::snprintf(buf + n, sizeof buf - std::size_t(n), " BC");
  return std::string(buf, std::size_t(n));
}

bool isTimeType(Oid oid) {
  return oid == kDate || oid == kTimestamp || oid == kTimestamptz;
}

}  // namespace

bool PgBinaryReadable(Oid oid) {
  switch (oid) {
    case kBool:
    case kBytea:
    case kName:
    case kInt8:
    case kInt2:
    case kInt4:
    case kText:
    case kFloat4:
    case kFloat8:
    case kBpchar:
    case kVarchar:
    case kDate:
    case kTimestamp:
    case kTimestamptz:
    case kUuid:
      return true;
    default:
      return false;
  }
}

bool PgBinaryInteger(const char* v, int len, std::int64_t& out) {
  switch (len) {
    case 8:
      out = std::int64_t(bigEndian<std::uint64_t>(v));
      return true;
    case 4:
      out = std::int32_t(bigEndian<std::uint32_t>(v));
      return true;
    case 2:
      out = std::int16_t(bigEndian<std::uint16_t>(v));
      return true;
    default:
      return false;
  }
}

bool PgBinaryFloat(const char* v, int len, float& out) {
  if (len != 4) return false;
  out = std::bit_cast<float>(bigEndian<std::uint32_t>(v));
  return true;
}

bool PgBinaryDouble(const char* v, int len, double& out) {
  if (len == 8) {
    out = std::bit_cast<double>(bigEndian<std::uint64_t>(v));
    return true;
  }
  float f = 0;
  if (!PgBinaryFloat(v, len, f)) return false;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, f);
  return std::from_chars(text, written.ptr, out).ec == std::errc();
}

bool PgBinaryTime(const char* v, int len, TimePoint& out) {
  std::int64_t micros = 0;
  if (!unixMicros(v, len, micros)) return false;
  const TimePoint t = TimePoint::FromUnixMicros(micros);
  if (!StorableTime(t)) return false;
  out = t;
  return true;
}

void PgDecodeBinary(Oid oid, const char* v, int len, Value& out) {
  switch (oid) {
    case kBool:
      out = Value(len == 1 && v[0] != 0);
      return;
    case kInt8:
    case kInt2:
    case kInt4: {
      std::int64_t n = 0;
      if (PgBinaryInteger(v, len, n)) {
        out = Value(n);
        return;
      }
      break;
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      if (PgBinaryDouble(v, len, d)) {
        out = Value(d);
        return;
      }
      break;
    }
    case kBytea:
      out.SetBytes(std::string_view(v, std::size_t(len)));
      return;
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      TimePoint t;
      if (PgBinaryTime(v, len, t)) {
        out = Value(t);
      } else {
        out.SetText(serverText(v, len, oid == kTimestamptz));
      }
      return;
    }
    case kUuid:
      if (len == 16) {
        zelk::Uuid u;
        std::memcpy(u.bytes.data(), v, 16);
        out = Value(u);
        return;
      }
      break;
    default:
      break;
  }
  out.SetText(std::string_view(v, std::size_t(len)));
}

bool PgScanBinary(Oid oid, const char* v, int len, const Dest& dest) {
  switch (oid) {
    case kInt8:
    case kInt2:
    case kInt4: {
      std::int64_t n = 0;
      return PgBinaryInteger(v, len, n) && storeInteger(dest, n);
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      return PgBinaryDouble(v, len, d) && storeDouble(dest, d);
    }
    case kBool:
      if (dest.type() != Dest::Type::Bool || len != 1) return false;
      *static_cast<bool*>(dest.ptr()) = v[0] != 0;
      return true;
    case kUuid:
      if (dest.type() != Dest::Type::Uuid || len != 16) return false;
      std::memcpy(static_cast<zelk::Uuid*>(dest.ptr())->bytes.data(), v, 16);
      return true;
    case kBytea:
      return false;  // bytes go through their Value, as their text does
    default:
      if (isTimeType(oid)) {
        return dest.type() == Dest::Type::Time &&
               PgBinaryTime(v, len, *static_cast<TimePoint*>(dest.ptr()));
      }
      return storeText(dest, std::string_view(v, std::size_t(len)));
  }
}

}  // namespace zelk::sql::detail
