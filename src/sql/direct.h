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
    case Dest::Type::Int8: return storeIfFits<std::int8_t>(v, p);
    case Dest::Type::Int16: return storeIfFits<std::int16_t>(v, p);
    case Dest::Type::Int32: return storeIfFits<std::int32_t>(v, p);
    case Dest::Type::Int64: return storeIfFits<std::int64_t>(v, p);
    case Dest::Type::Uint8: return storeIfFits<std::uint8_t>(v, p);
    case Dest::Type::Uint16: return storeIfFits<std::uint16_t>(v, p);
    case Dest::Type::Uint32: return storeIfFits<std::uint32_t>(v, p);
    case Dest::Type::Uint64: return storeIfFits<std::uint64_t>(v, p);
    case Dest::Type::Bool:
      if (v != 0 && v != 1) return false;
      *static_cast<bool*>(p) = v == 1;
      return true;
    default: return false;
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

inline bool storeDoubleText(const Dest& d, std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && storeDouble(d, v);
}

// Text into a text destination.
inline bool storeText(const Dest& d, std::string_view text) {
  if (d.type() != Dest::Type::String) return false;
  static_cast<std::string*>(d.ptr())->assign(text);
  return true;
}

}  // namespace zelk::sql::detail
