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
  // on error, which is then stored in `err`. Inline, as scanRecord: both run
  // once per row.
  bool next(Error& err) {
    onRow_ = rows_->Next(row_, err);
    if (onRow_) ++rowNumber_;
    return onRow_;
  }
  // Off any row: a new result set (of other columns, maybe), or the result
  // closed.
  void leave() {
    onRow_ = false;
    columns_ = kUnknown;
  }
  bool onRow() const { return onRow_; }
  // Rows stepped onto so far, over every result set.
  std::uint64_t rowsRead() const { return rowNumber_; }

  const std::vector<std::string>& columns() const { return rows_->Columns(); }
  std::size_t columnCount() const {
    if (!lazy_) return row_.size();
    // Asked of the driver once per result set, not once per row.
    if (columns_ == kUnknown) columns_ = rows_->Columns().size();
    return columns_;
  }

  // Column `i` (< columnCount()) as the driver decodes it; decoded once per
  // row, when first asked for, by drivers that decode lazily.
  const Value& value(std::size_t i);
  bool isNull(std::size_t i) { return lazy_ ? rows_->IsNull(i) : row_[i].IsNull(); }

  // The conversions of Cursor::ScanInto, ScanColumn and ScanRecord, on a row
  // (the caller checks that there is one).
  Error scanInto(std::span<const Dest> dest);
  Error scanColumn(std::size_t i, const Dest& dest);
  Error scanRecord(const ColumnTargets& targets, void* record) {
    const std::size_t n = targets.size();
    if (n > columnCount()) return wrongDestinationCount(n);
    char* base = static_cast<char*>(record);
    for (std::size_t i = rows_->ScanRow(targets, record, 0); i < n;
         i = rows_->ScanRow(targets, record, i + 1)) {
      if (auto e = assignTarget(i, targets[i], base)) return scanError(i, e);
    }
    return {};
  }

 private:
  bool decoded(std::size_t i) const {
    return i < decodedFor_.size() && decodedFor_[i] == rowNumber_;
  }
  Error assign(std::size_t i, const Dest& dest);
  Error assignTarget(std::size_t i, const ColumnTarget& t, char* base);
  Error scanError(std::size_t i, const Error& why) const;
  // "sql: expected N destination arguments in Scan, not M".
  Error wrongDestinationCount(std::size_t destinations) const;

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
  static constexpr std::size_t kUnknown = ~std::size_t(0);
  mutable std::size_t columns_ = kUnknown;  // of the current set, for lazy drivers
};

}  // namespace zelk::sql::detail
