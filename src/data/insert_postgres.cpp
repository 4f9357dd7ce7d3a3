// Inserting a record on PostgreSQL.
#include "data/insert.h"
#include "zelk/dbscaner.h"

namespace zelk {

Error pgInsert(const InsertRequest& r) {
  auto [rewritten, err] = r.compiler.parseInsertSQL(r.info);
  if (err) return err;
  auto [cursor, queryErr] = r.pool.Query(rewritten, r.params);
  if (queryErr) return queryErr;
  struct CloseOnExit {
    sql::Rows& rows;
    ~CloseOnExit() { rows.Close(); }
  } closer{cursor};
  auto [columns, colErr] = cursor.Columns();
  if (colErr) return colErr;
  while (cursor.Next()) {
    if (!r.writable) continue;  // nothing the server generated needs writing back
    if (Error scanErr = scanRowToStruct(cursor, r.entity.Type(), r.record, columns)) {
      // The key columns come first in the returned row.
      sql::Args keys;
      for (std::size_t i = 0; i < r.info.keyColsNames.size() && i < columns.size(); ++i) {
        keys.push_back(cursor.At(i));
      }
      cursor.Close();  // frees the connection for the undo
      return undoInsert(r.pool, r.compiler, r.info, keys, scanErr);
    }
  }
  return cursor.Err();
}

}  // namespace zelk
