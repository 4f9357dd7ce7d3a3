// The insert strategies: how each server returns the key it generated for a
// new row, and how that key is written back into the record.
#pragma once

#include "zelk/compiler.h"
#include "zelk/entity_type.h"
#include "zelk/error.h"
#include "zelk/sql/sql.h"

namespace zelk {

// One record's insert, compiled for the tenant's server.
struct InsertRequest {
  sql::DB& pool;                // the tenant's open pool
  const ICompiler& compiler;    // the tenant's compiler
  const EntityType& entity;     // the record's entity type
  const EntityFieldRef& key;    // the key column the server generates, or null
  const parseInsertInfo& info;  // the compiled INSERT, its table and key columns
  const sql::Args& params;      // the INSERT's arguments
  void* record;                 // where the generated values are written back
  bool writable;                // false: the record is const, nothing is written
};

// Runs the INSERT and writes back what the server generated. A row whose key
// cannot be written back is deleted again, and the insert fails.
using InsertStrategy = Error (*)(const InsertRequest& request);

// SQL Server: OUTPUT INSERTED.<key> returns the generated key.
Error mssqlInsert(const InsertRequest& request);
// MySQL: the INSERT alone, then the execution result's last insert id.
Error mysqlInsert(const InsertRequest& request);
// PostgreSQL: RETURNING the key and the defaulted columns, read into the
// record by name.
Error pgInsert(const InsertRequest& request);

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
