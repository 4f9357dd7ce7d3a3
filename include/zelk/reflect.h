// Run-time description of C++ types and of the fields of record types.
//
// C++ has no reflection, so a record type describes itself once, next to its
// definition, with ZELK_RECORD:
//
//   struct BaseInfo { zelk::TimePoint CreatedOn; std::string CreatedBy; };
//   ZELK_RECORD(BaseInfo,
//       ZELK_FIELD(CreatedOn, "df:now();idx"),
//       ZELK_FIELD(CreatedBy, "nvarchar(50);idx"))
//
//   struct Employees : BaseInfo {             // embedded record: a public base
//     long long EmployeeId = 0;
//     std::string Code;
//   };
//   ZELK_RECORD(Employees,
//       ZELK_EMBED(BaseInfo),                  // at its place in the field order
//       ZELK_FIELD(EmployeeId, "pk;df:auto"),
//       ZELK_FIELD(Code, "nvarchar(50);unique"))
//
// The macro lists every field in declaration order with its `db` tag text and
// every embedded record (public base class) at the position where it belongs
// in the column order. For aggregate records the compiler checks that nothing
// is left out and nothing is listed twice. ZELK_RECORD must appear at
// namespace scope, in the namespace of the record (it defines a function that
// argument-dependent lookup finds).
//
// `TypeInfo` is a cheap handle to an immutable, process-wide descriptor; two
// handles are equal exactly when they describe the same type.
//
// C++ forms of the value kinds:
//   Int     long long (the platform-word integer, distinct from int64_t = long)
//   Int8..Int64    int8_t, int16_t, int32_t, int64_t
//   Uint    unsigned long long;  Uint8..Uint64  uint8_t .. uint64_t
//   Float32 float;  Float64 double;  String std::string;  Bool bool
//   Time    zelk::TimePoint;  Decimal zelk::Decimal;  Uuid zelk::Uuid
//   Reference  std::optional<T> or std::shared_ptr<T> (may be empty)
//   List    std::vector<T>;  Array std::array<T, N>;  Map std::map / unordered_map
//   Record  a type described with ZELK_RECORD
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/values.h"

namespace zelk {

// What kind of C++ type a TypeInfo describes: one of the 17 column value
// types (the platform-word integers apart from the fixed-width ones), or a
// record, reference, list, map or array. Two other enums classify values
// differently and stay apart from this one: sql::ValueType says what a
// server's value was decoded into (one signed and one unsigned integer, NULL,
// bytes), sql::Dest::Type what C++ object a scan writes (by width, so long
// and long long are one; also "any value" and "skip").
enum class Kind : std::uint8_t {
  Invalid,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bool,
  Time,
  Decimal,
  Uuid,
  Record,
  Reference,
  List,
  Map,
  Array,
  Other,
};

// Lower-case name of a kind: "int", "int8", ..., "string", "bool", "time",
// "decimal", "uuid", "struct", "ptr", "slice", "map", "array", "other".
std::string_view KindName(Kind k);

// True for the 17 kinds of values that can be columns.
constexpr bool IsValueKind(Kind k) {
  return k >= Kind::Int && k <= Kind::Uuid;
}

class TypeInfo;
class FieldInfo;

namespace detail {

struct TypeDescriptor;
struct RecordLayout;

// Operations on a value of the described type, given its address. Only those
// that make sense for the kind are set.
struct ValueOps {
  void (*construct)(void* where) = nullptr;  // value-initialise in place
  void (*destroy)(void* what) = nullptr;
  // Reference kinds.
  bool (*isNull)(const void* ref) = nullptr;
  void* (*target)(void* ref) = nullptr;   // null when empty
  void* (*emplace)(void* ref) = nullptr;  // make non-empty (zero value), return target
  void (*reset)(void* ref) = nullptr;
  // List and array kinds.
  std::size_t (*size)(const void* list) = nullptr;
  void* (*at)(void* list, std::size_t i) = nullptr;
  void* (*append)(void* list) = nullptr;  // appends a zero element, returns it
  void (*removeLast)(void* list) = nullptr;
  void (*clear)(void* list) = nullptr;
  void (*reserve)(void* list, std::size_t n) = nullptr;
};

struct TypeDescriptor {
  Kind kind = Kind::Invalid;
  std::string_view name;    // unqualified; empty for unnamed composites
  std::string_view nspath;  // C++ namespace, "a::b"; empty for global and built-ins
  std::size_t size = 0;
  const TypeDescriptor* (*elem)() = nullptr;  // reference target / list element
  const RecordLayout* (*layout)() = nullptr;  // records only
  ValueOps ops;
};

// One entry of a ZELK_RECORD list, usable in constant expressions so that the
// list can be checked at compile time.
struct FieldSpec {
  std::string_view name;  // empty for an embedded record
  std::string_view tag;
  bool embedded = false;
  const TypeDescriptor* (*type)() = nullptr;
  void* (*address)(void* record) = nullptr;
};

struct FieldDescriptor {
  std::string name;
  std::string tag;
  const TypeDescriptor* (*type)() = nullptr;
  std::size_t offset = 0;
  int index = 0;
  bool embedded = false;
  bool exported = true;
};

struct RecordLayout {
  std::vector<FieldDescriptor> fields;
};

}  // namespace detail

// A handle to a type's description. Default-constructed, it describes no type
// (IsValid() is false).
// Threads: a handle to an immutable descriptor: shared. Lifetime: the process's.
class TypeInfo {
 public:
  constexpr TypeInfo() = default;
  explicit constexpr TypeInfo(const detail::TypeDescriptor* d) : d_(d) {}

