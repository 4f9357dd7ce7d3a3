// Inserting a record on SQL Server.
#include <optional>

#include "data/insert.h"

namespace zelk {

Result<std::string> mssqlInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                         bool generatesKey) {
  if (!generatesKey) return {info.SqlInsert, Error()};
  return compiler.parseInsertSQL(info);
}

Error mssqlInsertRun(const InsertRequest& r) {
  if (!r.plan.key) return r.pool.Exec(r.plan.statement, r.args).err;
  sql::Args params;
  params.reserve(r.args.size());
  for (std::size_t i = 0; i < r.args.size(); ++i) params.push_back(r.args.ValueAt(i));
  std::optional<long long> generated;
  if (Error scanErr = r.pool.QueryRow(r.plan.statement, params).Scan(&generated)) return scanErr;
  if (!generated) return Error();
  if (Error stored = storeKey(*r.plan.key, r.record, *generated)) {
    return undoInsert(r.pool, r.compiler, r.plan.info, {sql::Value(*generated)}, stored);
  }
  return Error();
}

}  // namespace zelk
