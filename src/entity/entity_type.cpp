#include "zelk/entity_type.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <unordered_set>

#include "core/ascii.h"
#include "core/sha256.h"
#include "zelk/concurrent_map.h"

namespace zelk {

// ---------------------------------------------------------------------------
// Tag keywords.

namespace {

struct KeywordSynonyms {
  std::string_view canonical;
  std::vector<std::string_view> synonyms;
};

// Canonical tag keyword -> its synonyms, in the order they are replaced.
// ("varchar" is listed twice under "text"; the second pass finds nothing.)
const std::vector<KeywordSynonyms>& replacerConstraint() {
  static const std::vector<KeywordSynonyms> table = {
      {"pk", {"primary_key", "primarykey", "primary", "primary_key_constraint"}},
      {"fk", {"foreign_key", "foreignkey", "foreign", "foreign_key_constraint"}},
      {"uk", {"unique", "unique_key", "uniquekey", "unique_key_constraint"}},
      {"idx", {"index", "index_key", "indexkey", "index_constraint"}},
      {"text", {"varchar", "varchar", "varchar2", "nvarchar"}},
      {"size", {"length", "len"}},
      {"df", {"default", "default_value", "default_value_constraint"}},
      {"auto",
       {"auto_increment", "autoincrement", "serial_key", "serialkey", "serial_key_constraint"}},
  };
  return table;
}

// Replaces every non-overlapping `from` in `text`, scanning once left to right.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Rewrites every synonym that forms a whole token, or the head of a "K:" or
// "K(" token, to its canonical keyword. `tag` is wrapped in ";" on both ends.
std::string normaliseTag(std::string tag) {
  for (const auto& entry : replacerConstraint()) {
    for (std::string_view synonym : entry.synonyms) {
      for (char follower : {';', ':', '('}) {
        std::string from = ";" + std::string(synonym) + follower;
        std::string to = ";" + std::string(entry.canonical) + follower;
        replaceAll(tag, from, to);
      }
    }
  }
  return tag;
}

// A decimal signed 64-bit integer with an optional sign and nothing else.
bool parseTagInteger(std::string_view text, std::int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// For the forms "NAME(" v ")": the text between "(" and the final ")".
bool parenthesisedValue(std::string_view token, std::string_view head, std::string_view& value) {
  if (!startsWith(token, head) || token.size() < head.size() + 1 || token.back() != ')')
    return false;
  value = token.substr(head.size(), token.size() - head.size() - 1);
  return true;
}

}  // namespace

Error EntityField::initPropertiesByTags() {
  TypeInfo declared = field_.Type();
  AllowNull = declared.Kind() == Kind::Reference;
  std::string tag = ";" + std::string(field_.Lookup("db")) + ";";
  MaxLen = -1;
  NonPtrFieldType = AllowNull ? declared.Elem() : declared;

  tag = normaliseTag(std::move(tag));

  std::string_view rest = tag;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (token.empty()) continue;

    std::string_view value;
    if (token == "pk") IsPrimaryKey = true;
    if (token == "auto") DefaultValue = "auto";
    if (token == "bin") BinaryText = true;
    if (startsWith(token, "size:") && !parseTagInteger(token.substr(5), MaxLen))
      return Error(Format("invalid size tag: %s", {tag}));
    if (startsWith(token, "df:")) DefaultValue = std::string(token.substr(3));
    if (startsWith(token, "fk:")) ForeignKey = std::string(token.substr(3));
    if (parenthesisedValue(token, "fk(", value)) ForeignKey = std::string(value);
    if (startsWith(token, "idx")) {
      IndexName = token.find(':') != std::string_view::npos ? std::string(token.substr(4))
                                                            : Name() + "_idx";
    }
    if (startsWith(token, "uk")) {
      UkName =
          token.find(':') != std::string_view::npos ? std::string(token.substr(3)) : Name() + "_uk";
    }
    if (parenthesisedValue(token, "vachar(", value) && !parseTagInteger(value, MaxLen))
      return Error(Format("invalid vachar tag: %s", {tag}));
    if (parenthesisedValue(token, "text(", value) && !parseTagInteger(value, MaxLen))
      return Error(Format("invalid nvarchar tag: %s", {tag}));
  }
  HashKey = Sha256Hex("key_" + Name() + "_" + tag);
  return Error();
}

// ---------------------------------------------------------------------------
// Column value types.

const std::unordered_set<TypeInfo>& hashCheckIsDbFieldAble() {
  static const std::unordered_set<TypeInfo> set = {
      TypeOf<long long>(),     TypeOf<std::int8_t>(),   TypeOf<std::int16_t>(),
      TypeOf<std::int32_t>(),  TypeOf<std::int64_t>(),  TypeOf<unsigned long long>(),
      TypeOf<std::uint8_t>(),  TypeOf<std::uint16_t>(), TypeOf<std::uint32_t>(),
      TypeOf<std::uint64_t>(), TypeOf<float>(),         TypeOf<double>(),
      TypeOf<std::string>(),   TypeOf<bool>(),          TypeOf<TimePoint>(),
      TypeOf<Decimal>(),       TypeOf<Uuid>(),
  };
  return set;
}

const std::unordered_map<TypeInfo, ZeroValue>& mapDefaultValueOfValueType() {
  static const std::unordered_map<TypeInfo, ZeroValue> map = [] {
    std::unordered_map<TypeInfo, ZeroValue> m;
    for (TypeInfo t : hashCheckIsDbFieldAble()) {
      switch (t.Kind()) {
        case Kind::String:
          m.emplace(t, std::string());
          break;
        case Kind::Bool:
          m.emplace(t, false);
          break;
        case Kind::Time:
          m.emplace(t, TimePoint());
          break;
        case Kind::Uuid:
          m.emplace(t, Uuid());
          break;
        case Kind::Decimal:
          break;  // no zero value
        default:
          m.emplace(t, 0LL);
          break;
      }
    }
    return m;
  }();
  return map;
}

// ---------------------------------------------------------------------------
// Entity types.

struct EntityType::Memo {
  ConcurrentMap<std::string, EntityFieldRef, StringHash> filedMap;
  std::once_flag primaryKeyOnce;
  std::vector<std::string> primaryKeyNames;
  std::once_flag defaultValueOnce;
  std::vector<std::string> defaultValueColsNames;
};

EntityType::EntityType(TypeInfo type)
    : TableName(type.Name()), type_(type), memo_(std::make_shared<Memo>()) {}

EntityFieldRef EntityType::GetFieldByName(std::string_view name) const {
  std::string key = ascii::toLower(name);
  if (auto hit = memo_->filedMap.Load(key)) return *hit;
  for (const auto& f : EntityFields) {
    if (ascii::equalsIgnoreCase(f->Name(), name)) {
      memo_->filedMap.Store(std::move(key), f);
      return f;
    }
  }
  return nullptr;
}

std::vector<EntityFieldRef> EntityType::GetPrimaryKey() const {
  std::vector<EntityFieldRef> out;
  for (const auto& f : EntityFields)
    if (f->IsPrimaryKey) out.push_back(f);
  return out;
}

const std::vector<std::string>& EntityType::GetPrimaryKeyName() const {
  std::call_once(memo_->primaryKeyOnce, [this] {
    for (const auto& f : EntityFields)
      if (f->IsPrimaryKey) memo_->primaryKeyNames.push_back(f->Name());
  });
  return memo_->primaryKeyNames;
}

std::vector<EntityFieldRef> EntityType::GetForeignKey() const {
  std::vector<EntityFieldRef> out;
  for (const auto& f : EntityFields)
    if (!f->ForeignKey.empty()) out.push_back(f);
  return out;
}

std::vector<EntityField> EntityType::GetNonKeyFields() const {
  std::vector<EntityField> out;
  for (const auto& f : EntityFields)
    if (!f->IsPrimaryKey) out.push_back(*f);
  return out;
}

std::map<std::string, std::vector<EntityFieldRef>> EntityType::GetIndex() const {
  std::map<std::string, std::vector<EntityFieldRef>> out;
  for (const auto& f : EntityFields)
    if (!f->IndexName.empty() && f->UkName.empty()) out[f->IndexName].push_back(f);
  return out;
}

std::map<std::string, std::vector<EntityFieldRef>> EntityType::GetUniqueKey() const {
  std::map<std::string, std::vector<EntityFieldRef>> out;
  for (const auto& f : EntityFields)
    if (!f->UkName.empty()) out[f->UkName].push_back(f);
  return out;
}

std::vector<std::shared_ptr<ForeignKeyInfo>> EntityType::GetForeignKeyRef() const {
  EntityTypeRef self = self_.lock();
  if (!self) self = std::make_shared<EntityType>(*this);
  std::vector<std::shared_ptr<ForeignKeyInfo>> out;
  for (const auto& owned : RefEntities) {
    out.push_back(std::make_shared<ForeignKeyInfo>(
        ForeignKeyInfo{owned, owned->RefFields, self, GetPrimaryKey()}));
  }
  return out;
}

const std::vector<std::string>& EntityType::getDefaultValueColsNames() const {
  std::call_once(memo_->defaultValueOnce, [this] {
    for (const auto& f : EntityFields) {
      if (!f->DefaultValue.empty() && f->DefaultValue != "auto" && !f->IsPrimaryKey)
        memo_->defaultValueColsNames.push_back(f->Name());
    }
  });
  return memo_->defaultValueColsNames;
}

// ---------------------------------------------------------------------------
// Building entity types.

namespace {

// Removes one level of reference, then of list, then of reference.
TypeInfo stripToRecord(TypeInfo t) {
  if (t.Kind() == Kind::Reference) t = t.Elem();
  if (t.Kind() == Kind::List) t = t.Elem();
  if (t.Kind() == Kind::Reference) t = t.Elem();
  return t;
}

// The type that decides whether a field is a column: a reference's target
// (even a list), otherwise a list's element, otherwise the type itself.
TypeInfo classificationType(TypeInfo declared) {
  if (declared.Kind() == Kind::Reference) return declared.Elem();
  if (declared.Kind() == Kind::List) return declared.Elem();
  return declared;
}

std::string qualifiedFieldName(TypeInfo owner, const FieldInfo& f) {
  return std::string(owner.Name()) + "." + f.Name();
}

}  // namespace

RecordFields getAllFields(TypeInfo t) {
  RecordFields out;
  std::unordered_set<std::string> seen;
  std::vector<FieldInfo> embedded;
  for (std::size_t i = 0; i < t.NumField(); ++i) {
    FieldInfo f = t.Field(i);
    if (f.Anonymous()) {
      embedded.push_back(std::move(f));
      continue;
    }
    if (hashCheckIsDbFieldAble().count(classificationType(f.Type()))) {
      seen.insert(f.Name());
      out.columns.push_back(std::move(f));
    } else {
      out.records.push_back(std::move(f));
    }
  }
  for (const FieldInfo& via : embedded) {
    for (FieldInfo& inner : getAllFields(via.Type()).columns) {
      if (seen.insert(inner.Name()).second) out.columns.push_back(inner.Through(via));
    }
  }
  return out;
}

class EntityTypeBuilder {
 public:
  Result<EntityTypeRef> build(TypeInfo t) {
    if (std::find(building_.begin(), building_.end(), t) != building_.end()) {
      return {nullptr, Error(Format("entity type %s reaches itself through its record-valued "
                                    "fields (%s)",
                                    {t.Name(), path()}))};
    }
    building_.push_back(t);
    auto result = buildFresh(t);
    building_.pop_back();
    return result;
  }

