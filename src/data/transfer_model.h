// The registered model as exports, imports and moves see it: every table
// (owned record types included) in an order that loads referenced rows
// before the rows that refer to them, each with its columns, their value
// kinds and the key that orders its rows.
#pragma once

#include <string>
#include <vector>

#include "zelk/error.h"
#include "zelk/reflect.h"

namespace zelk::detail {

struct TransferColumn {
  std::string name;
  Kind kind = Kind::Invalid;  // one of the 17 value kinds
  bool key = false;
  bool generated = false;  // the server generates it (df:auto): a sequence or counter
  bool nullable = false;
};

struct TransferTable {
  std::string name;
  std::vector<TransferColumn> columns;
  std::vector<std::size_t> keyColumns;  // indexes into columns, in key order
  // The tables whose rows this table's rows refer to (its owners), all
  // earlier in the model's order.
  std::vector<std::string> refersTo;
};

struct TransferModel {
  std::vector<TransferTable> tables;  // owners before the tables they own
  std::string fingerprint;            // see PortableModelFingerprint
};

// The model of the entity registry as it is now.
Result<TransferModel> registeredTransferModel();

}  // namespace zelk::detail
