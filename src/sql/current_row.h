// The row an open result is on, and the reading of its columns: what a
// Cursor does between two steps, and what a RowView does for a result read
// in place (DB::QueryEach).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sql/driver.h"

namespace zelk::sql::detail {

class CurrentRow {
 public:
  explicit CurrentRow(DriverRows& rows) : rows_(&rows), lazy_(rows.LazyDecode()) {}

  // Steps to the next row of the result's current set; false at its end or
  // on error, which is then stored in `err`.
  bool next(Error& err);
  // Off any row: a new result set, or the result closed.
  void leave() { onRow_ = false; }
  bool onRow() const { return onRow_; }

  const std::vector<std::string>& columns() const { return rows_->Columns(); }
  std::size_t columnCount() const { return lazy_ ? rows_->Columns().size() : row_.size(); }

  // Column `i` (< columnCount()) as the driver decodes it; decoded once per
  // row, when first asked for, by drivers that decode lazily.
  const Value& value(std::size_t i);
  bool isNull(std::size_t i) { return lazy_ ? rows_->IsNull(i) : row_[i].IsNull(); }

  // The conversions of Cursor::ScanInto, ScanColumn and ScanRecord, on a row
  // (the caller checks that there is one).
  Error scanInto(std::span<const Dest> dest);
  Error scanColumn(std::size_t i, const Dest& dest);
  Error scanRecord(const ColumnTargets& targets, void* record);

 private:
  bool decoded(std::size_t i) const {
    return i < decodedFor_.size() && decodedFor_[i] == rowNumber_;
  }
  Error assign(std::size_t i, const Dest& dest);
  Error assignTarget(std::size_t i, const ColumnTarget& t, char* base);
  Error scanError(std::size_t i, const Error& why) const;

  DriverRows* rows_;
  // The row's Values: filled by Next for drivers that decode eagerly; for
  // lazy ones sized at the first read of a column, so that rows that go
  // straight into records (scanRecord) never allocate it.
  std::vector<Value> row_;
  // For lazy drivers: the row number each Value of `row_` was decoded for.
  std::vector<std::uint64_t> decodedFor_;
  std::uint64_t rowNumber_ = 0;
  bool lazy_;
  bool onRow_ = false;
};

}  // namespace zelk::sql::detail