 private:
  Result<EntityTypeRef> buildFresh(TypeInfo t) {
    auto e = std::make_shared<EntityType>(t);
    e->self_ = e;
    RecordFields fields = getAllFields(t);

    for (const FieldInfo& f : fields.columns) {
      if (Error err = checkColumnType(t, f)) return {nullptr, err};
      auto field = std::make_shared<EntityField>(f);
      if (Error err = field->initPropertiesByTags()) return {nullptr, err};
      e->EntityFields.push_back(std::move(field));
    }

    for (const FieldInfo& r : fields.records) {
      TypeInfo owned = stripToRecord(r.Type());
      if (owned.Kind() != Kind::Record) {
        return {nullptr, Error(Format("field %s of type %s is neither a column nor a record",
                                      {qualifiedFieldName(t, r), r.Type().String()}))};
      }
      path_.push_back(qualifiedFieldName(t, r));
      auto [child, err] = build(owned);
      path_.pop_back();
      if (err) return {nullptr, err};

      EntityField temp(r);
      Error tagErr = temp.initPropertiesByTags();
      for (std::string_view name : splitNames(temp.ForeignKey)) {
        EntityFieldRef x = child->GetFieldByName(name);
        if (!x) {
          return {nullptr, Error(Format("invalid foreign key: %s.%s tag in models %s is %s",
                                        {child->TableName, name, t.Name(), r.Tag()}))};
        }
        child->RefFields.push_back(std::move(x));
      }
      if (tagErr) return {nullptr, tagErr};
      e->RefEntities.push_back(std::move(child));
    }
    return {e, Error()};
  }

