// The insert strategies: how each server returns the key it generated for a
// new row, and how that key is written back into the record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/compiler.h"
#include "zelk/dbscaner.h"
#include "zelk/entity_type.h"
#include "zelk/error.h"
#include "zelk/sql/sql.h"

namespace zelk {

// What inserting one record type into one tenant database sends, worked out
// once and then shared by every insert of that type there: building and
// compiling the statement costs more than running it.
struct InsertPlan {
  EntityTypeRef entity;   // the record's entity type
  EntityFieldRef key;     // the key column the server generates, or null
  parseInsertInfo info;   // the compiled INSERT, its table and key columns
  std::string statement;  // what the strategy sends, key clause included
  // Where each argument is read, in placeholder order: fields of the record,
  // read in place by the driver (see sql::RecordArgs).
  std::vector<sql::FieldArg> args;
  // The arguments that are time points, by index into args, and their
  // fields' names: checked against what the server's time column holds.
  std::vector<std::pair<std::size_t, std::string>> timeArgs;
  // The row a key-returning clause sends back (PostgreSQL's RETURNING): the
  // key columns, then the defaulted ones, bound to the record's fields once.
  // A row of other columns is bound by name as it comes.
  std::vector<std::string> returnedColumns;
  std::optional<detail::RowBinder> returnedRow;
};

// One record's insert.
struct InsertRequest {
  sql::DB& pool;               // the tenant's open pool
  const ICompiler& compiler;   // the tenant's compiler (for the undo)
  const InsertPlan& plan;      // the statement and its columns
  const sql::RecordArgs args;  // the record's values, in plan.args' order
  void* record;                // where the generated values are written back
  bool writable;               // false: the record is const, nothing is written
};

// How one kind of server inserts: the statement it sends for a compiled
// INSERT (built once per plan), and the run of one record.
struct InsertStrategy {
  Result<std::string> (*statement)(const ICompiler& compiler, const parseInsertInfo& info,
                                   bool generatesKey);
  // Runs the statement and writes back what the server generated. A row
  // whose key cannot be written back is deleted again, and the insert fails.
  Error (*run)(const InsertRequest& request);
};

// SQL Server: OUTPUT INSERTED.<key> returns the generated key.
Result<std::string> mssqlInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                         bool generatesKey);
Error mssqlInsertRun(const InsertRequest& request);
inline constexpr InsertStrategy mssqlInsert{mssqlInsertStatement, mssqlInsertRun};

// MySQL: the INSERT alone, then the execution result's last insert id.
Result<std::string> mysqlInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                         bool generatesKey);
Error mysqlInsertRun(const InsertRequest& request);
inline constexpr InsertStrategy mysqlInsert{mysqlInsertStatement, mysqlInsertRun};

// PostgreSQL: RETURNING the key and the defaulted columns, read into the
// record by name.
Result<std::string> pgInsertStatement(const ICompiler& compiler, const parseInsertInfo& info,
                                      bool generatesKey);
Error pgInsertRun(const InsertRequest& request);
inline constexpr InsertStrategy pgInsert{pgInsertStatement, pgInsertRun};

// Writes a generated key into an integer field of any width; an error when
// the field is not an integer or the key does not fit it.
Error storeKey(const EntityField& key, void* record, long long value);

// Deletes the row that an insert has just stored when the key the server
// generated could not be written back: the caller sees the insert fail, and
// a retry must not leave a second copy. Returns `cause`, with the undo's
// error added when that failed too.
Error undoInsert(sql::DB& pool, const ICompiler& compiler, const parseInsertInfo& info,
                 const sql::Args& keys, const Error& cause);

}  // namespace zelk
