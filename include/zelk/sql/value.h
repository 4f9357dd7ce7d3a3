// `Value`: a holder of any value that travels between the application and a
// database server, and `ArgsView`, the list of arguments of a statement.
//
//   db.Exec("INSERT INTO t (a, b, c) VALUES (?, ?, ?)", {1, "x", zelk::TimePoint::Now()});
//   zelk::sql::Args args{42, std::string("y")};   // an owning list
//   args.push_back(nullptr);                       // NULL
//   db.Query("SELECT * FROM t WHERE a = ? AND b = ?", args);
//
// A Value holds exactly one of: NULL, a signed 64-bit integer, an unsigned
// 64-bit integer, a double, a boolean, text, a byte string, a time point, a
// decimal number (as text) or a UUID. Every C++ column type converts to one of
// them implicitly (float widens to double, all signed integers to Int, all
// unsigned integers to Uint); `std::optional<T>` gives NULL when empty.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/values.h"

namespace zelk::sql {

// A byte string (BYTEA, VARBINARY, BLOB). Kept apart from text so that
// drivers bind it as binary data.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// What a Value holds: the shape a driver decodes a server's value into, also
// the column types of a result (ColumnType::valueType). See zelk::Kind for
// why it is not the reflected kind of a C++ type.
enum class ValueType : std::uint8_t {
  Null,
  Int,
  Uint,
  Double,
  Bool,
  Text,
  Bytes,
  Time,
  Decimal,
  Uuid
};

// Lower-case name: "null", "int64", "uint64", "float64", "bool", "string",
// "bytes", "time", "decimal", "uuid".
std::string_view ValueTypeName(ValueType t);

// Threads: a plain value: shared for reading.
class Value {
 public:
  // NULL.
  Value() = default;
  Value(std::nullptr_t) {}           // NOLINT: implicit on purpose
  Value(std::nullopt_t) {}           // NOLINT
  Value(bool v) : v_(v) {}           // NOLINT
  Value(double v) : v_(v) {}         // NOLINT
  Value(float v) : v_(double(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char>,
                                      int> = 0>
  Value(T v)  // NOLINT
      : v_(std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}               // NOLINT
  Value(TimePoint v) : v_(v) {}                      // NOLINT
  Value(zelk::Decimal v) : v_(std::move(v)) {}       // NOLINT
  Value(zelk::Uuid v) : v_(v) {}                     // NOLINT
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  ValueType Type() const { return ValueType(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // Accessors of the held alternative. Calling one that does not match
  // Type() is a programming error (std::bad_variant_access).
  std::int64_t Int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t Uint() const { return std::get<std::uint64_t>(v_); }
  double Double() const { return std::get<double>(v_); }
  bool Bool() const { return std::get<bool>(v_); }
  const std::string& Text() const { return std::get<std::string>(v_); }
  const Bytes& ByteString() const { return std::get<Bytes>(v_); }
  TimePoint Time() const { return std::get<TimePoint>(v_); }
  const zelk::Decimal& Decimal() const { return std::get<zelk::Decimal>(v_); }
  const zelk::Uuid& Uuid() const { return std::get<zelk::Uuid>(v_); }

  // Text or byte content as a view (empty for other types); no copy.
  std::string_view View() const;

  // The value written as text: NULL as "<nil>", numbers in decimal (shortest
  // round-trip form for doubles), booleans as "true"/"false", time points in
  // RFC 3339, UUIDs canonical, bytes unchanged.
  std::string ToString() const;

  // Setters that reuse the held string's capacity when the value already
  // holds text or bytes: drivers decode every row into the same Values.
  void SetNull() { v_.emplace<0>(); }
  void SetText(std::string_view s);
  void SetBytes(std::string_view s);
  void SetDecimal(std::string_view s);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, Bytes,
               TimePoint, zelk::Decimal, zelk::Uuid>
      v_;
};

// An owning list of arguments.
using Args = std::vector<Value>;

// A non-owning view of a statement's arguments, in placeholder order. Built
// from a braced list (`{1, "x"}`), an `Args` or a span; it must not outlive
// the call it is passed to.
// Threads: a view: shared for reading while the arguments it shows live.
class ArgsView {
 public:
  ArgsView() = default;
  // The braced list lives until the end of the full expression that holds the
  // call, which is as long as the view is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  ArgsView(std::initializer_list<Value> list)
      : data_(list.begin()), size_(list.size()) {}  // NOLINT
#pragma GCC diagnostic pop
  ArgsView(const Args& list) : data_(list.data()), size_(list.size()) {}             // NOLINT
  ArgsView(std::span<const Value> list) : data_(list.data()), size_(list.size()) {}  // NOLINT

  const Value* begin() const {
    return data_;
  }
  const Value* end() const {
    return data_ + size_;
  }
  const Value& operator[](std::size_t i) const {
    return data_[i];
  }
  std::size_t size() const {
    return size_;
  }
  bool empty() const {
    return size_ == 0;
  }

 private:
  const Value* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zelk::sql
