// Reading the columns of the row a result is on, for a Cursor and a
// RowView.
#include "sql/current_row.h"

#include <string>

namespace zelk::sql::detail {

const Value& CurrentRow::value(std::size_t i) {
  if (lazy_ && !decoded(i)) {
    // A new result set may have another number of columns.
    const std::size_t n = columnCount();
    if (row_.size() != n) row_.resize(n);
    if (decodedFor_.size() != n) decodedFor_.assign(n, 0);
    rows_->DecodeColumn(i, row_[i]);
    decodedFor_[i] = rowNumber_;
  }
  return row_[i];
}

// Column `i` of the current row into `dest`: straight from the driver's
// buffers when it can, else through the decoded Value.
Error CurrentRow::assign(std::size_t i, const Dest& dest) {
  if (lazy_ && !dest.nullable() && dest.type() != Dest::Type::Discard &&
      dest.type() != Dest::Type::Value && !decoded(i) && !rows_->IsNull(i) &&
      rows_->ScanDirect(i, dest)) {
    return {};
  }
  return dest.Assign(value(i));
}

// Column `i` into its target in the record at `base`, through the generic
// path (the driver left it).
Error CurrentRow::assignTarget(std::size_t i, const ColumnTarget& t, char* base) {
  if (t.type == Dest::Type::Discard) return {};
  void* field = base + t.offset;
  if (t.nullable) {
    if (isNull(i)) {
      t.nullable->reset(field);
      return {};
    }
    field = t.nullable->emplace(field);
  }
  return assign(i, Dest::OfKind(t.kind, field));
}

Error CurrentRow::scanError(std::size_t i, const Error& why) const {
  std::string msg = "sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                    columns()[i] + "\": " + why.Message();
  return Error(std::move(msg));
}

Error CurrentRow::scanInto(std::span<const Dest> dest) {
  if (dest.size() != columnCount()) return wrongDestinationCount(dest.size());
  for (std::size_t i = 0; i < dest.size(); ++i) {
    if (auto e = assign(i, dest[i])) return scanError(i, e);
  }
  return {};
}

Error CurrentRow::scanColumn(std::size_t i, const Dest& dest) {
  if (i >= columnCount()) return Error("sql: column index " + std::to_string(i) + " out of range");
  if (auto e = assign(i, dest)) return scanError(i, e);
  return {};
}

Error CurrentRow::wrongDestinationCount(std::size_t destinations) const {
  return Error("sql: expected " + std::to_string(columnCount()) +
               " destination arguments in Scan, not " + std::to_string(destinations));
}

}  // namespace zelk::sql::detail

namespace zelk::sql {

const std::vector<std::string>& RowView::ColumnNames() const {
  return row_.columns();
}

Error RowView::ScanRecord(const ColumnTargets& targets, void* record) {
  return row_.scanRecord(targets, record);
}

const Value& RowView::At(std::size_t i) const {
  static const Value null;
  return i < row_.columnCount() ? row_.value(i) : null;
}

}  // namespace zelk::sql
