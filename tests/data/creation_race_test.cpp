// Several processes that get one new tenant at the same moment, for a model
// that the server holds no template of yet: each must get a working tenant,
// whichever of them creates the template, the extensions, the database and
// the tables, and whichever meets the others' half-made objects.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "schema/ddl_text.h"
#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

namespace racetest {

// A model of its own, so that its template database is this test's alone:
// text columns (citext on PostgreSQL), a unique key, an index, a default,
// and an owned type with a foreign key.
struct RaceEntry {
  long long Id = 0;
  long long AccountId = 0;
  std::string Memo;
};
ZELK_RECORD(RaceEntry, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(AccountId),
            ZELK_FIELD(Memo, "nvarchar(40);idx"))

struct RaceAccount {
  long long AccountId = 0;
  std::string Owner;
  zelk::TimePoint Opened;
  std::vector<RaceEntry> Entries;
};
ZELK_RECORD(RaceAccount, ZELK_FIELD(AccountId, "pk;df:auto"),
            ZELK_FIELD(Owner, "nvarchar(40);unique"), ZELK_FIELD(Opened, "df:now();idx"),
            ZELK_FIELD(Entries, "fk:AccountId"))

}  // namespace racetest

namespace {

constexpr int kChildren = 4;
constexpr const char* kChildDriver = "ZELK_RACE_CHILD_DRIVER";
constexpr const char* kChildDb = "ZELK_RACE_CHILD_DB";
constexpr const char* kChildStart = "ZELK_RACE_CHILD_START_MS";

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string quoted(const std::string& driver, const std::string& name) {
  return driver == "mysql" ? "`" + zelk::ddl::doubled(name, '`') + "`"
                           : "\"" + zelk::ddl::doubled(name, '"') + "\"";
}

// The template database the PostgreSQL executor copies this test's model from.
std::string templateName() {
  const zelk::IExecutor& executor = *zelk::executorForDriver("postgres");
  auto [entity, entityErr] = zelk::CreateEntityType(zelk::TypeOf<racetest::RaceAccount>());
  EXPECT_FALSE(entityErr) << entityErr.Message();
  auto [model, err] = executor.tenantModel({entity});
  EXPECT_FALSE(err) << err.Message();
  return "zelk-template-" + model.fingerprint.substr(0, 16);
}

void dropDatabase(zelk::sql::DB& server, const std::string& driver, const std::string& name) {
  (void)server.Exec("DROP DATABASE IF EXISTS " + quoted(driver, name) +
                    (driver == "postgres" ? " WITH (FORCE)" : ""));  // before and after the race
}

class CreationRace : public testing::TestWithParam<std::string> {};

TEST_P(CreationRace, SeveralProcessesGetOneNewTenantAtOnce) {
  auto cfg = zelk::testenv::ServerCfg(GetParam());
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb tenant(*cfg, /*create=*/false, "zr");
  zelk::sql::DB& server = tenant.Server();
  ASSERT_TRUE(server.valid());
  const std::string tmpl = templateName();
  if (GetParam() == "postgres") dropDatabase(server, GetParam(), tmpl);

  setenv(kChildDriver, GetParam().c_str(), 1);
  setenv(kChildDb, tenant.Name().c_str(), 1);
  // All start together, after the slowest has been started and loaded.
  setenv(kChildStart, std::to_string(nowMillis() + 700).c_str(), 1);
  const std::string command = "/proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=ChildProcess.GetsTheRacedTenant 2>&1";
  std::vector<FILE*> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(popen(command.c_str(), "r"));
  unsetenv(kChildDriver);
  unsetenv(kChildDb);
  unsetenv(kChildStart);

  for (FILE* child : children) {
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
    int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("child got the tenant"), std::string::npos) << output;
  }

  // One database, with every child's row.
  auto pool = tenant.Open();
  long long rows = -1;
  const std::string table = quoted(GetParam(), "RaceAccount");
  ASSERT_OK(pool.QueryRow("SELECT COUNT(*) FROM " + table).Scan(&rows));
  EXPECT_EQ(rows, kChildren);
  (void)pool.Close();  // done with it
  if (GetParam() == "postgres") dropDatabase(server, GetParam(), tmpl);
}

INSTANTIATE_TEST_SUITE_P(Servers, CreationRace, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

// Not a test of its own: one of the racing processes.
TEST(ChildProcess, GetsTheRacedTenant) {
  auto driver = zelk::testenv::Env(kChildDriver);
  if (!driver) GTEST_SKIP() << "runs only as a child of CreationRace";
  ASSERT_OK(zelk::AddEntities(racetest::RaceAccount{}));
  auto cfg = zelk::testenv::ServerCfg(*driver);
  ASSERT_TRUE(cfg);
  auto server = zelk::NewZELK(*cfg);
  ASSERT_OK(server->Open());
  const long long start = std::stoll(*zelk::testenv::Env(kChildStart));
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(0LL, start - nowMillis())));

  auto [tenant, err] = server->GetTenant(*zelk::testenv::Env(kChildDb));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(tenant->Open());
  ASSERT_OK(tenant
                ->Exec("INSERT INTO RaceAccount (Owner) VALUES (?)",
                       {"child " + std::to_string(getpid())})
                .err);
  std::printf("child got the tenant\n");
  (void)tenant->Close();  // done with it
  (void)server->Close();  // done with it
}

}  // namespace
