// PostgreSQL cuts database names to 63 bytes both when it creates one and
// when a client connects: two tenant names that differ only past that would
// land in one database. The executor refuses such a name before sending
// anything.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_servers.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace {

TEST(PostgresTenantNameLength, LongerThan63BytesIsRefused) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  auto [server, err] = zelk::sql::DB::Open("postgres", cfg->dns(""));
  ASSERT_FALSE(err) << err.Message();
  const zelk::IExecutor& ex = *zelk::executorForDriver("postgres");

  const std::string stem = "zlen" + std::to_string(getpid()) + "_";
  const std::string fits = stem + std::string(63 - stem.size(), 'a');
  const std::string tooLong = fits + "b";
  bool opened = false;
  zelk::OpenTenantPool watch = [&] {
    opened = true;
    return zelk::sql::DB::Open("postgres", cfg->dns(tooLong));
  };
  zelk::Error refused = ex.createDb(tooLong)(server, watch);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find("longer than 63 bytes"), std::string::npos) << refused.Message();
  EXPECT_FALSE(opened);
  long long n = -1;
  ASSERT_FALSE(
      server.QueryRow("SELECT COUNT(*) FROM pg_database WHERE datname = $1", {fits}).Scan(&n));
  EXPECT_EQ(n, 0) << "the cut name was created";

  // 63 bytes exactly is the longest name that stays whole.
  zelk::sql::DB tenant;
  zelk::OpenTenantPool open = [&] {
    auto opened = zelk::sql::DB::Open("postgres", cfg->dns(fits));
    tenant = opened.value;
    return opened;
  };
  EXPECT_FALSE(ex.createDb(fits)(server, open));
  if (tenant.valid()) (void)tenant.Close();  // the action borrows it
  ASSERT_FALSE(
      server.QueryRow("SELECT COUNT(*) FROM pg_database WHERE datname = $1", {fits}).Scan(&n));
  EXPECT_EQ(n, 1);
  (void)server.Exec("DROP DATABASE IF EXISTS \"" + fits + "\" WITH (FORCE)");  // tear-down
  (void)server.Close();                                                        // done with it
}

}  // namespace
