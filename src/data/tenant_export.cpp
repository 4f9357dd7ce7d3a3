// A tenant's rows to an export file, and an export file into a new tenant:
// ZELK::ExportTenant and ZELK::ImportTenant.
#include "data/export_file.h"
#include "data/registered_model.h"
#include "data/row_codec.h"
#include "data/server_state.h"
#include "data/tenant_migrate.h"
#include "data/tenant_rows.h"
#include "zelk/dbcontext.h"

namespace zelk {

namespace {

constexpr std::size_t kProgressEvery = 1000;

std::string tenantLabel(const std::string& what, const std::string& dbName) {
  return what + ": tenant \"" + dbName + "\": ";
}

Error labelled(const Error& err, const std::string& what, const std::string& dbName) {
  return err.WithMessage(tenantLabel(what, dbName) + err.Message());
}

// Reports progress every kProgressEvery rows, and at the end of each table.
class ProgressCounter {
 public:
  ProgressCounter(const TransferOptions& options, std::string step, std::size_t total)
      : options_(options), step_(std::move(step)), total_(total) {}
  void Row(const std::string& table) {
    if (++done_ % kProgressEvery == 0) Report(table);
  }
  void Report(const std::string& table) const {
    if (options_.OnProgress) options_.OnProgress({step_, table, done_, total_});
  }

