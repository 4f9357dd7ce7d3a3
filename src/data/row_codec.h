// The engine-neutral encoding of a row's values, shared by export files and
// by the digests that exports, imports and moves compare: one tag byte per
// value, then its bytes, big-endian. Whichever server a value was read
// from, it encodes to the same bytes when it is the same value of its
// column's kind.
//
//   tag  value           bytes that follow
//   0    NULL            none
//   1    signed integer  8, two's complement
//   2    unsigned        8
//   3    floating point  8, IEEE 754 binary64 (a 32-bit float widened exactly)
//   4    boolean         1: 0 or 1
//   5    text            4 (length), then the bytes as stored, any bytes
//   6    time point      8: microseconds since 1970-01-01T00:00:00Z, signed
//   7    decimal         4 (length), then the number's shortest exact text
//   8    UUID            16
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/value.h"

namespace zelk::detail {

enum class ValueTag : std::uint8_t {
  Null = 0,
  Int = 1,
  Uint = 2,
  Float = 3,
  Bool = 4,
  Text = 5,
  Time = 6,
  Decimal = 7,
  Uuid = 8,
};

// The tag that non-NULL values of a column of `kind` carry.
ValueTag tagOfKind(Kind kind);

// Appends `v`, read from a column of `kind` on any server, in its encoding.
// Fails when `v` is not a value of that kind (a text that is no number for
// an integer column, an integer out of range).
Error encodeValue(const sql::Value& v, Kind kind, std::string& out);

// Reads the value at `pos` of `row` for a column of `kind` into `v`, as a
// statement binds it, and moves `pos` past it. Fails on a tag of another
// kind, a NULL where `nullable` is false, and bytes that end early.
Error decodeValue(std::string_view row, std::size_t& pos, Kind kind, bool nullable, sql::Value& v);

// A decimal number's text with its redundant zeros and sign gone ("-012.50"
// -> "-12.5", "-0.00" -> "0"); other text unchanged.
std::string shortestDecimal(std::string_view text);

// SHA-256 over rows, fed as they come.
class RowDigest {
 public:
  RowDigest();
  ~RowDigest();
  RowDigest(const RowDigest&) = delete;
  RowDigest& operator=(const RowDigest&) = delete;

  void Add(std::string_view bytes);
  // 64 lower-case hex digits; the digest starts again afterwards.
  std::string Finish();

 private:
  EVP_MD_CTX* ctx_;
};

// Big-endian fixed-width integers, for the encoding and the file.
void appendU32(std::string& out, std::uint32_t v);
void appendU64(std::string& out, std::uint64_t v);
std::uint32_t readU32(const char* p);
std::uint64_t readU64(const char* p);

}  // namespace zelk::detail
