// Inserting a record on PostgreSQL.
#include <algorithm>
#include <optional>

#include "data/insert.h"
#include "zelk/dbscaner.h"

namespace zelk {

Result<std::string> pgInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                      bool /*generatesKey*/) {
  return compiler.parseInsertSQL(info);
}

namespace {

// Reads the row RETURNING sent back into the record: with the plan's binding
// when its columns are the ones the plan asked for, else by name.
Error scanReturned(const InsertRequest& r, sql::RowView& row) {
  const std::vector<std::string>& columns = row.ColumnNames();
  if (columns == r.plan.returnedColumns) return r.plan.returnedRow->Scan(row, r.record);
  return scanRowToStruct(row, r.plan.entity->Type(), r.record, columns);
}

// The returned row's key values: the key columns come first in it.
sql::Args returnedKeys(const InsertRequest& r, const sql::RowView& row) {
  sql::Args keys;
  const std::size_t n = std::min(r.plan.info.keyColsNames.size(), row.ColumnNames().size());
  for (std::size_t i = 0; i < n; ++i) keys.push_back(row.At(i));
  return keys;
}

}  // namespace

Error pgInsertRun(const InsertRequest& r) {
  // Set when a returned row could not be written back: its keys, for the undo.
  std::optional<sql::Args> unwritten;
  Error err = r.pool.QueryEach(r.plan.statement, r.args, [&](sql::RowView& row) {
    if (!r.writable) return Error();  // nothing the server generated needs writing back
    Error scanErr = scanReturned(r, row);
    if (scanErr) unwritten = returnedKeys(r, row);
    return scanErr;  // ends the reading: the scan's error is the one told
  });
  // QueryEach has given the connection back: the undo may take it.
  if (unwritten) return undoInsert(r.pool, r.compiler, r.plan.info, *unwritten, err);
  return err;
}

}  // namespace zelk
