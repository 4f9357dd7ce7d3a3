// The compilers' process-wide caches: compiled statements, and one compiler
// per server and database for each dialect.
#pragma once

#include <memory>
#include <string>

#include "zelk/compiler.h"
#include "zelk/compiler_cache.h"
#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"
#include "zelk/concurrent_map.h"

namespace zelk {

// The most entries `cacheSqlParse` takes; once full it keeps what it has.
inline constexpr std::size_t kMaxParsedStatements = 65536;
// The process-wide cache of compiled statements: every compiled text, stored
// under itself, tagged with its dialect's `DialectTraits::CacheTag`.
StatementCache& cacheSqlParse();

// Compilers by server and database name, one map per dialect: those that
// newCompilerPostgres and its kin give their direct callers. Tenant handles
// keep theirs in their server's state (data/server_state.h).
ConcurrentMap<std::string, std::shared_ptr<CompilerMssql>, StringHash>& compilerMssqlCache();
ConcurrentMap<std::string, std::shared_ptr<CompilerMySql>, StringHash>& compilerMysqlCache();
ConcurrentMap<std::string, std::shared_ptr<CompilerPostgres>, StringHash>& compilerPostgresCache();

}  // namespace zelk
