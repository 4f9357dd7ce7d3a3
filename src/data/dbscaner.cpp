#include "zelk/dbscaner.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "zelk/entity_type.h"

namespace zelk {

namespace {

ConcurrentMap<TypeInfo, std::shared_ptr<const FieldMap>>& cachebuildFieldMap() {
  static ConcurrentMap<TypeInfo, std::shared_ptr<const FieldMap>> cache;
  return cache;
}

// Enters the fields of `type` seen from the outer record at `base` offset.
// Fields of the record itself come first, so they hide embedded ones.
void addFields(FieldMap& map, TypeInfo type, std::size_t base) {
  std::vector<FieldInfo> embedded;
  for (std::size_t i = 0; i < type.NumField(); ++i) {
    FieldInfo f = type.Field(i);
    if (f.Anonymous()) {
      embedded.push_back(std::move(f));
      continue;
    }
    map.insert_or_assign(f.Name(), FieldMeta{base + f.Offset(), f.Type()});
  }
  for (const FieldInfo& e : embedded) {
    FieldMap inner;
    addFields(inner, e.Type(), base + e.Offset());
    for (auto& [name, meta] : inner) map.try_emplace(name, meta);
  }
}

std::string scanError(std::size_t index, const std::string& column, const std::string& reason) {
  return "sql: Scan error on column index " + std::to_string(index) + ", name \"" + column +
         "\": " + reason;
}

}  // namespace

std::shared_ptr<const FieldMap> buildFieldMapNoCache(TypeInfo type) {
  auto map = std::make_shared<FieldMap>();
  addFields(*map, type, 0);
  return map;
}

std::shared_ptr<const FieldMap> buildFieldMap(TypeInfo type) {
  if (auto hit = cachebuildFieldMap().Load(type)) return *hit;
  auto map = buildFieldMapNoCache(type);
  cachebuildFieldMap().Store(type, map);
  return map;
}

namespace detail {

RowBinder::RowBinder(const FieldMap& fields, const std::vector<std::string>& columns)
    : columns_(&columns) {
  bindings_.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto it = fields.find(columns[i]);
    if (it == fields.end()) continue;
    Binding& b = bindings_[i];
    TypeInfo t = it->second.Typ;
    if (t.Kind() == Kind::Reference && IsValueKind(t.Elem().Kind())) {
      b.ref = &t.Ops();
      t = t.Elem();
    }
    if (!IsValueKind(t.Kind())) continue;  // lists, records, maps: not columns
    b.offset = it->second.Offset;
    b.kind = t.Kind();
    b.bound = true;
  }
}

namespace {

bool isIntegerKind(Kind k) { return k >= Kind::Int && k <= Kind::Uint64; }

template <class T>
bool storeInteger(std::string_view text, void* field) {
  using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
  Wide v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < Wide(std::numeric_limits<T>::min()) || v > Wide(std::numeric_limits<T>::max())) {
    return false;
  }
  *static_cast<T*>(field) = static_cast<T>(v);
  return true;
}

bool storeIntegerText(Kind kind, std::string_view text, void* field) {
  switch (kind) {
    case Kind::Int: return storeInteger<long long>(text, field);
    case Kind::Int8: return storeInteger<std::int8_t>(text, field);
    case Kind::Int16: return storeInteger<std::int16_t>(text, field);
    case Kind::Int32: return storeInteger<std::int32_t>(text, field);
    case Kind::Int64: return storeInteger<std::int64_t>(text, field);
    case Kind::Uint: return storeInteger<unsigned long long>(text, field);
    case Kind::Uint8: return storeInteger<std::uint8_t>(text, field);
    case Kind::Uint16: return storeInteger<std::uint16_t>(text, field);
    case Kind::Uint32: return storeInteger<std::uint32_t>(text, field);
    case Kind::Uint64: return storeInteger<std::uint64_t>(text, field);
    default: return false;
  }
}

bool storeFloatText(Kind kind, std::string_view text, void* field) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (kind == Kind::Float64) {
    *static_cast<double*>(field) = v;
    return true;
  }
  if (std::fabs(v) > double(std::numeric_limits<float>::max())) return false;
  *static_cast<float*>(field) = float(v);
  return true;
}

}  // namespace