  bool IsValid() const { return d_ != nullptr; }
  zelk::Kind Kind() const { return d_ ? d_->kind : Kind::Invalid; }
  std::string_view Name() const { return d_ ? d_->name : std::string_view{}; }
  std::string_view PkgPath() const { return d_ ? d_->nspath : std::string_view{}; }
  std::size_t Size() const { return d_ ? d_->size : 0; }
  // Target of a reference, element of a list or array; invalid otherwise.
  TypeInfo Elem() const;
  // Record types: number of listed fields (embedded records count as one).
  std::size_t NumField() const;
  FieldInfo Field(std::size_t i) const;
  // Readable name: "demo::Employees", "*demo::Employees", "[]int".
  std::string String() const;

  const detail::ValueOps& Ops() const { return d_->ops; }
  const detail::TypeDescriptor* Descriptor() const { return d_; }

  friend bool operator==(TypeInfo a, TypeInfo b) { return a.d_ == b.d_; }

 private:
  const detail::TypeDescriptor* d_ = nullptr;
};

// One field of a record type. A field reached through embedded records keeps
// its own name, type and tag, and the offset and index path from the outer
// record, so Address() finds it in an object of the outer record type.
// Threads: a handle to an immutable descriptor: shared. Lifetime: the process's.
class FieldInfo {
 public:
  FieldInfo() = default;
  FieldInfo(const detail::FieldDescriptor* d, std::size_t offset, std::vector<int> index)
      : d_(d), offset_(offset), index_(std::move(index)) {}

  const std::string& Name() const { return d_->name; }
  TypeInfo Type() const { return TypeInfo(d_->type()); }
  // The field's tag text as written in ZELK_RECORD.
  const std::string& Tag() const { return d_->tag; }
  // The value under `key` in the tag text. The tag text is the `db` value
  // itself, so Lookup("db") returns the whole text and any other key nothing.
  std::string_view Lookup(std::string_view key) const;
  bool Anonymous() const { return d_->embedded; }
  bool IsExported() const { return d_->exported; }
  std::size_t Offset() const { return offset_; }
  const std::vector<int>& Index() const { return index_; }

  // The field inside `record`, an object of the record type that this field
  // was taken from (the outer record for fields reached through embedding).
  void* Address(void* record) const { return static_cast<char*>(record) + offset_; }
  const void* Address(const void* record) const {
    return static_cast<const char*>(record) + offset_;
  }

