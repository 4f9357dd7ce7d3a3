// The bare client side of zelk-perf: the benchmark's query and insert done
// directly with libpq or MariaDB Connector/C, reading every column of every
// row into a demo::Employees record. This is the floor zelk is measured
// against, so it does what careful hand-written client code would do:
// one prepared statement reused for every run, result columns matched to
// fields by name once per result, per-row work limited to decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "demo/model.h"

namespace perf {

// The scalar columns of Employees, in the table's column order.
enum class Column : std::uint8_t {
  CreatedOn,
  CreatedBy,
  UpdatedOn,
  UpdatedBy,
  Description,
  EmployeeId,
  Code,
  FirstName,
  LastName,
  Gender,
  BirthDate,
  Address,
  Phone,
  Email,
  Title,
  BasicSalary,
  DepartmentId,
  UserId,
  Unknown,  // a result column without a field: read and dropped
};

// The column's name as the table spells it ("CreatedOn"), or "" for Unknown.
std::string_view ColumnName(Column c);
// The column called exactly `name` (names match case-sensitively, as
// zelk's scanner matches them), or Unknown.
Column ColumnByName(std::string_view name);

// Every column an INSERT writes: all but the generated key, in column order.
const std::vector<Column>& InsertColumns();

// How the bare client reaches the tenant database.
struct RawSettings {
  std::string host;
  long long port = 0;
  std::string user;
  std::string password;
  std::string database;
};

class RawClient {
 public:
  virtual ~RawClient() = default;

  // Prepares `select` (the compiled benchmark query, one integer
  // placeholder) and `insert` (the compiled INSERT of InsertColumns(),
  // without any key-returning clause: the client adds its own) once.
  virtual bool Prepare(const std::string& select, const std::string& insert) = 0;

  // Runs the prepared query with `minLength`; a fresh vector per call with
  // every row read into a record. Sets ok to false (see Error()) on failure.
  virtual std::vector<demo::Employees> Select(long long minLength, bool& ok) = 0;

  // Runs the prepared INSERT for `e` and writes the generated key into
  // e.EmployeeId; on PostgreSQL also the CreatedOn the server returns, as
  // zelk's insert there returns and reads back the defaulted columns.
  virtual bool Insert(demo::Employees& e) = 0;

  // A statement without arguments (BEGIN, COMMIT).
  virtual bool Exec(const std::string& sql) = 0;

  virtual const std::string& Error() const = 0;
};

// `binaryResults`: the query's rows come back in binary format rather than
// text (the second PostgreSQL variant; arguments stay text either way).
std::unique_ptr<RawClient> ConnectPostgres(const RawSettings& settings, std::string& error,
                                           bool binaryResults = false);
std::unique_ptr<RawClient> ConnectMysql(const RawSettings& settings, std::string& error);

// Column `c` of a NULL cell: nullable fields are emptied; false for a
// field that cannot be NULL (a fault of the data).
bool SetNullColumn(demo::Employees& e, Column c);
// The text `v` (length `len`) of column `c`, as PostgreSQL prints it, into
// its field; false when it does not read.
bool DecodePgText(demo::Employees& e, Column c, const char* v, int len);

// Reads "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" (a trailing "+00" offset ignored)
// as UTC microseconds since 1970; false when malformed.
bool ParseTimestamp(std::string_view text, std::int64_t& unixMicros);
// Writes "YYYY-MM-DD HH:MM:SS.ffffff" into `out` (at least 27 bytes);
// returns the length.
std::size_t FormatTimestamp(std::int64_t unixMicros, char* out);

}  // namespace perf
