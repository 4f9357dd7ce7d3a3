// Inserting records and writing the key that the server generated back.
#include "data/dbentities.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "data/insert.h"
#include "data/model_compiler.h"
#include "data/schema_tenants.h"
#include "data/server_state.h"
#include "data/servers.h"
#include "data/tenant_gate.h"
#include "data/told_events.h"
#include "zelk/concurrent_map.h"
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
  CreateTableAction migrate = executor_->createTable(TenantDbName, type);
  Error migrated;
  if (serverLoginDns_.empty() && statementPool().StatementTimeout().count() == 0) {
    migrated = migrate(statementPool());
  } else {
    // The tenant's own login may not change tables, and the tenant's
    // statement time limit does not bound migrating; the server's login
    // does it, on a pool of its own (without the limit) that connects only
    // when a command is sent.
    auto [pool, err] = openServerLoginPool();
    if (err) return err;
    migrated = migrate(pool);
    (void)pool.Close();  // the migration's error is the one that counts
  }
  // The database's compilers may have read its catalogue before the table
  // was there: they read it again when a statement names a table they lack.
  if (!migrated && state_) state_->CountTableMade(TenantDbName);
  return migrated;
}

namespace {

// The plans of every record type inserted through each tenant compiler. A
// compiler stands for one database of one server while it lives, and the
// table it plans for has been migrated there, so a plan found here needs
// neither building nor migrating again. A tenant compiler keeps its plans
// itself (ModelCompiler::EntityPlans), and they go with it; the plans of
// any other compiler are kept in insertPlans(), which holds the compiler
// weakly: a plan outlived by its compiler is built again rather than taken
// for another one's at the same address.
struct PlanKey {
  const ICompiler* compiler;
  TypeInfo type;
  bool operator==(const PlanKey&) const = default;
};

struct PlanKeyHash {
  std::size_t operator()(const PlanKey& k) const {
    return std::hash<const void*>()(k.compiler) * 31 + std::hash<TypeInfo>()(k.type);
  }
};

struct CachedPlan {
  std::weak_ptr<ICompiler> compiler;
  std::string dbName;
  InsertPlan plan;
};

ConcurrentMap<PlanKey, std::shared_ptr<const CachedPlan>, PlanKeyHash>& insertPlans() {
  static ConcurrentMap<PlanKey, std::shared_ptr<const CachedPlan>, PlanKeyHash> plans;
  return plans;
}

// The argument read from `field`: its value's kind and type, where it is,
// and, for a reference, how its target is found.
sql::FieldArg fieldArg(const EntityField& field) {
  TypeInfo t = field.Type();
  if (t.Kind() == Kind::Reference) return {t.Elem().Kind(), field.Offset(), &t.Ops(), t.Elem()};
  return {t.Kind(), field.Offset(), nullptr, t};
}

// The Value of an argument of a kind the drivers do not encode themselves
// (Decimal, Uuid): the one every argument of that kind gets. The plan has
// checked that each column's kind converts (createInsertCommand).
sql::Value otherArg(const sql::FieldArg& arg, const void* value) {
  return detail::argValue(arg.type, value).value;
}

// The plan of `type` for the tenant database `dbName` that `compiler`
// compiles for, built (after `migrate` has brought the table up to the type)
// when there is none yet. `record` is one of the type's records.
template <class Migrate>
Result<std::shared_ptr<const InsertPlan>> insertPlan(TypeInfo type, const void* record,
                                                     const std::shared_ptr<ICompiler>& compiler,
                                                     const std::string& dbName,
                                                     const detail::ServerKind& server,
                                                     Migrate&& migrate) {
  // The plan this thread inserted with last, checked as one from the map
  // is: a tenant mostly inserts one type many times in a row, and this finds
  // it again without the map's lock and hash.
  struct LastPlan {
    PlanKey key{nullptr, TypeInfo()};
    std::shared_ptr<const CachedPlan> plan;
  };
  thread_local LastPlan last;
  auto usable = [&](const CachedPlan& cached) {
    return !cached.compiler.expired() && cached.dbName == dbName;
  };
  auto found = [](const std::shared_ptr<const CachedPlan>& cached) {
    return Result<std::shared_ptr<const InsertPlan>>{
        std::shared_ptr<const InsertPlan>(cached, &cached->plan), Error()};
  };
  PlanKey key{compiler.get(), type};
  if (last.plan && last.key == key && usable(*last.plan)) return found(last.plan);
  const auto* owner = dynamic_cast<const detail::ModelCompiler*>(compiler.get());
  auto kept = [&]() -> std::shared_ptr<const CachedPlan> {
    if (!owner) return insertPlans().Load(key).value_or(nullptr);
    auto hit = owner->EntityPlans().Load(type);
    return hit ? std::static_pointer_cast<const CachedPlan>(*hit) : nullptr;
  };
  if (auto hit = kept(); hit && usable(*hit)) {
    last = {key, hit};
    return found(hit);
  }

  if (Error err = migrate()) return {nullptr, err};
  // Built once per record type and kept: the same answer as building it
  // afresh.
  auto [entity, err] = CreateEntityType(type);
  if (err) return {nullptr, err};
  auto built = std::make_shared<CachedPlan>();
  built->compiler = compiler;
  built->dbName = dbName;
  InsertPlan& plan = built->plan;
  plan.entity = entity;
  plan.key = generatedKey(*entity);

  // The statement's text depends only on the type; the record's values are
  // read here only to find a field of a kind no column can hold.
  auto [command, cmdErr] = createInsertCommand(record, *entity);
  if (cmdErr) return {nullptr, cmdErr};
  if (!compiler) return {nullptr, Error("compiler is nil")};
  auto [compiled, parseErr] = compiler->parseEntitySQL(command.Sql);
  if (parseErr) return {nullptr, parseErr};

  plan.info.TableName = entity->TableName;
  plan.info.DefaultValueCols = entity->getDefaultValueColsNames();
  plan.info.SqlInsert = std::move(compiled);
  plan.info.keyColsNames = entity->GetPrimaryKeyName();
  auto [statement, stmtErr] = server.insert.statement(*compiler, plan.info, plan.key != nullptr);
  if (stmtErr) return {nullptr, stmtErr};
  plan.statement = std::move(statement);
  for (const auto& f : entity->EntityFields) {
    if (f->IsPrimaryKey && f->DefaultValue == "auto") continue;  // as the INSERT's columns
    plan.args.push_back(fieldArg(*f));
    if (plan.args.back().kind == Kind::Time)
      plan.timeArgs.emplace_back(plan.args.size() - 1, f->Name());
  }
  plan.returnedColumns = plan.info.keyColsNames;
  plan.returnedColumns.insert(plan.returnedColumns.end(), plan.info.DefaultValueCols.begin(),
                              plan.info.DefaultValueCols.end());
  plan.returnedRow.emplace(*buildFieldMap(type), plan.returnedColumns);

  if (owner) {
    owner->EntityPlans().Store(type, built);
  } else {
    insertPlans().Store(key, built);
  }
  last = {key, built};
  return {std::shared_ptr<const InsertPlan>(built, &built->plan), Error()};
}

// The refusal of a time point that the server's time column would not hold
// as it is: MySQL's DATETIME keeps whole seconds (MariaDB cuts the rest,
// MySQL rounds it), SQL Server's steps of 1/300 s. Refused rather than
// rounded here: either way the row would not hold the record's value, and
// the caller who wants whole seconds says so by giving them.
Error timeColumnError(const InsertPlan& plan, const sql::RecordArgs& args,
                      const detail::ServerKind::TimeColumn& column) {
  if (column.stepMicros <= 1) return Error();
  for (const auto& [index, name] : plan.timeArgs) {
    const void* value = args.valueAt(index);
    if (!value) continue;
    const TimePoint t = *static_cast<const TimePoint*>(value);
    const long long rest = t.UnixMicros() % column.stepMicros;
    if (rest == 0) continue;
    return Error(
        Format("field %s holds the time point %s, finer than the %s column it goes "
               "into can hold (steps of %s microseconds); nothing was stored",
               {name, FormatRfc3339(t), column.type, std::to_string(column.stepMicros)}));
  }
  return Error();
}

}  // namespace

