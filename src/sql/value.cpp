// Value formatting and the conversions of Dest::Assign.
#include "zelk/sql/value.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "zelk/sql/record_args.h"
#include "zelk/sql/scan.h"

namespace zelk::sql {

std::string_view ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::Null:
      return "null";
    case ValueType::Int:
      return "int64";
    case ValueType::Uint:
      return "uint64";
    case ValueType::Double:
      return "float64";
    case ValueType::Bool:
      return "bool";
    case ValueType::Text:
      return "string";
    case ValueType::Bytes:
      return "bytes";
    case ValueType::Time:
      return "time";
    case ValueType::Decimal:
      return "decimal";
    case ValueType::Uuid:
      return "uuid";
  }
  return "unknown";
}

std::string_view Value::View() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Bytes>(&v_)) return b->data;
  if (auto* d = std::get_if<zelk::Decimal>(&v_)) return d->text;
  return {};
}

namespace {

template <class T>
void appendNumber(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    appendNumber(out, v);
  }
}

}  // namespace

std::string Value::ToString() const {
  std::string out;
  switch (Type()) {
    case ValueType::Null:
      return "<nil>";
    case ValueType::Int:
      appendNumber(out, Int());
      break;
    case ValueType::Uint:
      appendNumber(out, Uint());
      break;
    case ValueType::Double:
      appendDouble(out, Double());
      break;
    case ValueType::Bool:
      out = Bool() ? "true" : "false";
      break;
    case ValueType::Text:
      out = Text();
      break;
    case ValueType::Bytes:
      out = ByteString().data;
      break;
    case ValueType::Time:
      out = FormatRfc3339(Time());
      break;
    case ValueType::Decimal:
      out = Decimal().text;
      break;
    case ValueType::Uuid:
      out = Uuid().ToString();
      break;
  }
  return out;
}

void Value::SetText(std::string_view s) {
  if (auto* p = std::get_if<std::string>(&v_)) {
    p->assign(s.data(), s.size());
  } else {
    v_.emplace<std::string>(s);
  }
}

void Value::SetBytes(std::string_view s) {
  if (auto* p = std::get_if<Bytes>(&v_)) {
    p->data.assign(s.data(), s.size());
  } else {
    v_.emplace<Bytes>(Bytes{std::string(s)});
  }
}

void Value::SetDecimal(std::string_view s) {
  if (auto* p = std::get_if<zelk::Decimal>(&v_)) {
    p->text.assign(s.data(), s.size());
  } else {
    v_.emplace<zelk::Decimal>(zelk::Decimal{std::string(s)});
  }
}

// ---------------------------------------------------------------------------
// RecordArgs

Value RecordArgs::ValueAt(std::size_t i) const {
  const void* p = valueAt(i);
  if (p == nullptr) return Value();
  switch (fields[i].kind) {
    case Kind::Int:
      return Value(*static_cast<const long long*>(p));
    case Kind::Int8:
      return Value(int(*static_cast<const std::int8_t*>(p)));
    case Kind::Int16:
      return Value(*static_cast<const std::int16_t*>(p));
    case Kind::Int32:
      return Value(*static_cast<const std::int32_t*>(p));
    case Kind::Int64:
      return Value(*static_cast<const std::int64_t*>(p));
    case Kind::Uint:
      return Value(*static_cast<const unsigned long long*>(p));
    case Kind::Uint8:
      return Value(unsigned(*static_cast<const std::uint8_t*>(p)));
    case Kind::Uint16:
      return Value(*static_cast<const std::uint16_t*>(p));
    case Kind::Uint32:
      return Value(*static_cast<const std::uint32_t*>(p));
    case Kind::Uint64:
      return Value(*static_cast<const std::uint64_t*>(p));
    case Kind::Float32:
      return Value(*static_cast<const float*>(p));
    case Kind::Float64:
      return Value(*static_cast<const double*>(p));
    case Kind::String:
      return Value(*static_cast<const std::string*>(p));
    case Kind::Bool:
      return Value(*static_cast<const bool*>(p));
    case Kind::Time:
      return Value(*static_cast<const TimePoint*>(p));
    default:
      return other(fields[i], p);
  }
}