  // This field seen from a record that embeds its owner through `via`.
  FieldInfo Through(const FieldInfo& via) const;

  const detail::FieldDescriptor* Descriptor() const { return d_; }

 private:
  const detail::FieldDescriptor* d_ = nullptr;
  std::size_t offset_ = 0;
  std::vector<int> index_;
};

// ---------------------------------------------------------------------------
// Describing types.

template <class T>
TypeInfo TypeOf();

template <class T>
TypeInfo TypeOf(const T&) {
  return TypeOf<T>();
}

namespace detail {

std::string_view unqualifiedName(std::string_view qualified);
std::string_view namespacePath(std::string_view qualified);

template <class T>
constexpr std::string_view prettyTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(zelk_record_layout(static_cast<T*>(nullptr)))>>
    : std::true_type {};

template <class T>
struct RefTraits {
  static constexpr bool value = false;
};
template <class T>
struct RefTraits<std::optional<T>> {
  static constexpr bool value = true;
  using Target = T;
  static bool isNull(const void* r) {
    return !static_cast<const std::optional<T>*>(r)->has_value();
  }
  static void* target(void* r) {
    auto* o = static_cast<std::optional<T>*>(r);
    return o->has_value() ? &**o : nullptr;
  }
  static void* emplace(void* r) { return &static_cast<std::optional<T>*>(r)->emplace(); }
  static void reset(void* r) { static_cast<std::optional<T>*>(r)->reset(); }
};
template <class T>
struct RefTraits<std::shared_ptr<T>> {
  static constexpr bool value = true;
  using Target = T;
  static bool isNull(const void* r) { return !*static_cast<const std::shared_ptr<T>*>(r); }
  static void* target(void* r) { return static_cast<std::shared_ptr<T>*>(r)->get(); }
  static void* emplace(void* r) {
    auto* p = static_cast<std::shared_ptr<T>*>(r);
    if (!*p) *p = std::make_shared<T>();
    return p->get();
  }
  static void reset(void* r) { static_cast<std::shared_ptr<T>*>(r)->reset(); }
};

template <class T>
struct ListTraits {
  static constexpr bool value = false;
};
template <class T, class A>
struct ListTraits<std::vector<T, A>> {
  static constexpr bool value = true;
  using Elem = T;
  using L = std::vector<T, A>;
  static std::size_t size(const void* l) { return static_cast<const L*>(l)->size(); }
  static void* at(void* l, std::size_t i) { return &(*static_cast<L*>(l))[i]; }
  static void* append(void* l) { return &static_cast<L*>(l)->emplace_back(); }
  static void removeLast(void* l) { static_cast<L*>(l)->pop_back(); }
  static void clear(void* l) { static_cast<L*>(l)->clear(); }
  static void reserve(void* l, std::size_t n) { static_cast<L*>(l)->reserve(n); }
};
template <class T>
struct ListTraits<std::vector<bool, T>> {
  static constexpr bool value = false;
};

template <class T>
struct ArrayTraits {
  static constexpr bool value = false;
};
template <class T, std::size_t N>
struct ArrayTraits<std::array<T, N>> {
  static constexpr bool value = true;
  using Elem = T;
  static std::size_t size(const void*) { return N; }
  static void* at(void* l, std::size_t i) { return &(*static_cast<std::array<T, N>*>(l))[i]; }
};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
constexpr zelk::Kind kindOf() {
  if constexpr (std::is_same_v<T, long long>)
    return Kind::Int;
  else if constexpr (std::is_same_v<T, signed char>)
    return Kind::Int8;
  else if constexpr (std::is_same_v<T, short>)
    return Kind::Int16;
  else if constexpr (std::is_same_v<T, int>)
    return Kind::Int32;
  else if constexpr (std::is_same_v<T, long>)
    return Kind::Int64;
  else if constexpr (std::is_same_v<T, unsigned long long>)
    return Kind::Uint;
  else if constexpr (std::is_same_v<T, unsigned char>)
    return Kind::Uint8;
  else if constexpr (std::is_same_v<T, unsigned short>)
    return Kind::Uint16;
  else if constexpr (std::is_same_v<T, unsigned int>)
    return Kind::Uint32;
  else if constexpr (std::is_same_v<T, unsigned long>)
    return Kind::Uint64;
  else if constexpr (std::is_same_v<T, float>)
    return Kind::Float32;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::Float64;
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::String;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<T, TimePoint>)
    return Kind::Time;
  else if constexpr (std::is_same_v<T, zelk::Decimal>)
    return Kind::Decimal;
  else if constexpr (std::is_same_v<T, zelk::Uuid>)
    return Kind::Uuid;
  else if constexpr (RefTraits<T>::value)
    return Kind::Reference;
  else if constexpr (ListTraits<T>::value)
    return Kind::List;
  else if constexpr (ArrayTraits<T>::value)
    return Kind::Array;
  else if constexpr (IsMap<T>::value)
    return Kind::Map;
  else if constexpr (IsRecord<T>::value)
    return Kind::Record;
  else
    return Kind::Other;
}

template <class T>
std::string_view nameOf() {
  constexpr zelk::Kind k = kindOf<T>();
  if constexpr (k == Kind::Record || k == Kind::Other) {
    return unqualifiedName(prettyTypeName<T>());
  } else if constexpr (k == Kind::Reference || k == Kind::List || k == Kind::Array ||
                       k == Kind::Map) {
    return {};
  } else {
    return KindName(k);
  }
}

template <class T>
const TypeDescriptor* describe();

template <class T>
const RecordLayout* layoutOf() {
  return &zelk_record_layout(static_cast<T*>(nullptr));
}

template <class T>
const TypeDescriptor* describe() {
  static const TypeDescriptor d = [] {
    TypeDescriptor t;
    t.kind = kindOf<T>();
    t.name = nameOf<T>();
    if constexpr (kindOf<T>() == Kind::Record || kindOf<T>() == Kind::Other)
      t.nspath = namespacePath(prettyTypeName<T>());
    t.size = sizeof(T);
    if constexpr (std::is_default_constructible_v<T>)
      t.ops.construct = [](void* p) { new (p) T{}; };
    t.ops.destroy = [](void* p) { static_cast<T*>(p)->~T(); };
    if constexpr (RefTraits<T>::value) {
      using R = RefTraits<T>;
      t.elem = &describe<typename R::Target>;
      t.ops.isNull = &R::isNull;
      t.ops.target = &R::target;
      t.ops.emplace = &R::emplace;
      t.ops.reset = &R::reset;
    } else if constexpr (ListTraits<T>::value) {
      using L = ListTraits<T>;
      t.elem = &describe<typename L::Elem>;
      t.ops.size = &L::size;
      t.ops.at = &L::at;
      t.ops.append = &L::append;
      t.ops.removeLast = &L::removeLast;
      t.ops.clear = &L::clear;
      t.ops.reserve = &L::reserve;
    } else if constexpr (ArrayTraits<T>::value) {
      using A = ArrayTraits<T>;
      t.elem = &describe<typename A::Elem>;
      t.ops.size = &A::size;
      t.ops.at = &A::at;
    } else if constexpr (IsRecord<T>::value) {
      t.layout = &layoutOf<T>;
    }
    return t;
  }();
  return &d;
}

// --- ZELK_RECORD support ---------------------------------------------------

template <class Self, auto Member>
void* memberAddress(void* record) {
  return &(static_cast<Self*>(record)->*Member);
}

template <class Self, class Base>
void* baseAddress(void* record) {
  return static_cast<Base*>(static_cast<Self*>(record));
}

template <class Self, auto Member>
constexpr FieldSpec field(std::string_view name, std::string_view tag = {}) {
  using M = std::remove_cvref_t<decltype(std::declval<Self&>().*Member)>;
  return FieldSpec{name, tag, false, &describe<M>, &memberAddress<Self, Member>};
}

template <class Self, class Base>
constexpr FieldSpec embed() {
  static_assert(std::is_base_of_v<Base, Self>,
                "ZELK_EMBED names a record that is not a public base of this record");
  static_assert(IsRecord<Base>::value, "ZELK_EMBED names a type without ZELK_RECORD");
  return FieldSpec{{}, {}, true, &describe<Base>, &baseAddress<Self, Base>};
}

// Aggregate-initialisation probe: counts the elements (bases, then members)
// that brace initialisation of T accepts.
struct AnyInit {
  template <class U>
  operator U&() const&&;
};

template <class T, std::size_t... I>
constexpr bool initializableWith(std::index_sequence<I...>) {
  return requires {
    T{(void(I), AnyInit{})...};
  };
}

template <class T, std::size_t N = 0>
constexpr std::size_t aggregateElementCount() {
  if constexpr (N > 128) {
    return N;
  } else if constexpr (!initializableWith<T>(std::make_index_sequence<N + 1>{})) {
    return N;
  } else {
    return aggregateElementCount<T, N + 1>();
  }
}

// For aggregates the listed entries must be exactly the bases and members.
template <class T>
constexpr bool listsEveryElement(std::size_t listed) {
  if constexpr (std::is_aggregate_v<T>) {
    return aggregateElementCount<T>() == listed;
  } else {
    return true;
  }
}

template <std::size_t N>
constexpr bool namesDistinct(const FieldSpec (&specs)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (!specs[i].embedded && !specs[j].embedded && specs[i].name == specs[j].name) return false;
  return true;
}

template <std::size_t N>
constexpr bool embedsDistinct(const FieldSpec (&specs)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (specs[i].embedded && specs[j].embedded && specs[i].type == specs[j].type) return false;
  return true;
}

RecordLayout buildLayout(const FieldSpec* specs, std::size_t count, void* sample);

template <class Self, std::size_t N>
RecordLayout makeLayout(const FieldSpec (&specs)[N]) {
  static_assert(std::is_default_constructible_v<Self>, "a record must be default-constructible");
  Self sample{};
  return buildLayout(specs, N, &sample);
}

}  // namespace detail

