#include "data/fleet_tables.h"

#include <chrono>
#include <thread>

#include "data/servers.h"
#include "zelk/types.h"

namespace zelk::fleet {

namespace {

// The (table, column) rows of both control tables, as their migration
// spells them.
Result<std::vector<std::pair<std::string, std::string>>> controlCatalogue(
    const IExecutor& executor) {
  std::vector<EntityTypeRef> tables;
  for (TypeInfo type : {TypeOf<zelk_fleet_directory>(), TypeOf<zelk_fleet_moves>()}) {
    auto [entity, err] = CreateEntityType(type);
    if (err) return {{}, err};
    tables.push_back(std::move(entity));
  }
  auto [model, err] = executor.tenantModel(tables);
  if (err) return {{}, err};
  return {std::move(model.catalogue), Error()};
}

}  // namespace

Result<ControlDatabase> ControlDatabase::open(const ZELK& control, const std::string& db,
                                              sql::DB pool, TypeInfo table) {
  ControlDatabase opened;
  opened.pool_ = std::move(pool);
  const auto* kind = zelk::detail::findServerKind(control.Config().Driver);
  const IExecutor* executor = control.GetExecutor();
  auto fail = [&opened](Error err) -> Result<ControlDatabase> {
    opened.Close();
    return {{}, std::move(err)};
  };
  if (!kind || !executor) return fail(Error("not support driver " + control.Config().Driver));
  Error err = executor->createTable(db, table)(opened.pool_);
  // Processes that start together may all make the table at once; what one
  // of them met of another's (on PostgreSQL a refusal on a catalogue's key
  // that is not always taken for "already exists") is gone on a second look.
  for (int attempt = 0; err && attempt < 3; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    err = executor->createTable(db, table)(opened.pool_);
  }
  if (err) return fail(err);
  auto [rows, rowsErr] = controlCatalogue(*executor);
  if (rowsErr) return fail(rowsErr);
  const Compiler* dictionary = nullptr;
  opened.compiler_ = kind->compilerOfRows(rows, dictionary);
  return {std::move(opened), Error()};
}

Result<sql::Cursor> ControlDatabase::Query(std::string_view text, const sql::Args& args) {
  if (!compiler_) return {{}, Error("the control database is not open")};
  auto [compiled, err] = compiler_->Parse(text);
  if (err) return {{}, err};
  return pool_.Query(compiled, args);
}

Result<sql::ExecResult> ControlDatabase::Exec(std::string_view text, const sql::Args& args) {
  if (!compiler_) return {{}, Error("the control database is not open")};
  auto [compiled, err] = compiler_->Parse(text);
  if (err) return {{}, err};
  return pool_.Exec(compiled, args);
}

}  // namespace zelk::fleet
