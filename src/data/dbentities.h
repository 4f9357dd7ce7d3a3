// Building the portable INSERT of a record.
#pragma once

#include <string>

#include "zelk/entity_type.h"
#include "zelk/sql/value.h"

namespace zelk {

// The portable INSERT of one record and its arguments.
struct sqlWithParams {
  std::string Sql;
  sql::Args Params;
};

// "insert into T (a,b) values (?,?)" over every column of `entity` but a
// generated key ("pk" with the default "auto"), in field order, with the
// record's values (a null reference gives NULL).
Result<sqlWithParams> createInsertCommand(const void* record, const EntityType& entity);

}  // namespace zelk
