// JSON text of rows, without a server.
#include <gtest/gtest.h>

#include <chrono>

#include "zelk/dbcontext.h"

namespace {

using namespace std::chrono;
using zelk::sql::Value;

TEST(Json, SortedIndentedEscapedWithMinimalTimeFractions) {
  std::vector<zelk::RowMap> rows(2);
  rows[0]["b"] = Value(std::int64_t{2});
  rows[0]["a"] = Value("x<y>&z\"\n");
  rows[0]["t"] = Value(zelk::TimePoint(sys_days{year{2021} / 3 / 4} + milliseconds{120}));
  rows[0]["n"] = Value();
  rows[1]["t"] = Value(zelk::TimePoint());
  rows[1]["f"] = Value(1.5);
  rows[1]["ok"] = Value(true);
  EXPECT_EQ(zelk::RowsToJSON(rows),
            "[\n"
            "  {\n"
            "    \"a\": \"x\\u003cy\\u003e\\u0026z\\\"\\n\",\n"
            "    \"b\": 2,\n"
            "    \"n\": null,\n"
            "    \"t\": \"2021-03-04T00:00:00.12Z\"\n"
            "  },\n"
            "  {\n"
            "    \"f\": 1.5,\n"
            "    \"ok\": true,\n"
            "    \"t\": \"0001-01-01T00:00:00Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(zelk::RowsToJSON({}), "[]");
}

}  // namespace
