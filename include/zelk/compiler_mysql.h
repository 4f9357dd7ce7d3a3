// The MySql dialect compiler: names in backquotes, the catalogue of the tenant
// database, the dialect's literals, placeholders and functions, and the insert
// rewriting that returns generated keys.
#pragma once

#include <memory>
#include <string_view>

#include "zelk/compiler.h"

namespace zelk {

// Threads: shared, as every ICompiler.
class CompilerMySql final : public ICompiler {
 public:
  // Empty dictionaries, the dialect's quotes, hook and traits.
  CompilerMySql();

  Error LoadDbDictionary(std::string_view dbName, sql::DB& db) override;
  Result<std::string> Parse(std::string_view sql) const override { return compiler.Parse(sql); }
  CompileOutcome compile(std::string_view sql) const override { return compiler.compile(sql); }
  Result<std::string> parseInsertSQL(const parseInsertInfo& p) const override;
  Result<std::string> parseEntitySQL(std::string_view sql) const override {
    return compiler.parseEntityStatement(sql);
  }

  Compiler compiler;
};

// The compiler of database `dbName` on the server `serverKey` (the
// executor's ServerKey()), built and loaded through `db` the first time the
// pair is asked for in the process, then taken from a process-wide cache. A
// failed catalogue load is not reported: that compiler refuses the tables it
// does not know, and it is not kept, so the next call loads again. The
// compiler keeps statements to the database's own tables (OwnTablesOnly).
std::shared_ptr<ICompiler> newCompilerMysql(std::string_view dbName, sql::DB& db,
                                            std::string_view serverKey = {});

// The dialect hook and its function map.
Error onCompilerMySql(const Compiler& w, Node& node);
Error mysqlParseFunction(const Compiler& w, Node& node);

}  // namespace zelk
