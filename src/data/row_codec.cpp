#include "data/row_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zelk::detail {

namespace {

bool isSigned(Kind k) {
  return k == Kind::Int || k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 ||
         k == Kind::Int64;
}

bool isUnsigned(Kind k) {
  return k == Kind::Uint || k == Kind::Uint8 || k == Kind::Uint16 || k == Kind::Uint32 ||
         k == Kind::Uint64;
}

// The range of a field of kind `k`: what a record can hold, whatever wider
// column type a server gives it.
struct SignedRange {
  std::int64_t min, max;
};
SignedRange signedRange(Kind k) {
  switch (k) {
    case Kind::Int8:
      return {INT8_MIN, INT8_MAX};
    case Kind::Int16:
      return {INT16_MIN, INT16_MAX};
    case Kind::Int32:
      return {INT32_MIN, INT32_MAX};
    default:
      return {INT64_MIN, INT64_MAX};
  }
}
std::uint64_t unsignedMax(Kind k) {
  switch (k) {
    case Kind::Uint8:
      return UINT8_MAX;
    case Kind::Uint16:
      return UINT16_MAX;
    case Kind::Uint32:
      return UINT32_MAX;
    default:
      return UINT64_MAX;
  }
}

Error notOfKind(const sql::Value& v, Kind kind) {
  return Error("value " + v.ToString() + " (" + std::string(sql::ValueTypeName(v.Type())) +
               ") does not fit a column of kind " + std::string(KindName(kind)));
}

template <class T>
bool parseWhole(std::string_view text, T& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// An integer of type T (int64_t or uint64_t) from what a server gave for
// an integer column: its own integers, a boolean, or the digits of a text
// or decimal. False when the value is not such an integer or out of T's
// range.
template <class T>
bool integerOf(const sql::Value& v, T& out) {
  switch (v.Type()) {
    case sql::ValueType::Int:
      if (std::is_unsigned_v<T> && v.Int() < 0) return false;
      out = T(v.Int());
      return true;
    case sql::ValueType::Uint:
      if (v.Uint() > std::uint64_t(std::numeric_limits<T>::max())) return false;
      out = T(v.Uint());
      return true;
    case sql::ValueType::Bool:
      out = v.Bool() ? 1 : 0;
      return true;
    case sql::ValueType::Text:
      return parseWhole(std::string_view(v.Text()), out);
    case sql::ValueType::Decimal:
      return parseWhole(std::string_view(v.Decimal().text), out);
    default:
      return false;
  }
}

bool doubleOf(const sql::Value& v, double& out) {
  switch (v.Type()) {
    case sql::ValueType::Double:
      out = v.Double();
      return true;
    case sql::ValueType::Int:
      out = double(v.Int());
      return true;
    case sql::ValueType::Uint:
      out = double(v.Uint());
      return true;
    case sql::ValueType::Text:
    case sql::ValueType::Decimal: {
      std::string text = v.Type() == sql::ValueType::Text ? v.Text() : v.Decimal().text;
      char* end = nullptr;
      out = std::strtod(text.c_str(), &end);
      return !text.empty() && end == text.c_str() + text.size();
    }
    default:
      return false;
  }
}

bool boolOf(const sql::Value& v, bool& out) {
  switch (v.Type()) {
    case sql::ValueType::Bool:
      out = v.Bool();
      return true;
    case sql::ValueType::Int:
    case sql::ValueType::Uint: {
      std::uint64_t n = v.Type() == sql::ValueType::Int ? std::uint64_t(v.Int()) : v.Uint();
      if (n > 1) return false;
      out = n == 1;
      return true;
    }
    case sql::ValueType::Text: {
      const std::string& t = v.Text();
      if (t == "1" || t == "t" || t == "true") return out = true, true;
      if (t == "0" || t == "f" || t == "false") return out = false, true;
      return false;
    }
    default:
      return false;
  }
}

void appendText(std::string& out, ValueTag tag, std::string_view text) {
  out += char(tag);
  appendU32(out, std::uint32_t(text.size()));
  out.append(text);
}

void appendFixed(std::string& out, ValueTag tag, std::uint64_t bits) {
  out += char(tag);
  appendU64(out, bits);
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void appendU32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void appendU64(std::string& out, std::uint64_t v) {
  appendU32(out, std::uint32_t(v >> 32));
  appendU32(out, std::uint32_t(v));
}

std::uint32_t readU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

std::uint64_t readU64(const char* p) {
  return (std::uint64_t(readU32(p)) << 32) | readU32(p + 4);
}

ValueTag tagOfKind(Kind kind) {
  if (isSigned(kind)) return ValueTag::Int;
  if (isUnsigned(kind)) return ValueTag::Uint;
  switch (kind) {
    case Kind::Float32:
    case Kind::Float64:
      return ValueTag::Float;
    case Kind::Bool:
      return ValueTag::Bool;
    case Kind::String:
      return ValueTag::Text;
    case Kind::Time:
      return ValueTag::Time;
    case Kind::Decimal:
      return ValueTag::Decimal;
    case Kind::Uuid:
      return ValueTag::Uuid;
    default:
      return ValueTag::Null;
  }
}

std::string shortestDecimal(std::string_view text) {
  std::string_view sign, whole = text, fraction;
  if (!whole.empty() && (whole[0] == '-' || whole[0] == '+')) {
    sign = whole.substr(0, 1);
    whole.remove_prefix(1);
  }
  if (auto dot = whole.find('.'); dot != std::string_view::npos) {
    fraction = whole.substr(dot + 1);
    whole = whole.substr(0, dot);
    if (!fraction.empty() && !isDigits(fraction)) return std::string(text);
  }
  if (!isDigits(whole) && !(whole.empty() && !fraction.empty())) return std::string(text);
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (whole.empty()) whole = "0";
  bool zero = whole == "0" && fraction.empty();
  std::string out = (sign == "-" && !zero) ? "-" : "";
  out.append(whole);
  if (!fraction.empty()) {
    out += '.';
    out.append(fraction);
  }
  return out;
}

Error encodeValue(const sql::Value& v, Kind kind, std::string& out) {
  if (v.IsNull()) {
    out += char(ValueTag::Null);
    return Error();
  }
  if (isSigned(kind)) {
    std::int64_t n = 0;
    auto range = signedRange(kind);
    if (!integerOf(v, n) || n < range.min || n > range.max) return notOfKind(v, kind);
    appendFixed(out, ValueTag::Int, std::uint64_t(n));
    return Error();
  }
  if (isUnsigned(kind)) {
    std::uint64_t n = 0;
    if (!integerOf(v, n) || n > unsignedMax(kind)) return notOfKind(v, kind);
    appendFixed(out, ValueTag::Uint, n);
    return Error();
  }
  switch (kind) {
    case Kind::Float32:
    case Kind::Float64: {
      double d = 0;
      if (!doubleOf(v, d)) return notOfKind(v, kind);
      // A 32-bit column's value, read back through a double, is the float
      // nearest to it: the float's own value, whatever digits carried it.
      if (kind == Kind::Float32) d = double(float(d));
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      appendFixed(out, ValueTag::Float, bits);
      return Error();
    }
    case Kind::Bool: {
      bool b = false;
      if (!boolOf(v, b)) return notOfKind(v, kind);
      out += char(ValueTag::Bool);
      out += char(b ? 1 : 0);
      return Error();
    }
    case Kind::String:
      if (v.View().size() > UINT32_MAX) return Error("a text longer than 4 GiB cannot be copied");
      if (v.Type() == sql::ValueType::Text || v.Type() == sql::ValueType::Bytes) {
        appendText(out, ValueTag::Text, v.View());
      } else {
        appendText(out, ValueTag::Text, v.ToString());
      }
      return Error();
    case Kind::Time: {
      TimePoint t;
      if (v.Type() == sql::ValueType::Time) {
        t = v.Time();
      } else if (auto parsed =
                     v.Type() == sql::ValueType::Text ? ParseTimeText(v.Text()) : std::nullopt) {
        t = *parsed;
      } else {
        return notOfKind(v, kind);
      }
      appendFixed(out, ValueTag::Time, std::uint64_t(t.UnixMicros()));
      return Error();
    }
    case Kind::Decimal:
      switch (v.Type()) {
        case sql::ValueType::Decimal:
          appendText(out, ValueTag::Decimal, shortestDecimal(v.Decimal().text));
          return Error();
        case sql::ValueType::Text:
          appendText(out, ValueTag::Decimal, shortestDecimal(v.Text()));
          return Error();
        case sql::ValueType::Int:
        case sql::ValueType::Uint:
          appendText(out, ValueTag::Decimal, v.ToString());
          return Error();
        default:
          return notOfKind(v, kind);
      }
    case Kind::Uuid: {
      std::optional<Uuid> u;
      if (v.Type() == sql::ValueType::Uuid) {
        u = v.Uuid();
      } else if (v.Type() == sql::ValueType::Text) {
        u = Uuid::Parse(v.Text());
      } else if (v.Type() == sql::ValueType::Bytes && v.View().size() == 16) {
        u.emplace();
        std::memcpy(u->bytes.data(), v.View().data(), 16);
      }
      if (!u) return notOfKind(v, kind);
      out += char(ValueTag::Uuid);
      out.append(reinterpret_cast<const char*>(u->bytes.data()), 16);
      return Error();
    }
    default:
      return Error("a column of kind " + std::string(KindName(kind)) + " cannot be copied");
  }
}

Error decodeValue(std::string_view row, std::size_t& pos, Kind kind, bool nullable, sql::Value& v) {
  auto truncated = [] { return Error("the row ends inside a value"); };
  if (pos >= row.size()) return truncated();
  auto tag = ValueTag(static_cast<unsigned char>(row[pos++]));
  if (tag == ValueTag::Null) {
    if (!nullable) return Error("NULL in a column that holds no NULL");
    v = sql::Value();
    return Error();
  }
  const ValueTag expected = tagOfKind(kind);
  if (tag != expected) {
    return Error("a value tagged " + std::to_string(int(tag)) + " in a column of kind " +
                 std::string(KindName(kind)));
  }
  auto need = [&](std::size_t n) { return row.size() - pos >= n; };
  switch (tag) {
    case ValueTag::Int:
    case ValueTag::Uint:
    case ValueTag::Float:
    case ValueTag::Time: {
      if (!need(8)) return truncated();
      std::uint64_t bits = readU64(row.data() + pos);
      pos += 8;
      if (tag == ValueTag::Int) {
        auto n = std::int64_t(bits);
        auto range = signedRange(kind);
        if (n < range.min || n > range.max) return Error("an integer out of its column's range");
        v = sql::Value(n);
      } else if (tag == ValueTag::Uint) {
        if (bits > unsignedMax(kind)) return Error("an integer out of its column's range");
        v = sql::Value(bits);
      } else if (tag == ValueTag::Float) {
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        v = sql::Value(d);
      } else {
        v = sql::Value(TimePoint::FromUnixMicros(std::int64_t(bits)));
      }
      return Error();
    }
    case ValueTag::Bool:
      if (!need(1)) return truncated();
      if (row[pos] != 0 && row[pos] != 1) return Error("a boolean that is neither 0 nor 1");
      v = sql::Value(row[pos++] == 1);
      return Error();
    case ValueTag::Text:
    case ValueTag::Decimal: {
      if (!need(4)) return truncated();
      std::uint32_t n = readU32(row.data() + pos);
      pos += 4;
      if (!need(n)) return truncated();
      std::string_view text = row.substr(pos, n);
      pos += n;
      if (tag == ValueTag::Text) {
        v = sql::Value(std::string(text));
      } else {
        v = sql::Value(Decimal{std::string(text)});
      }
      return Error();
    }
    case ValueTag::Uuid: {
      if (!need(16)) return truncated();
      Uuid u;
      std::memcpy(u.bytes.data(), row.data() + pos, 16);
      pos += 16;
      v = sql::Value(u);
      return Error();
    }
    default:
      return Error("an unknown value tag " + std::to_string(int(tag)));
  }
}

RowDigest::RowDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

RowDigest::~RowDigest() {
  EVP_MD_CTX_free(ctx_);
}

void RowDigest::Add(std::string_view bytes) {
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string RowDigest::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace zelk::detail
