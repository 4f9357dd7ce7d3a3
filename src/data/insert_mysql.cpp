// Inserting a record on MySQL.
#include <string_view>

#include "data/insert.h"

namespace zelk {

Error mysqlInsert(const InsertRequest& r) {
  auto [rewritten, err] = r.compiler.parseInsertSQL(r.info);
  if (err) return err;
  std::string_view insert = rewritten;
  insert = insert.substr(0, insert.find('\n'));
  auto [result, execErr] = r.pool.Exec(insert, r.params);
  if (execErr) return execErr;
  if (!r.key) return Error();
  auto [id, idErr] = result.LastInsertId();
  if (idErr) return idErr;
  if (Error stored = storeKey(*r.key, r.record, id)) {
    return undoInsert(r.pool, r.compiler, r.info, {sql::Value(id)}, stored);
  }
  return Error();
}

}  // namespace zelk
