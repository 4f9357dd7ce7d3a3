// `Dest`: where Cursor::Scan writes one column, and the conversion rules.
//
// A Dest is a typed pointer. It is made implicitly from a pointer to any of:
//   bool, every signed and unsigned integer type (long long included), float,
//   double, std::string, Bytes, TimePoint, Decimal, Uuid   (NULL is an error)
//   std::optional<T> of those                              (NULL resets it)
//   Value                                                  (takes anything)
// or `Discard()` to skip a column. `Dest::OfKind(kind, ptr)` builds one from a
// reflected field (zelk::Kind of the 17 value kinds) and its address, which is
// how records are filled field by field without templates.
//
// Conversions (source = what the driver decoded, see Value):
//  - integers: from Int/Uint (range-checked), from Text/Decimal/Bytes holding
//    a decimal integer, from Bool (0/1), from a Double that is integral;
//  - float/double: from any number, from Text/Decimal holding a number;
//  - bool: from Bool, from integers 0/1, from Text "1"/"0"/"t"/"f"/"true"/"false";
//  - std::string: from anything but NULL, written as Value::ToString does;
//  - Bytes: from Bytes or Text (same bytes);
//  - TimePoint: from Time, from Text holding "YYYY-MM-DD[ HH:MM:SS[.f]]"
//    (also RFC 3339 with an offset);
//  - Decimal: from Decimal, any number, or numeric Text;
//  - Uuid: from Uuid, canonical Text, or 16 Bytes.
// A failed conversion is an error whose message reads
//   sql: Scan error on column index 0, name "code": converting NULL to string is unsupported
//   sql: Scan error on column index 2, name "n": converting "abc" to int64: invalid syntax
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/value.h"

namespace zelk::sql {

// Threads: a view of one destination, for the call it is passed to.
class Dest {
 public:
  // What the pointer points to (see zelk::Kind for how this differs from the
  // reflected kind of a field and from a Value's ValueType).
  enum class Type : std::uint8_t {
    Discard,
    Value,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,  // int64_t and long long
    Uint8,
    Uint16,
    Uint32,
    Uint64,  // uint64_t and unsigned long long
    Float32,
    Float64,
    String,
    Bytes,
    Time,
    Decimal,
    Uuid,
  };

  Dest(Value* p) : type_(Type::Value), ptr_(p) {}                // NOLINT: implicit on purpose
  Dest(bool* p) : type_(Type::Bool), ptr_(p) {}                  // NOLINT
  Dest(std::int8_t* p) : type_(Type::Int8), ptr_(p) {}           // NOLINT
  Dest(std::int16_t* p) : type_(Type::Int16), ptr_(p) {}         // NOLINT
  Dest(std::int32_t* p) : type_(Type::Int32), ptr_(p) {}         // NOLINT
  Dest(long* p) : type_(Type::Int64), ptr_(p) {}                 // NOLINT
  Dest(long long* p) : type_(Type::Int64), ptr_(p) {}            // NOLINT
  Dest(std::uint8_t* p) : type_(Type::Uint8), ptr_(p) {}         // NOLINT
  Dest(std::uint16_t* p) : type_(Type::Uint16), ptr_(p) {}       // NOLINT
  Dest(std::uint32_t* p) : type_(Type::Uint32), ptr_(p) {}       // NOLINT
  Dest(unsigned long* p) : type_(Type::Uint64), ptr_(p) {}       // NOLINT
  Dest(unsigned long long* p) : type_(Type::Uint64), ptr_(p) {}  // NOLINT
  Dest(float* p) : type_(Type::Float32), ptr_(p) {}              // NOLINT
  Dest(double* p) : type_(Type::Float64), ptr_(p) {}             // NOLINT
  Dest(std::string* p) : type_(Type::String), ptr_(p) {}         // NOLINT
  Dest(Bytes* p) : type_(Type::Bytes), ptr_(p) {}                // NOLINT
  Dest(TimePoint* p) : type_(Type::Time), ptr_(p) {}             // NOLINT
  Dest(zelk::Decimal* p) : type_(Type::Decimal), ptr_(p) {}      // NOLINT
  Dest(zelk::Uuid* p) : type_(Type::Uuid), ptr_(p) {}            // NOLINT

  // A nullable destination: NULL resets the optional, anything else is
  // converted into its value.
  template <class T>
  Dest(std::optional<T>* p)  // NOLINT
      : Dest(static_cast<T*>(nullptr)) {
    nullable_ = p;
    emplace_ = [](void* o) -> void* { return &static_cast<std::optional<T>*>(o)->emplace(); };
    reset_ = [](void* o) { static_cast<std::optional<T>*>(o)->reset(); };
  }

  // Skips the column.
  static Dest Discard() { return Dest(); }
  // A reflected value field: `kind` is one of the 17 value kinds (Int..Uuid),
  // `field` its address. Any other kind gives a Discard.
  static Dest OfKind(Kind kind, void* field);

  Type type() const { return type_; }
  void* ptr() const { return ptr_; }
  bool nullable() const { return nullable_ != nullptr; }

  // Writes `v` into the destination; on failure returns the reason ("converting
  // NULL to string is unsupported"), without the column prefix.
  Error Assign(const Value& v) const;

  // Name of the destination type used in messages: "int64", "string", ...
  std::string_view TypeName() const;

 private:
  Dest() = default;
  Type type_ = Type::Discard;
  void* ptr_ = nullptr;
  void* nullable_ = nullptr;
  void* (*emplace_)(void*) = nullptr;
  void (*reset_)(void*) = nullptr;
};

// Where one result column goes in a record: the field's type and place,
// worked out once per result shape so that reading a row is a loop over
// these, with no lookup per column.
struct ColumnTarget {
  Dest::Type type = Dest::Type::Discard;  // Discard: the column is not read
  Kind kind = Kind::Invalid;              // the field's value kind (see Dest::OfKind)
  std::size_t offset = 0;                 // from the start of the record
  // Set for a nullable field (std::optional, std::shared_ptr): NULL resets
  // it, any other value is written into what emplace makes.
  const zelk::detail::ValueOps* nullable = nullptr;

  // A target for a value field of kind `kind` at `offset`; any kind but the
  // 17 value kinds gives a column that is not read.
  static ColumnTarget Of(Kind kind, std::size_t offset,
                         const zelk::detail::ValueOps* nullable = nullptr);
};

// The targets of every column of one result shape, in column order. Each set
// has its own id, which drivers use to keep the conversions they chose for
// it from one row (and one run of a statement) to the next.
// Threads: read-only once built: shared.
class ColumnTargets {
 public:
  ColumnTargets() : id_(nextId()) {}
  explicit ColumnTargets(std::vector<ColumnTarget> targets)
      : id_(nextId()), targets_(std::move(targets)) {}
  ColumnTargets(const ColumnTargets& o) : id_(nextId()), targets_(o.targets_) {}
  ColumnTargets& operator=(const ColumnTargets& o) {
    if (this != &o) {
      id_ = nextId();
      targets_ = o.targets_;
    }
    return *this;
  }

  std::uint64_t id() const { return id_; }
  std::size_t size() const { return targets_.size(); }
  const ColumnTarget& operator[](std::size_t i) const { return targets_[i]; }

 private:
  static std::uint64_t nextId();
  std::uint64_t id_;
  std::vector<ColumnTarget> targets_;
};

}  // namespace zelk::sql
