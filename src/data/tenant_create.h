// The creation step of a tenant: its database made on the server, on a
// server that copies templates (ServerKind::copiesTemplates) as a copy of a
// template database that holds the model already, elsewhere by the
// executor's createDb.
//
// A template is "zelk-template-" + the first 16 hex digits of its model's
// fingerprint, made and migrated the first time a model needs it, and left
// on the server for later processes. A copy of a template known to hold the
// model and its fingerprint needs no probe; a template found made is vouched
// for by the probe of its first copy (a run that died while migrating it
// left it without the fingerprint). Whatever cannot be made or copied falls
// back to a database of its own, migrated as any new database.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "schema/migration_caches.h"
#include "zelk/error.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

struct ServerKind;

// What a server's state knows of its template databases in this process.
// Threads: every member may be used on many threads at once.
struct TemplateMemory {
  // Templates known to be complete, by name: their existence need not be
  // asked again.
  FlagCache ready;
  // Templates known to hold a model and its fingerprint, by name, a line
  // break and the fingerprint: made and migrated by this process, or found
  // so in a copy. Their copies need no probe.
  FlagCache holdingModel;
  // One thread of the process makes a template; the others wait for it
  // rather than meet a template that is still being filled.
  std::mutex making;

  void Clear() {
    ready.Clear();
    holdingModel.Clear();
  }
};

// Opens a pool on database `dbName` of the server, with the server's login.
using OpenServerDatabase = std::function<Result<sql::DB>(const std::string& dbName)>;

struct DatabaseCreation {
  const ServerKind* kind = nullptr;
  const IExecutor* executor = nullptr;
  TemplateMemory* templates = nullptr;
  // Where the templates are made and migrated; without it, no copy.
  OpenServerDatabase openDatabase;
};

// Creates tenant database `dbName` for `model` through `server` (a pool on
// the server with the server's login) when it is missing; `openTenant`
// gives a pool on the new database, borrowed. True when the database made
// is known to hold the model and its fingerprint: the caller need not probe
// that one, and probes any other.
Result<bool> CreateTenantDatabase(const DatabaseCreation& how, const std::string& dbName,
                                  const TenantModel& model, sql::DB server,
                                  const OpenTenantPool& openTenant);

}  // namespace zelk::detail