// ---------------------------------------------------------------------------
// Dest

Dest Dest::OfKind(Kind kind, void* field) {
  switch (kind) {
    case Kind::Int:
      return Dest(static_cast<long long*>(field));
    case Kind::Int8:
      return Dest(static_cast<std::int8_t*>(field));
    case Kind::Int16:
      return Dest(static_cast<std::int16_t*>(field));
    case Kind::Int32:
      return Dest(static_cast<std::int32_t*>(field));
    case Kind::Int64:
      return Dest(static_cast<std::int64_t*>(field));
    case Kind::Uint:
      return Dest(static_cast<unsigned long long*>(field));
    case Kind::Uint8:
      return Dest(static_cast<std::uint8_t*>(field));
    case Kind::Uint16:
      return Dest(static_cast<std::uint16_t*>(field));
    case Kind::Uint32:
      return Dest(static_cast<std::uint32_t*>(field));
    case Kind::Uint64:
      return Dest(static_cast<std::uint64_t*>(field));
    case Kind::Float32:
      return Dest(static_cast<float*>(field));
    case Kind::Float64:
      return Dest(static_cast<double*>(field));
    case Kind::String:
      return Dest(static_cast<std::string*>(field));
    case Kind::Bool:
      return Dest(static_cast<bool*>(field));
    case Kind::Time:
      return Dest(static_cast<TimePoint*>(field));
    case Kind::Decimal:
      return Dest(static_cast<zelk::Decimal*>(field));
    case Kind::Uuid:
      return Dest(static_cast<zelk::Uuid*>(field));
    default:
      return Dest();
  }
}

ColumnTarget ColumnTarget::Of(Kind kind, std::size_t offset,
                              const zelk::detail::ValueOps* nullable) {
  ColumnTarget t;
  t.type = Dest::OfKind(kind, nullptr).type();
  if (t.type == Dest::Type::Discard) return t;
  t.kind = kind;
  t.offset = offset;
  t.nullable = nullable;
  return t;
}

std::uint64_t ColumnTargets::nextId() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string_view Dest::TypeName() const {
  switch (type_) {
    case Type::Discard:
      return "discard";
    case Type::Value:
      return "any";
    case Type::Bool:
      return "bool";
    case Type::Int8:
      return "int8";
    case Type::Int16:
      return "int16";
    case Type::Int32:
      return "int32";
    case Type::Int64:
      return "int64";
    case Type::Uint8:
      return "uint8";
    case Type::Uint16:
      return "uint16";
    case Type::Uint32:
      return "uint32";
    case Type::Uint64:
      return "uint64";
    case Type::Float32:
      return "float32";
    case Type::Float64:
      return "float64";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "bytes";
    case Type::Time:
      return "time";
    case Type::Decimal:
      return "decimal";
    case Type::Uuid:
      return "uuid";
  }
  return "unknown";
}