// Works out, on the first row, which columns convert straight from the text
// the server sent: those whose server type is the field's own kind. Every
// other column, and any text that does not parse, goes through sql::Value
// and the access layer's conversions (and their error messages).
void RowBinder::planTextForms(const sql::Rows& rows) {
  planned_ = true;
  std::string_view text;
  bool available = false;
  rows.RawText(0, text, available);
  rawText_ = available;
  if (!rawText_) return;
  auto [types, err] = rows.ColumnTypes();
  if (err || types.size() != bindings_.size()) {
    rawText_ = false;
    return;
  }
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    Binding& b = bindings_[i];
    if (!b.bound) continue;
    sql::ValueType column = types[i].valueType;
    if (isIntegerKind(b.kind) && column == sql::ValueType::Int) b.text = TextForm::Integer;
    else if ((b.kind == Kind::Float32 || b.kind == Kind::Float64) && column == sql::ValueType::Double)
      b.text = TextForm::Float;
    else if (b.kind == Kind::String && column == sql::ValueType::Text) b.text = TextForm::Text;
    else if (b.kind == Kind::Bool && column == sql::ValueType::Bool) b.text = TextForm::Bool;
    else if (b.kind == Kind::Time && column == sql::ValueType::Time) b.text = TextForm::Time;
    else if (b.kind == Kind::Decimal && column == sql::ValueType::Decimal) b.text = TextForm::Decimal;
    else if (b.kind == Kind::Uuid && column == sql::ValueType::Uuid) b.text = TextForm::Uuid;
  }
}

Error RowBinder::assignValue(const sql::Rows& rows, std::size_t i, void* field) const {
  const Binding& b = bindings_[i];
  const sql::Value& v = rows.At(i);
  if (b.ref) {
    if (v.IsNull()) {
      b.ref->reset(field);
      return Error();
    }
    field = b.ref->emplace(field);
  }
  if (Error err = sql::Dest::OfKind(b.kind, field).Assign(v)) {
    return Error(scanError(i, (*columns_)[i], err.Message()));
  }
  return Error();
}

Error RowBinder::Scan(const sql::Rows& rows, void* record) {
  if (!planned_) planTextForms(rows);
  char* base = static_cast<char*>(record);
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    const Binding& b = bindings_[i];
    if (!b.bound) continue;
    void* field = base + b.offset;
    if (b.text != TextForm::None) {
      std::string_view text;
      bool available = false;
      if (!rows.RawText(i, text, available)) {
        if (b.ref) {
          b.ref->reset(field);
          continue;
        }
      } else {
        void* target = b.ref ? b.ref->emplace(field) : field;
        bool stored = false;
        switch (b.text) {
          case TextForm::Integer: stored = storeIntegerText(b.kind, text, target); break;
          case TextForm::Float: stored = storeFloatText(b.kind, text, target); break;
          case TextForm::Text:
            static_cast<std::string*>(target)->assign(text);
            stored = true;
            break;
          case TextForm::Bool:
            stored = text == "t" || text == "f";
            if (stored) *static_cast<bool*>(target) = text == "t";
            break;
          case TextForm::Time:
            if (auto t = ParseTimeText(text)) {
              *static_cast<TimePoint*>(target) = *t;
              stored = true;
            }
            break;
          case TextForm::Decimal:
            static_cast<Decimal*>(target)->text.assign(text);
            stored = true;
            break;
          case TextForm::Uuid:
            if (auto u = Uuid::Parse(text)) {
              *static_cast<Uuid*>(target) = *u;
              stored = true;
            }
            break;
          case TextForm::None: break;
        }
        if (stored) continue;
      }
    }
    // NULL into a plain field, text that did not parse, or a column without a
    // text form: the access layer converts (or explains why it cannot).
    if (Error err = assignValue(rows, i, field)) return err;
  }
  return Error();
}

Error fetchAllRowsInto(sql::Rows& rows, TypeInfo listType, void* list) {
  struct CloseOnExit {
    sql::Rows& rows;
    ~CloseOnExit() { rows.Close(); }
  } closer{rows};

  const ValueOps& ops = listType.Ops();
  TypeInfo record = listType.Elem();
  auto [columns, err] = rows.Columns();
  if (err) return err;
  RowBinder binder(*buildFieldMap(record), columns);
  bool sized = false;
  while (rows.Next()) {
    if (!sized) {
      // Room for every row at once when the driver knows how many there are;
      // otherwise the list grows as rows come.
      ops.reserve(list, ops.size(list) + 1 + rows.RemainingRows());
      sized = true;
    }
    void* item = ops.append(list);
    if (Error scanErr = binder.Scan(rows, item)) {
      ops.clear(list);
      return scanErr;
    }
  }
  if (Error stepErr = rows.Err()) {
    ops.clear(list);
    return stepErr;
  }
  return Error();
}

}  // namespace detail

Error scanRowToStruct(const sql::Rows& rows, TypeInfo recordType, void* dest,
                      const std::vector<std::string>& columns) {
  if (dest == nullptr) return Error("dest must be non-nil pointer to struct");
  if (recordType.Kind() != Kind::Record) return Error("dest must point to struct");
  detail::RowBinder binder(*buildFieldMap(recordType), columns);
  return binder.Scan(rows, dest);
}

}  // namespace zelk
