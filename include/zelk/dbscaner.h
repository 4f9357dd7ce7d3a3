// Reading result rows into records.
//
// Result columns bind to record fields by exact, case-sensitive name. Every
// column value type binds, and so do nullable fields (std::optional /
// std::shared_ptr of a value type: NULL leaves them empty) and the fields of
// embedded records, where a field of the record itself hides an embedded one
// of the same name. Columns without a field are read and dropped. A NULL
// into a non-nullable field, or a value that does not fit its field, fails
// the scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelk/concurrent_map.h"
#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"

namespace zelk {

// Where a column's value goes in a record.
struct FieldMeta {
  std::size_t Offset = 0;  // from the start of the outer record
  TypeInfo Typ;            // the field's declared type
};

using FieldMap = std::unordered_map<std::string, FieldMeta, StringHash, std::equal_to<>>;

// The field map of record type `type`: one entry per field that a column can
// fill, embedded records flattened. Built once per type and kept.
std::shared_ptr<const FieldMap> buildFieldMap(TypeInfo type);
std::shared_ptr<const FieldMap> buildFieldMapNoCache(TypeInfo type);

namespace detail {

// The columns of one result bound to the fields of one record type, worked
// out once per result shape so that each row costs no lookups: the driver
// reads a whole row into the record in one call.
// Threads: read-only once built: shared.
class RowBinder {
 public:
  RowBinder(const FieldMap& fields, const std::vector<std::string>& columns);

  // Reads the cursor's current row into `record`.
  Error Scan(sql::Cursor& rows, void* record) const { return rows.ScanRecord(targets_, record); }
  // Reads a row of a result read in place into `record`.
  Error Scan(sql::RowView& row, void* record) const { return row.ScanRecord(targets_, record); }

 private:
  sql::ColumnTargets targets_;
};

// Reads every remaining row of `rows` into the list at `list`, whose type is
// `listType` (a list of records). Closes the cursor on every way out. On
// error the list is left empty.
Error fetchAllRowsInto(sql::Cursor& rows, TypeInfo listType, void* list);

}  // namespace detail

// Reads the cursor's current row into the record `dest` of type `recordType`.
// Does not step the cursor.
Error scanRowToStruct(sql::Cursor& rows, TypeInfo recordType, void* dest,
                      const std::vector<std::string>& columns);
// The same for a row of a result read in place.
Error scanRowToStruct(sql::RowView& row, TypeInfo recordType, void* dest,
                      const std::vector<std::string>& columns);

// All remaining rows of `rows` as records of type T; the cursor is closed on
// every way out. An error that ends the stepping early is reported.
template <class T>
Result<std::vector<T>> fetchAllRows(sql::Cursor rows) {
  Result<std::vector<T>> out;
  out.err = detail::fetchAllRowsInto(rows, TypeOf<std::vector<T>>(), &out.value);
  return out;
}

}  // namespace zelk