namespace {

Error convertError(const Value& v, std::string_view to, std::string_view why) {
  std::string text =
      v.Type() == ValueType::Text || v.Type() == ValueType::Bytes || v.Type() == ValueType::Decimal
          ? std::string(v.View())
          : v.ToString();
  if (text.size() > 64) text = text.substr(0, 61) + "...";
  std::string msg = "converting ";
  msg += ValueTypeName(v.Type());
  msg += " \"";
  msg += text;
  msg += "\" to ";
  msg += to;
  msg += ": ";
  msg += why;
  return Error(std::move(msg));
}

bool isTextual(const Value& v) {
  return v.Type() == ValueType::Text || v.Type() == ValueType::Bytes ||
         v.Type() == ValueType::Decimal;
}

// Reads any integer source into a 128-bit-wide pair: value and sign.
struct Wide {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

Error readInteger(const Value& v, std::string_view to, Wide& out) {
  switch (v.Type()) {
    case ValueType::Int: {
      auto i = v.Int();
      out.negative = i < 0;
      out.magnitude = i < 0 ? std::uint64_t(0) - std::uint64_t(i) : std::uint64_t(i);
      return {};
    }
    case ValueType::Uint:
      out.magnitude = v.Uint();
      return {};
    case ValueType::Bool:
      out.magnitude = v.Bool() ? 1 : 0;
      return {};
    case ValueType::Double: {
      double d = v.Double();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 1.8446744073709552e19)
        return convertError(v, to, "invalid syntax");
      out.negative = d < 0;
      out.magnitude = std::uint64_t(std::fabs(d));
      return {};
    }
    default:
      break;
  }
  if (!isTextual(v)) return convertError(v, to, "unsupported conversion");
  std::string_view s = v.View();
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out.magnitude);
  if (ec == std::errc::result_out_of_range) return convertError(v, to, "value out of range");
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return convertError(v, to, "invalid syntax");
  if (out.magnitude == 0) out.negative = false;
  return {};
}

template <class T>
Error assignInteger(const Value& v, std::string_view to, void* dest) {
  Wide w;
  if (auto e = readInteger(v, to, w)) return e;
  using Limits = std::numeric_limits<T>;
  if (w.negative) {
    if constexpr (!Limits::is_signed) {
      return convertError(v, to, "value out of range");
    } else {
      if (w.magnitude > std::uint64_t(Limits::max()) + 1)
        return convertError(v, to, "value out of range");
      *static_cast<T*>(dest) = T(std::int64_t(0 - w.magnitude));
      return {};
    }
  }
  if (w.magnitude > std::uint64_t(Limits::max())) return convertError(v, to, "value out of range");
  *static_cast<T*>(dest) = T(w.magnitude);
  return {};
}

Error readDouble(const Value& v, std::string_view to, double& out) {
  switch (v.Type()) {
    case ValueType::Double:
      out = v.Double();
      return {};
    case ValueType::Int:
      out = double(v.Int());
      return {};
    case ValueType::Uint:
      out = double(v.Uint());
      return {};
    case ValueType::Bool:
      out = v.Bool() ? 1 : 0;
      return {};
    default:
      break;
  }
  if (!isTextual(v)) return convertError(v, to, "unsupported conversion");
  std::string_view s = v.View();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) return convertError(v, to, "value out of range");
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    return convertError(v, to, "invalid syntax");
  return {};
}

Error assignBool(const Value& v, bool* dest) {
  switch (v.Type()) {
    case ValueType::Bool:
      *dest = v.Bool();
      return {};
    case ValueType::Int:
      if (v.Int() == 0 || v.Int() == 1) {
        *dest = v.Int() == 1;
        return {};
      }
      break;
    case ValueType::Uint:
      if (v.Uint() <= 1) {
        *dest = v.Uint() == 1;
        return {};
      }
      break;
    case ValueType::Text:
    case ValueType::Bytes: {
      auto s = v.View();
      if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        *dest = true;
        return {};
      }
      if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        *dest = false;
        return {};
      }
      // MySQL BIT(1) arrives as one byte.
      if (v.Type() == ValueType::Bytes && s.size() == 1 && (s[0] == 0 || s[0] == 1)) {
        *dest = s[0] == 1;
        return {};
      }
      break;
    }
    default:
      break;
  }
  return convertError(v, "bool", "invalid syntax");
}

Error assignTime(const Value& v, TimePoint* dest) {
  if (v.Type() == ValueType::Time) {
    *dest = v.Time();
    return {};
  }
  if (v.Type() == ValueType::Text || v.Type() == ValueType::Bytes) {
    auto s = v.View();
    if (s.starts_with("0000-00-00")) {
      *dest = TimePoint{};
      return {};
    }
    if (auto t = ParseTimeText(s)) {
      *dest = *t;
      return {};
    }
    return convertError(v, "time", "invalid syntax");
  }
  return convertError(v, "time", "unsupported conversion");
}

