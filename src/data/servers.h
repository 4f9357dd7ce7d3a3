// What the tenant layer needs of each kind of server, in one table: its
// schema executor, its compiler, its insert strategy, and the few facts
// that differ between servers. A handle looks its entry up once, by driver
// name, when it is made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/insert.h"
#include "zelk/compiler.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace zelk::detail {

// What a tenant's login is on a server.
enum class LoginKind {
  // A role (PostgreSQL), made or changed in a transaction on the tenant
  // database under a lock, since the server refuses concurrent changes of
  // one role; refused when it has rights beyond a login's.
  Role,
  // An account of a user name and a host (MySQL, MariaDB): made with the
  // server login's own host, and dropped as every account of its name.
  AccountPerHost,
  // A server login mapped to a user of the tenant database (SQL Server),
  // made in one batch.
  LoginWithUser,
};

struct ServerKind {
  std::string_view driver;  // the driver name of the handle's settings
  // The schema executor of the server that `serverKey` names, remembering
  // in `memory` (that server's); see IExecutor's constructor.
  std::shared_ptr<const IExecutor> (*newExecutor)(const std::string& serverKey,
                                                  bool privateDatabases, MigrationMemory* memory);
  // An empty compiler of this dialect for a tenant database (it keeps
  // statements to the database's own tables), whose catalogue is loaded
  // next (see ServerState::CatalogueCompiler).
  std::shared_ptr<ICompiler> (*makeCompiler)();
  // A compiler of this dialect that knows the (table, column) rows given
  // and nothing else, kept nowhere; `dictionary` is its compiler proper.
  std::shared_ptr<ICompiler> (*compilerOfRows)(
      const std::vector<std::pair<std::string, std::string>>& rows, const Compiler*& dictionary);
  // Whether `err` (of connecting to a database or of a statement) says that
  // the database does not exist.
  bool (*databaseMissing)(const Error& err);
  // Whether a database that holds the model's fingerprint still has its
  // catalogue checked by createDb, by how the server folds names (the
  // probe's `folding`): MySQL's lower_case_table_names=2 compares folded
  // names but stores them as given. Null where the fingerprint suffices.
  bool (*foldingChecksCatalogue)(long long folding);
  // The column type the model gives time points, and the finest step of
  // time it holds exactly, in microseconds: an Insert whose time point it
  // could not hold is refused before anything is written, rather than
  // stored cut or rounded.
  struct TimeColumn {
    std::string_view type;
    long long stepMicros;
  } timeColumn;
  InsertStrategy insert;
  // Compiled queries without arguments run prepared too (a compiled
  // statement is always exactly one statement): MySQL's binary results are
  // exact where its text form is not (FLOAT comes back rounded to 6
  // significant digits). PostgreSQL's text results are exact, and its simple
  // protocol saves preparing statements that are run once.
  bool prepareArgumentlessQueries;
  // Where a connection attempt to a missing database costs about a
  // connection (PostgreSQL starts a backend and runs the password exchange
  // before it says the database is missing), GetTenant looks a database up
  // first through a connection the handle holds already (see
  // ServerState::MissingOnServer): the query that lists the server's databases, and
  // the one that tells whether database $1 exists (one boolean). Empty
  // elsewhere: a failed attempt costs a round trip or two.
  std::string_view databaseListQuery{};
  std::string_view databaseExistsQuery{};
  // Whether a new tenant database is made as a copy of a template database
  // holding the model (see tenant_create.h): a copy costs less than the
  // model's migration. Elsewhere the executor's createDb makes it.
  bool copiesTemplates = false;
  // Whether the server refuses (after waiting seconds) to drop a database
  // that other sessions are connected to: a drop waits a moment for those
  // of pools just closed, then ends the rest (see tenant_drop.h).
  // Elsewhere the executor's drop statement ends them itself, or the
  // server drops the database under them.
  bool dropEndsSessions = false;
  // How the server keeps a tenant's login, which decides the steps that
  // make it (tenant_login_steps.h) and drop it (tenant_drop.h).
  LoginKind logins = LoginKind::Role;
};

// The entry of `driver`, compared exactly; null for any other name.
const ServerKind* findServerKind(std::string_view driver);
// The same; raises Failure("unsupported driver <driver>") for any other name.
const ServerKind& serverKindFor(const std::string& driver);

}  // namespace zelk::detail
