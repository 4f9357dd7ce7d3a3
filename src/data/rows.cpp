// Query results as records, maps and JSON; records as statement arguments.
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "zelk/dbcontext.h"

namespace zelk {

// ---------------------------------------------------------------------------
// Rows.

Error Rows::scanInto(TypeInfo listType, void* list) {
  if (list == nullptr) return Error("dest must be a non-nil pointer to a slice");
  if (listType.Kind() != Kind::List) return Error("dest must be a pointer to a slice");
  TypeInfo record = listType.Elem();
  auto [columns, err] = cursor_.Columns();
  if (err) return err;
  const detail::ValueOps& ops = listType.Ops();
  if (record.Kind() != Kind::Record) {
    // Reported at the first row, as a row that cannot be read.
    if (cursor_.Next()) return Error("dest must point to struct");
    return cursor_.Err();
  }
  detail::RowBinder binder(*buildFieldMap(record), columns);
  while (cursor_.Next()) {
    void* item = ops.append(list);
    if (Error scanErr = binder.Scan(cursor_, item)) {
      ops.removeLast(list);  // the failing row is not kept; earlier ones are
      return scanErr;
    }
  }
  return cursor_.Err();
}

Result<std::vector<RowMap>> Rows::ToMap() {
  Result<std::vector<RowMap>> out;
  auto [columns, err] = cursor_.Columns();
  if (err) {
    out.err = err;
    return out;
  }
  while (cursor_.Next()) {
    RowMap row;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const sql::Value& v = cursor_.At(i);
      if (v.Type() == sql::ValueType::Bytes) {
        row.insert_or_assign(columns[i], sql::Value(std::string(v.View())));
      } else {
        row.insert_or_assign(columns[i], v);
      }
    }
    out.value.push_back(std::move(row));
  }
  if (Error stepErr = cursor_.Err()) {
    out.value.clear();
    out.err = stepErr;
  }
  return out;
}

