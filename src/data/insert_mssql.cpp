// Inserting a record on SQL Server.
#include <optional>

#include "data/insert.h"

namespace zelk {

Error mssqlInsert(const InsertRequest& r) {
  if (!r.key) return r.pool.Exec(r.info.SqlInsert, r.params).err;
  auto [rewritten, err] = r.compiler.parseInsertSQL(r.info);
  if (err) return err;
  std::optional<long long> generated;
  if (Error scanErr = r.pool.QueryRow(rewritten, r.params).Scan(&generated)) return scanErr;
  if (!generated) return Error();
  if (Error stored = storeKey(*r.key, r.record, *generated)) {
    return undoInsert(r.pool, r.compiler, r.info, {sql::Value(*generated)}, stored);
  }
  return Error();
}

}  // namespace zelk
