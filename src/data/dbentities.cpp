// Inserting records and writing the key that the server generated back.
#include "data/dbentities.h"

#include <limits>

#include "data/insert.h"
#include "data/servers.h"
#include "zelk/dbcontext.h"

namespace zelk {

namespace detail {
ArgValue argValue(TypeInfo type, const void* value);
}  // namespace detail

namespace {

// The record's key column when the server generates it: exactly one key
// field, with the default "auto". Null otherwise (nothing to write back).
EntityFieldRef generatedKey(const EntityType& entity) {
  EntityFieldRef key;
  for (const auto& f : entity.EntityFields) {
    if (!f->IsPrimaryKey) continue;
    if (key) return nullptr;  // a composite key is never generated
    key = f;
  }
  return key && key->DefaultValue == "auto" ? key : nullptr;
}

}  // namespace

Result<sql::Value> getStructFieldValue(TypeInfo type, const void* record, std::string_view name) {
  if (type.Kind() != Kind::Record || record == nullptr) {
    return {{}, Error("input is not a struct or a pointer to a struct")};
  }
  auto fields = buildFieldMap(type);
  auto it = fields->find(name);
  if (it == fields->end()) return {{}, Error(Format("field '%s' not found in struct", {name}))};
  const void* p = static_cast<const char*>(record) + it->second.Offset;
  TypeInfo t = it->second.Typ;
  if (t.Kind() == Kind::Reference) {
    if (t.Ops().isNull(p)) return {sql::Value(), Error()};
    p = t.Ops().target(const_cast<void*>(p));
    t = t.Elem();
  }
  detail::ArgValue v = detail::argValue(t, p);
  if (!v.ok) return {{}, Error(Format("field '%s' not found in struct", {name}))};
  return {std::move(v.value), Error()};
}

// The INSERT of every column but a generated key, in field order.
namespace {

// The value of column `field` in `record`, read through the field's own
// offset (an entity type's columns have distinct names, so this is the field
// that a lookup by name finds); a null reference gives NULL.
Result<sql::Value> columnValue(const EntityField& field, const void* record) {
  const void* p = field.Address(record);
  TypeInfo t = field.Type();
  if (t.Kind() == Kind::Reference) {
    if (t.Ops().isNull(p)) return {sql::Value(), Error()};
    p = t.Ops().target(const_cast<void*>(p));
    t = t.Elem();
  }
  detail::ArgValue v = detail::argValue(t, p);
  if (!v.ok) return {{}, Error(Format("field '%s' not found in struct", {field.Name()}))};
  return {std::move(v.value), Error()};
}

}  // namespace

Result<sqlWithParams> createInsertCommand(const void* record, const EntityType& entity) {
  if (record == nullptr) return {{}, Error("input is not a struct or a pointer to a struct")};
  Result<sqlWithParams> out;
  std::string cols, marks;
  out.value.Params.reserve(entity.EntityFields.size());
  for (const auto& f : entity.EntityFields) {
    if (f->IsPrimaryKey && f->DefaultValue == "auto") continue;
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    auto [value, err] = columnValue(*f, record);
    if (err) return {{}, err};
    cols += BackquoteName(f->Name());
    marks += '?';
    out.value.Params.push_back(std::move(value));
  }
  out.value.Sql =
      "insert into " + BackquoteName(entity.TableName) + " (" + cols + ") values (" + marks + ")";
  return out;
}

Error ZELKTenant::migrateEntity(TypeInfo type) {
  if (!server_) return Error("not support driver " + cfg_.Driver);
  return executor_->createTable(TenantDbName, type)(pool_);
}

Error ZELKTenant::insertAny(TypeInfo type, void* record, bool writable) {
  if (!pool_.valid()) throw Failure("please open TenantDbContext first");
  if (type.Kind() != Kind::Record) return Error("entity must be a struct or a pointer to a struct");
  if (record == nullptr) return Error("entity must be a non-nil pointer");
  if (Error err = migrateEntity(type)) return err;

  // Built once per record type and kept: the same answer as building it
  // afresh, without the cost on every insert.
  auto [entity, err] = CreateEntityType(type);
  if (err) return err;
  EntityFieldRef key = generatedKey(*entity);
  // Refuse before storing anything: a row stored without its key written
  // back would be stored again by a caller that retries.
  if (key && !writable) return Error(Format("cannot set '%s' field", {key->Name()}));

  auto [command, cmdErr] = createInsertCommand(record, *entity);
  if (cmdErr) return cmdErr;
  if (!compiler_) return Error("compiler is nil");
  auto [compiled, parseErr] = compiler_->Parse(command.Sql);
  if (parseErr) return parseErr;

  parseInsertInfo info;
  info.TableName = entity->TableName;
  info.DefaultValueCols = entity->getDefaultValueColsNames();
  info.SqlInsert = compiled;
  info.keyColsNames = entity->GetPrimaryKeyName();

  return server_->insert({pool_, *compiler_, *entity, key, info, command.Params, record, writable});
}

}  // namespace zelk
