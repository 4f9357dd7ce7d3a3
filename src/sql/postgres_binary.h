// PostgreSQL's type OIDs and the binary result format of the types the
// "postgres" driver reads in it.
//
// A prepared statement whose result columns are all of these types has its
// later results sent in binary format: numbers and times then arrive as
// fixed-size integers in network byte order instead of text to parse. Every
// reading of a binary cell gives what the text of the same value gives
// (postgres.cpp's text conversions are the reference): the same Value, the
// same typed destination written, the same refusals. Where the text is not
// a value of the type (an infinite timestamp, a date BC, a five-digit year)
// the Value is the text the server would have sent.
#pragma once

#include <postgres_ext.h>

#include <cstdint>

#include "zelk/sql/scan.h"
#include "zelk/sql/value.h"

namespace zelk::sql::detail {

// Type OIDs from pg_type.h (stable across server versions).
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
};

// Whether columns of type `oid` are read in binary format. Left out are the
// types whose binary form is not simply their value (numeric's digit groups,
// jsonb's version byte, arrays, extension types without a fixed OID).
bool PgBinaryReadable(Oid oid);

// A binary int2, int4 or int8 cell (told apart by its length).
bool PgBinaryInteger(const char* v, int len, std::int64_t& out);

// A binary float8 cell, or a float4 one as the double its text reads as (a
// float4 prints as the shortest text that reads back as it, so 1.1 and not
// 1.100000023841858).
bool PgBinaryDouble(const char* v, int len, double& out);

// A binary float4 cell as it is.
bool PgBinaryFloat(const char* v, int len, float& out);

// A binary date (4 bytes) or timestamp (8) cell, when it is a time point a
// text of the server reads as: the years 1 to 9999.
bool PgBinaryTime(const char* v, int len, TimePoint& out);

// A binary cell of a readable type as a Value.
void PgDecodeBinary(Oid oid, const char* v, int len, Value& out);

// A binary cell of a readable type into `dest`, when the column's type is
// the destination's own; false leaves the Value path to do it.
bool PgScanBinary(Oid oid, const char* v, int len, const Dest& dest);

}  // namespace zelk::sql::detail
