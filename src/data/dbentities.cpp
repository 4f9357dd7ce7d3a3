// Inserting records and writing the key that the server generated back.
#include <limits>

#include "data/dbentities.h"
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

template <class T>
bool storeChecked(void* field, long long v) {
  if constexpr (std::is_signed_v<T>) {
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  } else {
    if (v < 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max()) return false;
  }
  *static_cast<T*>(field) = static_cast<T>(v);
  return true;
}

// Writes a generated key into an integer field of any width.
Error storeKey(const EntityField& key, void* record, long long value) {
  void* field = key.Address(record);
  bool ok = false;
  switch (key.Type().Kind()) {
    case Kind::Int: ok = storeChecked<long long>(field, value); break;
    case Kind::Int8: ok = storeChecked<std::int8_t>(field, value); break;
    case Kind::Int16: ok = storeChecked<std::int16_t>(field, value); break;
    case Kind::Int32: ok = storeChecked<std::int32_t>(field, value); break;
    case Kind::Int64: ok = storeChecked<std::int64_t>(field, value); break;
    case Kind::Uint: ok = storeChecked<unsigned long long>(field, value); break;
    case Kind::Uint8: ok = storeChecked<std::uint8_t>(field, value); break;
    case Kind::Uint16: ok = storeChecked<std::uint16_t>(field, value); break;
    case Kind::Uint32: ok = storeChecked<std::uint32_t>(field, value); break;
    case Kind::Uint64: ok = storeChecked<std::uint64_t>(field, value); break;
    default:
      return Error(Format("unsupported '%s' field type: %s",
                          {key.Name(), KindName(key.Type().Kind())}));
  }
  if (!ok) {
    return Error(Format("generated key %s does not fit field '%s'",
                        {std::to_string(value), key.Name()}));
  }
  return Error();
}

// Deletes the row that an insert has just stored when the key the server
// generated could not be written back: the caller sees the insert fail, and
// a retry must not leave a second copy. Returns the read-back's error, with
// the undo's added when that failed too.
Error undoInsert(sql::DB& pool, const ICompiler& compiler, const parseInsertInfo& info,
                 const sql::Args& keys, const Error& cause) {
  std::string where;
  for (std::size_t i = 0; i < info.keyColsNames.size(); ++i) {
    if (i > 0) where += " and ";
    where += BackquoteName(info.keyColsNames[i]) + " = ?";
  }
  auto [compiled, err] =
      compiler.Parse("delete from " + BackquoteName(info.TableName) + " where " + where);
  if (!err) err = pool.Exec(compiled, keys).err;
  if (err) {
    return Error(cause.Message() + "; the stored row could not be removed: " + err.Message());
  }
  return cause;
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
  if (cfg_.Driver != "postgres" && cfg_.Driver != "mysql" && cfg_.Driver != "mssql") {
    return Error("not support driver " + cfg_.Driver);
  }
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

  const std::string& driver = cfg_.Driver;
  if (driver == "postgres") return pgInsert(*entity, info, command.Params, record, writable);
  if (driver == "mysql") return mysqlInsert(key, info, command.Params, record);
  if (driver == "mssql") return mssqlInsert(key, info, command.Params, record);
  return Error("not support driver " + driver);
}

// SQL Server: OUTPUT INSERTED.<key> returns the generated key.
Error ZELKTenant::mssqlInsert(const EntityFieldRef& key, const parseInsertInfo& info,
                              const sql::Args& params, void* record) {
  if (!key) return pool_.Exec(info.SqlInsert, params).err;
  auto [rewritten, err] = compiler_->parseInsertSQL(info);
  if (err) return err;
  std::optional<long long> generated;
  if (Error scanErr = pool_.QueryRow(rewritten, params).Scan(&generated)) return scanErr;
  if (!generated) return Error();
  if (Error stored = storeKey(*key, record, *generated)) {
    return undoInsert(pool_, *compiler_, info, {sql::Value(*generated)}, stored);
  }
  return Error();
}

// MySQL: the INSERT alone, then the execution result's last insert id.
Error ZELKTenant::mysqlInsert(const EntityFieldRef& key, const parseInsertInfo& info,
                              const sql::Args& params, void* record) {
  auto [rewritten, err] = compiler_->parseInsertSQL(info);
  if (err) return err;
  std::string_view insert = rewritten;
  insert = insert.substr(0, insert.find('\n'));
  auto [result, execErr] = pool_.Exec(insert, params);
  if (execErr) return execErr;
  if (!key) return Error();
  auto [id, idErr] = result.LastInsertId();
  if (idErr) return idErr;
  if (Error stored = storeKey(*key, record, id)) {
    return undoInsert(pool_, *compiler_, info, {sql::Value(id)}, stored);
  }
  return Error();
}

// PostgreSQL: RETURNING the key and the defaulted columns, read into the
// record by name.
Error ZELKTenant::pgInsert(const EntityType& entity, const parseInsertInfo& info,
                           const sql::Args& params, void* record, bool writable) {
  auto [rewritten, err] = compiler_->parseInsertSQL(info);
  if (err) return err;
  auto [cursor, queryErr] = pool_.Query(rewritten, params);
  if (queryErr) return queryErr;
  struct CloseOnExit {
    sql::Rows& rows;
    ~CloseOnExit() { rows.Close(); }
  } closer{cursor};
  auto [columns, colErr] = cursor.Columns();
  if (colErr) return colErr;
  while (cursor.Next()) {
    if (!writable) continue;  // nothing the server generated needs writing back
    if (Error scanErr = scanRowToStruct(cursor, entity.Type(), record, columns)) {
      // The key columns come first in the returned row.
      sql::Args keys;
      for (std::size_t i = 0; i < info.keyColsNames.size() && i < columns.size(); ++i) {
        keys.push_back(cursor.At(i));
      }
      cursor.Close();  // frees the connection for the undo
      return undoInsert(pool_, *compiler_, info, keys, scanErr);
    }
  }
  return cursor.Err();
}

}  // namespace zelk
