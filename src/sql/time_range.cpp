#include "sql/time_range.h"

#include <string>

namespace zelk::sql::detail {

Error UnstorableTimeArgument(std::size_t index, TimePoint t) {
  return Error("sql: argument " + std::to_string(index + 1) + " is the time point " +
               FormatRfc3339(t) +
               ", outside the years 1 to 9999 that every server stores and reads back as the "
               "same instant");
}

}  // namespace zelk::sql::detail
