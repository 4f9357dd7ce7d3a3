// The result of a tenant query: a cursor that reads its rows into records,
// maps or JSON text.
//
//   auto [rows, err] = tenant->Query("SELECT code, title FROM employees WHERE id > ?", {7});
//   std::vector<demo::Employees> list;
//   if (auto e = rows.Scan(&list)) ...;      // or rows.ToMap(), rows.ToJSON()
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"

namespace zelk {

// One row as column name -> value.
using RowMap = std::map<std::string, sql::Value>;

// A tenant query's result, around the access layer's cursor (sql::Cursor).
// The owner closes it (the destructor does too).
// Threads: one at a time. Lifetime: holds a connection until closed; may
// outlive the handle that made it.
class Rows {
 public:
  Rows() = default;
  explicit Rows(sql::Cursor cursor) : cursor_(std::move(cursor)) {}

  Error Close() { return cursor_.Close(); }
  Result<std::vector<sql::ColumnType>> ColumnTypes() const { return cursor_.ColumnTypes(); }
  Result<std::vector<std::string>> Columns() const { return cursor_.Columns(); }
  Error Err() const { return cursor_.Err(); }
  bool Next() { return cursor_.Next(); }
  bool NextResultSet() { return cursor_.NextResultSet(); }

  // Appends one record per remaining row to `*dest`. Records appended before
  // a failing row stay; the error of the row, or the one that ended the
  // stepping, is returned.
  template <class T>
  Error Scan(std::vector<T>* dest) {
    return scanInto(TypeOf<std::vector<T>>(), dest);
  }

  // Every remaining row as a map; byte strings become text. On failure the
  // rows read so far are dropped and the error is returned.
  Result<std::vector<RowMap>> ToMap();
  // Every remaining row as a JSON array of objects: members sorted by name,
  // two-space indentation, "<", ">", "&" escaped, times in RFC 3339. "[]"
  // when there are no rows. Reading errors are returned, not hidden.
  Result<std::string> ToJSON();

  sql::Cursor& Cursor() { return cursor_; }

 private:
  Error scanInto(TypeInfo listType, void* list);
  sql::Cursor cursor_;
};

// JSON text of rows as Rows::ToJSON writes it.
std::string RowsToJSON(const std::vector<RowMap>& rows);

}  // namespace zelk
