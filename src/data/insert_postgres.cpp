// Inserting a record on PostgreSQL.
#include "data/insert.h"
#include "zelk/dbscaner.h"

namespace zelk {

Result<std::string> pgInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                      bool /*generatesKey*/) {
  return compiler.parseInsertSQL(info);
}

Error pgInsertRun(const InsertRequest& r) {
  auto [cursor, queryErr] = r.pool.Query(r.plan.statement, r.args);
  if (queryErr) return queryErr;
  struct CloseOnExit {
    sql::Cursor& rows;
    ~CloseOnExit() { (void)rows.Close(); }  // after an error, that error is the one told
  } closer{cursor};
  // No column names may mean a closed cursor.
  if (cursor.ColumnCount() == 0) {
    if (Error colErr = cursor.Columns().err) return colErr;
  }
  while (cursor.Next()) {
    if (!r.writable) continue;  // nothing the server generated needs writing back
    const std::vector<std::string>& columns = cursor.ColumnNames();
    Error scanErr = columns == r.plan.returnedColumns
                        ? r.plan.returnedRow->Scan(cursor, r.record)
                        : scanRowToStruct(cursor, r.plan.entity->Type(), r.record, columns);
    if (scanErr) {
      // The key columns come first in the returned row.
      sql::Args keys;
      for (std::size_t i = 0; i < r.plan.info.keyColsNames.size() && i < columns.size(); ++i) {
        keys.push_back(cursor.At(i));
      }
      (void)cursor.Close();  // frees the connection for the undo; the scan's error is told
      return undoInsert(r.pool, r.compiler, r.plan.info, keys, scanErr);
    }
  }
  if (Error stepErr = cursor.Err()) return stepErr;
  return cursor.Close();
}

}  // namespace zelk