  // A list of plain values classifies as a column, but no server column type
  // holds a list: refuse it when the entity type is built.
  static Error checkColumnType(TypeInfo owner, const FieldInfo& f) {
    TypeInfo declared = f.Type();
    TypeInfo value = declared.Kind() == Kind::Reference ? declared.Elem() : declared;
    if (value.Kind() == Kind::List) {
      return Error(Format("field %s of type %s is a list of values, which cannot be a column",
                          {qualifiedFieldName(owner, f), declared.String()}));
    }
    return Error();
  }

  // Splits at every ","; an empty text gives one empty name. Not trimmed.
  static std::vector<std::string_view> splitNames(std::string_view text) {
    std::vector<std::string_view> names;
    for (;;) {
      std::size_t comma = text.find(',');
      names.push_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
    return names;
  }

  std::string path() const {
    std::string out;
    for (const auto& p : path_) {
      if (!out.empty()) out += " -> ";
      out += p;
    }
    return out;
  }

  std::vector<TypeInfo> building_;
  std::vector<std::string> path_;
};

Result<EntityTypeRef> newEntityType(TypeInfo t) {
  return EntityTypeBuilder().build(t);
}

namespace {
// Keyed by the record type itself, not by its printed name: two record types
// of one name (each in its own anonymous namespace, say) have different
// fields and offsets, and must not share an entity type.
ConcurrentMap<TypeInfo, EntityTypeRef>& cacheCreateEntityType() {
  static ConcurrentMap<TypeInfo, EntityTypeRef> cache;
  return cache;
}
}  // namespace

Result<EntityTypeRef> CreateEntityType(std::nullptr_t) {
  return {nullptr, Error("entity type must not be nil")};
}

Result<EntityTypeRef> CreateEntityType(const EntityType& type) {
  return CreateEntityType(type.Type());
}

Result<EntityTypeRef> CreateEntityType(TypeInfo t) {
  if (!t.IsValid()) return CreateEntityType(nullptr);
  t = stripToRecord(t);
  if (t.Kind() != Kind::Record) {
    return {nullptr, Error(Format("entity type must be a struct or a slice of struct, but got %v",
                                  {KindName(t.Kind())}))};
  }
  if (auto hit = cacheCreateEntityType().Load(t)) return {*hit, Error()};
  auto [e, err] = newEntityType(t);
  if (err) return {nullptr, err};
  // A thread that built the same type meanwhile may have stored first: every
  // caller must get that one object.
  return {cacheCreateEntityType().LoadOrStore(t, e), Error()};
}

}  // namespace zelk
