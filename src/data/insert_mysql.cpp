// Inserting a record on MySQL.
#include "data/insert.h"

namespace zelk {

Result<std::string> mysqlInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                         bool /*generatesKey*/) {
  // The rewrite adds a second statement that reads the row back; the last
  // insert id of the execution result gives the key without it.
  auto [rewritten, err] = compiler.parseInsertSQL(info);
  if (err) return {{}, err};
  std::size_t end = rewritten.find('\n');
  if (end != std::string::npos) rewritten.resize(end);
  return {std::move(rewritten), Error()};
}

Error mysqlInsertRun(const InsertRequest& r) {
  auto [result, execErr] = r.pool.Exec(r.plan.statement, r.args);
  if (execErr) return execErr;
  if (!r.plan.key) return Error();
  auto [id, idErr] = result.LastInsertId();
  if (idErr) return idErr;
  if (Error stored = storeKey(*r.plan.key, r.record, id)) {
    return undoInsert(r.pool, r.compiler, r.plan.info, {sql::Value(id)}, stored);
  }
  return Error();
}

}  // namespace zelk