Error ZELKTenant::insertAny(TypeInfo type, void* record, bool writable) {
  if (!pool_.valid()) throw Failure("please open TenantDbContext first");
  if (Observer* l = listener()) {
    detail::ToldStatement told(
        *l, {TenantDbName, serverName(), StatementKind::Insert, true, type.Name()});
    Error err = insertRecord(type, record, writable);
    told.finish(1, err);
    return err;
  }
  return insertRecord(type, record, writable);
}

Error ZELKTenant::insertRecord(TypeInfo type, void* record, bool writable) {
  if (type.Kind() != Kind::Record) return Error("entity must be a struct or a pointer to a struct");
  if (record == nullptr) return Error("entity must be a non-nil pointer");
  if (!server_) return Error("not support driver " + cfg_.Driver);
  // Counted from before its table may be migrated until the row is stored.
  const detail::GatePass pass(gate_.get(), /*write=*/true);
  if (pass.Refused()) return pass.Refused();

  auto [plan, planErr] = insertPlan(type, record, compiler_, TenantDbName, *server_,
                                    [&] { return migrateEntity(type); });
  if (planErr) return planErr;
  // Refuse before storing anything: a row stored without its key written
  // back would be stored again by a caller that retries.
  if (plan->key && !writable) return Error(Format("cannot set '%s' field", {plan->key->Name()}));

  const sql::RecordArgs args{plan->args, record, otherArg};
  if (Error err = timeColumnError(*plan, args, server_->timeColumn)) return err;
  if (!tenantRole_.empty()) {
    return detail::insertAsRole(statementPool(), tenantRole_, *plan, args, record, writable);
  }
  return server_->insert.run({statementPool(), *compiler_, *plan, args, record, writable});
}

}  // namespace zelk
