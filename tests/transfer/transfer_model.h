// The model of the transfer tests: a ledger with a column of every value
// type (nullable ones too, support/every_value.h) and lines it owns, whose
// rows refer to its rows; rows of it that every server holds exactly, and
// what they look like read back.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/every_value.h"
#include "zelk/entities.h"
#include "zelk/reflect.h"

namespace transfertest {

struct LedgerLines {
  long long Id = 0;
  long long LedgerId = 0;
  std::string Memo;
  friend bool operator==(const LedgerLines&, const LedgerLines&) = default;
};
ZELK_RECORD(LedgerLines, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(LedgerId),
            ZELK_FIELD(Memo, "nvarchar(200)"))

struct Ledger : zelk::testenv::EveryValue {
  long long Id = 0;
  std::optional<zelk::Decimal> MaybeAmount;
  std::vector<LedgerLines> Lines;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};
ZELK_RECORD(Ledger, ZELK_FIELD(Id, "pk;df:auto"), ZELK_EMBED(zelk::testenv::EveryValue),
            ZELK_FIELD(MaybeAmount), ZELK_FIELD(Lines, "fk:LedgerId"))

inline void RegisterModel() {
  zelk::_entities.entitiesTypes.clear();
  zelk::Error err = zelk::AddEntities(Ledger{});
  if (err) throw zelk::Failure(err.Message());
}

// Rows at the edges of what both servers hold: the extremes of each
// integer column's type on both (MySQL's TINYINT, SMALLINT and INT are
// signed), floats that no short decimal carries, texts with quotes,
// backslashes and characters outside ASCII, time points in whole seconds
// before 1970 and at the zero time point, decimals of two places, NULLs.
inline std::vector<Ledger> EdgeRows() {
  using namespace std::chrono;
  Ledger low;
  low.I8 = -128;
  low.I16 = -32768;
  low.I32 = INT32_MIN;
  low.I64 = INT64_MIN;
  low.U = 0;
  low.U8 = 0;
  low.U16 = 0;
  low.U32 = 0;
  low.U64 = 0;
  low.F32 = 0.1f;
  low.F64 = 1e-300;
  low.Text = "";
  low.Flag = false;
  low.When = zelk::TimePoint();
  low.Amount = zelk::Decimal{"-99999999.99"};
  low.Key = *zelk::Uuid::Parse("00000000-0000-0000-0000-000000000001");

  Ledger high;
  high.I8 = 127;
  high.I16 = 32767;
  high.I32 = INT32_MAX;
  high.I64 = INT64_MAX;
  high.U = 2147483647ULL;
  high.U8 = 127;
  high.U16 = 32767;
  high.U32 = 2147483647U;
  high.U64 = 9223372036854775807ULL;
  high.F32 = -123456.789f;
  high.F64 = 0.30000000000000004;
  high.Text = "it's a \"quoted\" \\ back\\slash; ünïcødé ✓ 😀 -- DROP TABLE Ledger";
  high.Flag = true;
  high.When =
      zelk::TimePoint(sys_days{year{1969} / 7 / 20} + hours{20} + minutes{17} + seconds{40});
  high.Amount = zelk::Decimal{"12.50"};
  high.Key = *zelk::Uuid::Parse("ffeeddcc-bbaa-9988-7766-554433221100");
  high.MaybeInt = -7;
  high.MaybeText = "present";
  high.MaybeWhen =
      zelk::TimePoint(sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59});
  high.MaybeAmount = zelk::Decimal{"0.01"};

  Ledger plain = high;
  plain.Text = std::string(3000, 'x');
  plain.MaybeText = "";
  plain.Amount = zelk::Decimal{"0.00"};
  plain.MaybeInt.reset();
  return {low, high, plain};
}

}  // namespace transfertest
