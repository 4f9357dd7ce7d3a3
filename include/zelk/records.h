// Record helpers: the values a record holds, and the portable spelling of
// a table or column name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/value.h"

namespace zelk {

// `name` in backquotes (a backquote inside doubled): the portable spelling of
// a table or column name that may be a reserved word ("Order", "Key"). The
// compiler resolves it like a bare name and prints it in the server's quotes.
std::string BackquoteName(std::string_view name);

// The set fields of a record, in field order (embedded records' fields under
// their own names; a later field of the same name replaces an earlier one).
// Fields at the zero value of their type are left out; a set nullable field
// gives the value it holds.
std::vector<std::pair<std::string, sql::Value>> getSetValues(TypeInfo type, const void* record);

// The value of the field called `name` (fields of embedded records included)
// of `record`, a record of type `type`; a null reference gives NULL.
Result<sql::Value> getStructFieldValue(TypeInfo type, const void* record, std::string_view name);

}  // namespace zelk