 private:
  const TransferOptions& options_;
  std::string step_;
  std::size_t total_;
  std::size_t done_ = 0;
};

}  // namespace

Result<TransferSummary> ZELK::ExportTenant(const std::string& dbName, const std::string& path,
                                           const TransferOptions& options) const {
  const std::string what = "export";
  const detail::TransferServer* server = detail::findTransferServer(cfg_.Driver, cfg_.Placement);
  if (!server) return {{}, Error(what + ": not supported on " + cfg_.Driver + " servers")};
  auto [model, modelErr] = detail::registeredTransferModel();
  if (modelErr) return {{}, labelled(modelErr, what, dbName)};
  auto [migrated, migratedErr] = detail::registeredModel(executor_);
  if (migratedErr) return {{}, labelled(migratedErr, what, dbName)};

  auto [pool, err] = detail::openRowsPool(*this, dbName);
  if (err) return {{}, labelled(err, what, dbName)};
  struct Closer {
    sql::DB& pool;
    ~Closer() { (void)pool.Close(); }  // used by this export only
  } closer{pool};

  // Only a tenant that holds the model has the tables and columns the file
  // will list; a tenant that is missing is not made by an export.
  std::shared_ptr<const IExecutor> tables = executor_;
  if (cfg_.Placement == Placement::Schema) {
    // The tenant's tables are its schema's in the shared database.
    detail::ServerState& schemas = schemaState();
    tables = std::make_shared<executorPostgres>(schemas.Key(), executor_->privateDatabases(),
                                                &schemas.Migrations(), dbName);
  }
  detail::TenantProbe probe = detail::ProbeTenant(*tables, pool, *migrated);
  if (probe.err) return {{}, labelled(probe.err, what, dbName)};
  if (!probe.migrated) {
    return {{},
            Error(tenantLabel(what, dbName) +
                  "the database does not hold the registered model (GetTenant migrates it)")};
  }

  auto [tx, txErr] = detail::beginSnapshot(pool);
  if (txErr) return {{}, labelled(txErr, what, dbName)};
  const detail::TableAccess access = detail::tableAccess(*this, *server, dbName);
  TransferSummary summary{model.fingerprint, {}, 0};
  std::vector<std::size_t> counts;
  for (const auto& table : model.tables) {
    auto [n, countErr] = detail::countRows(tx, access, table);
    if (countErr) return {{}, labelled(countErr, what, dbName)};
    counts.push_back(n);
    summary.Rows += n;
  }

  detail::ExportFileWriter file;
  if (Error e = file.Open(path, model)) return {{}, labelled(e, what, dbName)};
  ProgressCounter progress(options, what, summary.Rows);
  for (std::size_t i = 0; i < model.tables.size(); ++i) {
    const auto& table = model.tables[i];
    auto [digest, readErr] = detail::readTable(tx, access, table, [&](std::string_view row) {
      progress.Row(table.name);
      return file.Row(row);
    });
    if (readErr) return {{}, labelled(readErr, what, dbName)};
    if (digest.Rows != counts[i]) {
      // One snapshot gave both: a server that breaks it is not to be trusted.
      return {{},
              Error(tenantLabel(what, dbName) + "table \"" + table.name + "\" gave " +
                    std::to_string(digest.Rows) + " rows where it counted " +
                    std::to_string(counts[i]))};
    }
    file.EndTable(i, digest);
    progress.Report(table.name);
    summary.Tables.push_back(std::move(digest));
  }
  if (Error e = tx.Commit()) return {{}, labelled(e, what, dbName)};
  if (Error e = file.Commit()) return {{}, labelled(e, what, dbName)};
  return {std::move(summary), Error()};
}

Result<TransferSummary> ZELK::ImportTenant(const std::string& dbName, const std::string& path,
                                           const TransferOptions& options) const {
  const std::string what = "import";
  const detail::TransferServer* server = detail::findTransferServer(cfg_.Driver, cfg_.Placement);
  if (!server) return {{}, Error(what + ": not supported on " + cfg_.Driver + " servers")};
  auto [model, modelErr] = detail::registeredTransferModel();
  if (modelErr) return {{}, labelled(modelErr, what, dbName)};

  if (Error e = detail::checkRowsAccess(*this)) return {{}, labelled(e, what, dbName)};
  // The file is checked against the model before anything is made.
  detail::ExportFileReader file;
  if (Error e = file.Open(path, model)) return {{}, labelled(e, what, dbName)};
  TransferSummary summary{model.fingerprint, {}, 0};
  for (const auto& t : file.Tables()) summary.Rows += t.Rows;

  auto [tenant, tenantErr] = GetTenant(dbName);
  if (tenantErr) return {{}, labelled(tenantErr, what, dbName)};
  (void)tenant->Close();  // the rows go in with the server's login
  auto [pool, err] = detail::openRowsPool(*this, dbName);
  if (err) return {{}, labelled(err, what, dbName)};
  struct Closer {
    sql::DB& pool;
    ~Closer() { (void)pool.Close(); }  // used by this import only
  } closer{pool};

  // One transaction for every table: a failed or interrupted import leaves
  // the tenant empty, and running it again starts from the beginning.
  auto [load, loadErr] = detail::beginLoad(pool, *server);
  if (loadErr) return {{}, labelled(loadErr, what, dbName)};
  const detail::TableAccess access = detail::tableAccess(*this, *server, dbName);
  for (const auto& table : model.tables) {
    auto [n, countErr] = detail::countRows(load.tx, access, table);
    if (countErr) return {{}, labelled(countErr, what, dbName)};
    if (n != 0) {
      return {{},
              Error(tenantLabel(what, dbName) + "the tenant holds rows already (table \"" +
                    table.name + "\"): import into a new tenant")};
    }
  }

  ProgressCounter progress(options, what, summary.Rows);
  detail::RowDigest digest;
  std::string row;
  for (std::size_t i = 0; i < model.tables.size(); ++i) {
    const auto& table = model.tables[i];
    const TableDigest& expected = file.Tables()[i];
    detail::TableLoader loader(load.tx, access, table);
    for (std::size_t r = 0; r < expected.Rows; ++r) {
      if (Error e = file.Row(table, row)) return {{}, labelled(e, what, dbName)};
      digest.Add(row);
      if (Error e = loader.Add(row)) return {{}, labelled(e, what, dbName)};
      progress.Row(table.name);
    }
    if (Error e = loader.Finish()) return {{}, labelled(e, what, dbName)};
    TableDigest got{table.name, expected.Rows, digest.Finish()};
    if (got.Digest != expected.Digest) {
      return {{},
              Error(tenantLabel(what, dbName) + "table \"" + table.name +
                    "\": the rows do not match the file's digest (the file is damaged or "
                    "was changed); nothing was imported")};
    }
    progress.Report(table.name);
    summary.Tables.push_back(std::move(got));
  }
  if (Error e = file.Finish()) return {{}, labelled(e, what, dbName)};
  if (Error e = load.tx.Commit()) return {{}, labelled(e, what, dbName)};
  return {std::move(summary), Error()};
}

}  // namespace zelk