namespace {

nlohmann::json jsonOf(const sql::Value& v) {
  switch (v.Type()) {
    case sql::ValueType::Null:
      return nullptr;
    case sql::ValueType::Int:
      return v.Int();
    case sql::ValueType::Uint:
      return v.Uint();
    case sql::ValueType::Double:
      return v.Double();
    case sql::ValueType::Bool:
      return v.Bool();
    case sql::ValueType::Text:
      return v.Text();
    case sql::ValueType::Bytes:
      return std::string(v.View());
    case sql::ValueType::Time:
      return FormatRfc3339(v.Time());
    case sql::ValueType::Decimal:
      return v.Decimal().text;
    case sql::ValueType::Uuid:
      return v.Uuid().ToString();
  }
  return nullptr;
}

// Writes "<", ">", "&" and the line and paragraph separators as \u escapes,
// so the text can be embedded in HTML. Outside strings JSON never holds them.
std::string escapeForHtml(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
          out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string RowsToJSON(const std::vector<RowMap>& rows) {
  if (rows.empty()) return "[]";
  nlohmann::json array = nlohmann::json::array();
  for (const RowMap& row : rows) {
    nlohmann::json object = nlohmann::json::object();  // sorted by key
    for (const auto& [name, value] : row) object[name] = jsonOf(value);
    array.push_back(std::move(object));
  }
  return escapeForHtml(array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::string> Rows::ToJSON() {
  auto [rows, err] = ToMap();
  if (err) return {std::string(), err};
  return {RowsToJSON(rows), Error()};
}

// ---------------------------------------------------------------------------
// Records as arguments.

std::string BackquoteName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

namespace detail {

namespace {

template <class T>
std::string decimalText(T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

namespace {

// The argument at `p` as a Value, and as text when `withText` (messages only:
// inserts and arguments never need it, and times cost most to write out).
ArgValue argValueOf(TypeInfo type, const void* p, bool withText) {
  ArgValue a;
  a.ok = true;
  auto integer = [&](auto v) {
    a.value = sql::Value(v);
    if (withText) a.text = decimalText(v);
  };
  switch (type.Kind()) {
    case Kind::Int:
      integer(*static_cast<const long long*>(p));
      break;
    case Kind::Int8:
      integer(static_cast<int>(*static_cast<const std::int8_t*>(p)));
      break;
    case Kind::Int16:
      integer(*static_cast<const std::int16_t*>(p));
      break;
    case Kind::Int32:
      integer(*static_cast<const std::int32_t*>(p));
      break;
    case Kind::Int64:
      integer(*static_cast<const std::int64_t*>(p));
      break;
    case Kind::Uint:
      integer(*static_cast<const unsigned long long*>(p));
      break;
    case Kind::Uint8:
      integer(static_cast<unsigned>(*static_cast<const std::uint8_t*>(p)));
      break;
    case Kind::Uint16:
      integer(*static_cast<const std::uint16_t*>(p));
      break;
    case Kind::Uint32:
      integer(*static_cast<const std::uint32_t*>(p));
      break;
    case Kind::Uint64:
      integer(*static_cast<const std::uint64_t*>(p));
      break;
    case Kind::Float32:
      a.value = sql::Value(*static_cast<const float*>(p));
      if (withText) a.text = a.value.ToString();
      break;
    case Kind::Float64:
      a.value = sql::Value(*static_cast<const double*>(p));
      if (withText) a.text = a.value.ToString();
      break;
    case Kind::String:
      a.value = sql::Value(*static_cast<const std::string*>(p));
      if (withText) a.text = *static_cast<const std::string*>(p);
      break;
    case Kind::Bool:
      a.value = sql::Value(*static_cast<const bool*>(p));
      if (withText) a.text = *static_cast<const bool*>(p) ? "true" : "false";
      break;
    case Kind::Time:
      a.value = sql::Value(*static_cast<const TimePoint*>(p));
      if (withText) a.text = FormatRfc3339(*static_cast<const TimePoint*>(p));
      break;
    case Kind::Decimal: {
      // A value-initialised Decimal (empty text) is the number zero.
      const Decimal& d = *static_cast<const Decimal*>(p);
      a.value = sql::Value(d.text.empty() ? Decimal{"0"} : d);
      if (withText) a.text = d.text.empty() ? "0" : d.text;
      break;
    }
    case Kind::Uuid:
      a.value = sql::Value(*static_cast<const Uuid*>(p));
      if (withText) a.text = static_cast<const Uuid*>(p)->ToString();
      break;
    default:
      a.ok = false;
  }
  return a;
}

}  // namespace

ArgValue argValue(TypeInfo type, const void* p) {
  return argValueOf(type, p, false);
}

ArgValue argValueAndText(TypeInfo type, const void* p) {
  return argValueOf(type, p, true);
}

std::string recordText(TypeInfo type) {
  std::string out = "{";
  out.append(type.Name());
  out += '}';
  return out;
}

// True when the value of kind `kind` at `p` is its type's zero value.
bool isZeroValue(Kind kind, const void* p) {
  switch (kind) {
    case Kind::Int:
      return *static_cast<const long long*>(p) == 0;
    case Kind::Int8:
      return *static_cast<const std::int8_t*>(p) == 0;
    case Kind::Int16:
      return *static_cast<const std::int16_t*>(p) == 0;
    case Kind::Int32:
      return *static_cast<const std::int32_t*>(p) == 0;
    case Kind::Int64:
      return *static_cast<const std::int64_t*>(p) == 0;
    case Kind::Uint:
      return *static_cast<const unsigned long long*>(p) == 0;
    case Kind::Uint8:
      return *static_cast<const std::uint8_t*>(p) == 0;
    case Kind::Uint16:
      return *static_cast<const std::uint16_t*>(p) == 0;
    case Kind::Uint32:
      return *static_cast<const std::uint32_t*>(p) == 0;
    case Kind::Uint64:
      return *static_cast<const std::uint64_t*>(p) == 0;
    case Kind::Float32:
      return *static_cast<const float*>(p) == 0;
    case Kind::Float64:
      return *static_cast<const double*>(p) == 0;
    case Kind::String:
      return static_cast<const std::string*>(p)->empty();
    case Kind::Bool:
      return !*static_cast<const bool*>(p);
    case Kind::Time:
      return static_cast<const TimePoint*>(p)->IsZero();
    case Kind::Decimal:
      return static_cast<const Decimal*>(p)->text.empty();
    case Kind::Uuid:
      return static_cast<const Uuid*>(p)->IsZero();
    default:
      return true;
  }
}

namespace {

void collectSetValues(TypeInfo type, const void* record,
                      std::vector<std::pair<std::string, sql::Value>>& out) {
  for (std::size_t i = 0; i < type.NumField(); ++i) {
    FieldInfo f = type.Field(i);
    const void* p = f.Address(record);
    TypeInfo t = f.Type();
    if (f.Anonymous()) {
      collectSetValues(t, p, out);
      continue;
    }
    if (t.Kind() == Kind::Reference) {
      // A set reference stands for the value it refers to.
      if (t.Ops().isNull(p) || !IsValueKind(t.Elem().Kind())) continue;
      p = t.Ops().target(const_cast<void*>(p));
      t = t.Elem();
    } else if (!IsValueKind(t.Kind()) || isZeroValue(t.Kind(), p)) {
      // Lists and records are no columns; zero values set nothing.
      continue;
    }
    sql::Value v = argValue(t, p).value;
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const auto& entry) { return entry.first == f.Name(); });
    if (same != out.end()) {
      same->second = std::move(v);
    } else {
      out.emplace_back(f.Name(), std::move(v));
    }
  }
}

}  // namespace

}  // namespace detail

std::vector<std::pair<std::string, sql::Value>> getSetValues(TypeInfo type, const void* record) {
  std::vector<std::pair<std::string, sql::Value>> out;
  if (record != nullptr && type.Kind() == Kind::Record) detail::collectSetValues(type, record, out);
  return out;
}

}  // namespace zelk