template <class T>
TypeInfo TypeOf() {
  return TypeInfo(detail::describe<std::remove_cvref_t<T>>());
}

}  // namespace zelk

template <>
struct std::hash<zelk::TypeInfo> {
  std::size_t operator()(zelk::TypeInfo t) const noexcept {
    return std::hash<const void*>{}(t.Descriptor());
  }
};

#define ZELK_FIELD(name, ...) \
  ::zelk::detail::field<ZelkSelf, &ZelkSelf::name>(#name __VA_OPT__(, ) __VA_ARGS__)

#define ZELK_EMBED(base) ::zelk::detail::embed<ZelkSelf, base>()

#define ZELK_RECORD(Type, ...)                                                                 \
  [[maybe_unused]] inline const ::zelk::detail::RecordLayout& zelk_record_layout(Type*) {      \
    using ZelkSelf = Type;                                                                     \
    static constexpr ::zelk::detail::FieldSpec kZelkSpecs[] = {__VA_ARGS__};                   \
    static_assert(::zelk::detail::namesDistinct(kZelkSpecs),                                   \
                  "ZELK_RECORD(" #Type "): a field is listed twice");                          \
    static_assert(::zelk::detail::embedsDistinct(kZelkSpecs),                                  \
                  "ZELK_RECORD(" #Type "): an embedded record is listed twice");               \
    static_assert(::zelk::detail::listsEveryElement<ZelkSelf>(std::size(kZelkSpecs)),          \
                  "ZELK_RECORD(" #Type                                                         \
                  "): list every field and every embedded record (public base) exactly once"); \
    static const ::zelk::detail::RecordLayout layout =                                         \
        ::zelk::detail::makeLayout<ZelkSelf>(kZelkSpecs);                                      \
    return layout;                                                                             \
  }