Error assignDecimal(const Value& v, zelk::Decimal* dest) {
  switch (v.Type()) {
    case ValueType::Decimal:
      dest->text = v.Decimal().text;
      return {};
    case ValueType::Int:
    case ValueType::Uint:
    case ValueType::Double:
      dest->text = v.ToString();
      return {};
    case ValueType::Text:
    case ValueType::Bytes: {
      double ignored;
      if (auto e = readDouble(v, "decimal", ignored)) return e;
      dest->text = std::string(v.View());
      return {};
    }
    default:
      return convertError(v, "decimal", "unsupported conversion");
  }
}

Error assignUuid(const Value& v, zelk::Uuid* dest) {
  switch (v.Type()) {
    case ValueType::Uuid:
      *dest = v.Uuid();
      return {};
    case ValueType::Bytes:
      if (v.View().size() == 16) {
        std::copy(v.View().begin(), v.View().end(), dest->bytes.begin());
        return {};
      }
      [[fallthrough]];
    case ValueType::Text:
      if (auto u = zelk::Uuid::Parse(v.View())) {
        *dest = *u;
        return {};
      }
      return convertError(v, "uuid", "invalid syntax");
    default:
      return convertError(v, "uuid", "unsupported conversion");
  }
}

}  // namespace

Error Dest::Assign(const Value& v) const {
  if (type_ == Type::Discard) return {};
  if (type_ == Type::Value && !nullable_) {
    *static_cast<Value*>(ptr_) = v;
    return {};
  }
  void* p = ptr_;
  if (nullable_) {
    if (v.IsNull()) {
      reset_(nullable_);
      return {};
    }
    p = emplace_(nullable_);
  } else if (v.IsNull()) {
    std::string msg = "converting NULL to ";
    msg += TypeName();
    msg += " is unsupported";
    return Error(std::move(msg));
  }
  switch (type_) {
    case Type::Discard:
      return {};
    case Type::Value:
      *static_cast<Value*>(p) = v;
      return {};
    case Type::Bool:
      return assignBool(v, static_cast<bool*>(p));
    case Type::Int8:
      return assignInteger<std::int8_t>(v, "int8", p);
    case Type::Int16:
      return assignInteger<std::int16_t>(v, "int16", p);
    case Type::Int32:
      return assignInteger<std::int32_t>(v, "int32", p);
    case Type::Int64:
      return assignInteger<std::int64_t>(v, "int64", p);
    case Type::Uint8:
      return assignInteger<std::uint8_t>(v, "uint8", p);
    case Type::Uint16:
      return assignInteger<std::uint16_t>(v, "uint16", p);
    case Type::Uint32:
      return assignInteger<std::uint32_t>(v, "uint32", p);
    case Type::Uint64:
      return assignInteger<std::uint64_t>(v, "uint64", p);
    case Type::Float32: {
      double d;
      if (auto e = readDouble(v, "float32", d)) return e;
      if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
        return convertError(v, "float32", "value out of range");
      *static_cast<float*>(p) = float(d);
      return {};
    }
    case Type::Float64:
      return readDouble(v, "float64", *static_cast<double*>(p));
    case Type::String: {
      auto* s = static_cast<std::string*>(p);
      if (isTextual(v)) {
        s->assign(v.View());
      } else {
        *s = v.ToString();
      }
      return {};
    }
    case Type::Bytes: {
      auto* b = static_cast<Bytes*>(p);
      if (isTextual(v)) {
        b->data.assign(v.View());
      } else {
        b->data = v.ToString();
      }
      return {};
    }
    case Type::Time:
      return assignTime(v, static_cast<TimePoint*>(p));
    case Type::Decimal:
      return assignDecimal(v, static_cast<zelk::Decimal*>(p));
    case Type::Uuid:
      return assignUuid(v, static_cast<zelk::Uuid*>(p));
  }
  return {};
}

}  // namespace zelk::sql
