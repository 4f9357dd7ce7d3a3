// `RecordArgs`: a statement's arguments read in place from the fields of one
// record, the write-side counterpart of ColumnTargets. Drivers encode the
// common kinds straight from the fields, without a Value copy of each.
#pragma once

#include <cstddef>
#include <span>

#include "zelk/reflect.h"
#include "zelk/sql/value.h"

namespace zelk::sql {

// Where one argument is read: a field of a value kind at `offset` in the
// record, or, when `nullable` is set, a reference there (std::optional,
// std::shared_ptr) whose target holds the value and whose emptiness gives
// NULL.
struct FieldArg {
  Kind kind = Kind::Invalid;  // the value's kind (a reference's target kind)
  std::size_t offset = 0;
  const zelk::detail::ValueOps* nullable = nullptr;
  TypeInfo type{};  // the value's type, for RecordArgs::other
};

// The arguments of one statement, in placeholder order, read from `record`.
// The integer kinds, Float32/Float64, String, Bool and Time are encoded by the
// drivers themselves; a field of any other value kind goes through `other`,
// which gives its Value (the same one an Args list would hold).
struct RecordArgs {
  std::span<const FieldArg> fields;
  const void* record = nullptr;
  Value (*other)(const FieldArg& arg, const void* value) = nullptr;

  std::size_t size() const { return fields.size(); }
  // The value of argument `i`, or null for NULL.
  const void* valueAt(std::size_t i) const {
    const FieldArg& f = fields[i];
    void* p = const_cast<char*>(static_cast<const char*>(record)) + f.offset;
    return f.nullable ? f.nullable->target(p) : p;
  }
  // Argument `i` as a Value: what a driver without encoders of its own sends.
  Value ValueAt(std::size_t i) const;
};

}  // namespace zelk::sql
