// The migration steps of a tenant: probe what its database holds, migrate
// the model and store its fingerprint, remember it as migrated. The
// executor gives the text of each statement; these run it.
#pragma once

#include <string>

#include "zelk/error.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

// What one query tells about a tenant database: the name the server gives
// the database the connection is in, how the server folds database names
// (MySQL's lower_case_table_names; 0 elsewhere), and whether the model's
// fingerprint is stored there. `err` is set when the database or its
// fingerprint table is missing (or the server cannot be reached). The
// query reads no catalogue: it costs the server about what a one-row
// SELECT costs.
struct TenantProbe {
  Error err;
  std::string database;
  long long folding = 0;
  bool migrated = false;
};

// One round trip on `pool` (a pool on the tenant database or schema that
// `executor` migrates).
TenantProbe ProbeTenant(const IExecutor& executor, sql::DB& pool, const TenantModel& model);

// Migrates every entity type of `model` into `dbName` through `pool`, as one
// migration, then stores the model's fingerprint there.
Error MigrateModel(const IExecutor& executor, const std::string& dbName, const TenantModel& model,
                   sql::DB& pool);

// Records that `dbName` holds `model` (its fingerprint was found there): the
// executor's createTable for its entity types then sends nothing in this
// process.
void RememberMigrated(const IExecutor& executor, const std::string& dbName,
                      const TenantModel& model);

}  // namespace zelk::detail
