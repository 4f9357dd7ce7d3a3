// A record with a column of every value type the library stores, nullable
// ones too, for the tests that write and read each type on every server:
// embedded (a public base) in the records of those tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelk/entities.h"
#include "zelk/reflect.h"

namespace zelk::testenv {

struct EveryValue {
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  unsigned long long U = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  bool Flag = false;
  zelk::TimePoint When;
  zelk::Decimal Amount;
  zelk::Uuid Key;
  std::optional<long long> MaybeInt;
  std::optional<std::string> MaybeText;
  std::optional<zelk::TimePoint> MaybeWhen;
  friend bool operator==(const EveryValue&, const EveryValue&) = default;
};
ZELK_RECORD(EveryValue, ZELK_FIELD(I8), ZELK_FIELD(I16), ZELK_FIELD(I32), ZELK_FIELD(I64),
            ZELK_FIELD(U), ZELK_FIELD(U8), ZELK_FIELD(U16), ZELK_FIELD(U32), ZELK_FIELD(U64),
            ZELK_FIELD(F32), ZELK_FIELD(F64), ZELK_FIELD(Text), ZELK_FIELD(Flag), ZELK_FIELD(When),
            ZELK_FIELD(Amount), ZELK_FIELD(Key), ZELK_FIELD(MaybeInt), ZELK_FIELD(MaybeText),
            ZELK_FIELD(MaybeWhen))

}  // namespace zelk::testenv
