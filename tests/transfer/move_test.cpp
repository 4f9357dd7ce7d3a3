// Moving a tenant through a fleet of the test servers: PostgreSQL to
// MariaDB and back with every row intact, a move whose process is killed at
// each step and then run again, writers and readers during a move, stale
// writers after it, tenants as schemas, moves between two servers of one
// engine, and a move that the target cannot hold exactly, which is rolled
// back.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "support/private_server.h"
#include "transfer_support.h"
#include "zelk/fleet.h"

namespace transfertest {
namespace {

// A database name reserved on both servers for the test's tenant, dropped
// from both afterwards.
class BothServersName {
 public:
  BothServersName(const zelk::Cfg& pg, const zelk::Cfg& my)
      : pg_(pg, /*create=*/false, "zm"), name_(pg_.Name()), pgCfg_(pg), myCfg_(my) {}
  ~BothServersName() {
    auto [pool, err] = zelk::sql::DB::Open(myCfg_.Driver, myCfg_.dns(""));
    if (err) return;
    (void)pool.Exec("DROP DATABASE IF EXISTS `" + name_ + "`");  // tear-down
    (void)pool.Close();                                          // done with it
  }
  const std::string& Name() const { return name_; }

 private:
  zelk::testenv::ScratchDb pg_;  // drops it on PostgreSQL
  std::string name_;
  zelk::Cfg pgCfg_, myCfg_;
};

// A fleet of "pg" and "my" (weight 0), and "more0", ... of `more` (weight
// 0), directed from database `controlDb` of `pg`.
std::shared_ptr<zelk::Fleet> openMoveFleet(const zelk::Cfg& pg, const zelk::Cfg& my,
                                           const std::vector<zelk::Cfg>& more,
                                           const std::string& controlDb) {
  std::vector<zelk::FleetMember> members{{.Name = "pg", .Server = zelk::NewZELK(pg)},
                                         {.Name = "my", .Server = zelk::NewZELK(my), .Weight = 0}};
  for (std::size_t i = 0; i < more.size(); ++i) {
    members.push_back(
        {.Name = "more" + std::to_string(i), .Server = zelk::NewZELK(more[i]), .Weight = 0});
  }
  auto [fleet, err] =
      zelk::Fleet::Open({.Control = zelk::NewZELK(pg), .ControlDb = controlDb}, std::move(members));
  EXPECT_FALSE(err) << err.Message();
  return fleet;
}

// What the killed mover of AMoveKilledAtEachStepIsFinishedByTheNextRun is
// told, in its environment.
constexpr const char* kChildControl = "ZELK_TEST_MOVE_CONTROL";
constexpr const char* kChildTenant = "ZELK_TEST_MOVE_TENANT";
constexpr const char* kChildTo = "ZELK_TEST_MOVE_TO";
constexpr const char* kChildStep = "ZELK_TEST_MOVE_STEP";
constexpr const char* kChildShared = "ZELK_TEST_MOVE_SHARED";

class Move : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModel();
    auto pg = zelk::testenv::PostgresCfg();
    auto my = zelk::testenv::MysqlCfg();
    if (!pg || !my) GTEST_SKIP() << zelk::testenv::kNoServer;
    pg_ = *pg;
    my_ = *my;
    control_ = std::make_unique<zelk::testenv::ScratchDb>(pg_, /*create=*/false, "zc");
    tenant_ = std::make_unique<BothServersName>(pg_, my_);
    fleet_ = openFleet();
    ASSERT_TRUE(fleet_);
  }
  void TearDown() override {
    if (fleet_) fleet_->Close();
    fleet_.reset();
    tenant_.reset();
    control_.reset();
  }

  // New tenants go to "pg" (the weight of "my" is 0), and to none of the
  // members "more0", ... of more_.
  std::shared_ptr<zelk::Fleet> openFleet() {
    return openMoveFleet(pg_, my_, more_, control_->Name());
  }

  // The fleet opened again with a member "more0" whose tenants are
  // schemas of the shared database `shared`; that member's settings.
  zelk::Cfg withSchemaMember(const SharedDb& shared) {
    more_ = {*CfgOf("postgres-schema", shared.Name())};
    fleet_->Close();
    fleet_ = openFleet();
    return more_[0];
  }

  const std::string& name() const { return tenant_->Name(); }
  const zelk::Cfg& cfgOf(const std::string& member) const {
    return member == "pg" ? pg_ : member == "my" ? my_ : more_.at(0);
  }

  std::shared_ptr<zelk::ZELKTenant> tenant() {
    auto [t, err] = fleet_->GetTenant(name());
    EXPECT_FALSE(err) << err.Message();
    return t;
  }

  // Runs ChildProcess.MovesUntilKilled in a new process of this program
  // (not a fork: this one has threads by now) and returns its wait status.
  int runKilledMover(const std::string& to, const std::string& step, const std::string& sharedDb) {
    setenv(kChildControl, control_->Name().c_str(), 1);
    setenv(kChildTenant, name().c_str(), 1);
    setenv(kChildTo, to.c_str(), 1);
    setenv(kChildStep, step.c_str(), 1);
    setenv(kChildShared, sharedDb.c_str(), 1);
    std::string exe = "/proc/" + std::to_string(getpid()) + "/exe";
    std::string filter = "--gtest_filter=ChildProcess.MovesUntilKilled";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    for (const char* name : {kChildControl, kChildTenant, kChildTo, kChildStep, kChildShared}) {
      unsetenv(name);
    }
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // The moves recorded for the tenant in the control database.
  long long recordedMoves() {
    auto [pool, err] = zelk::sql::DB::Open("postgres", pg_.dns(control_->Name()));
    if (err) return -1;
    long long n = -1;
    EXPECT_OK(pool.QueryRow("SELECT COUNT(*) FROM zelk_fleet_moves WHERE tenant = $1", {name()})
                  .Scan(&n));
    (void)pool.Close();  // done with it
    return n;
  }

  // Exactly one live copy: the directory names one server, that server
  // holds the tenant with `rows`, and the other holds no database of it.
  void expectOnlyOn(const std::string& member, const std::vector<Ledger>& rows,
                    const std::string& other = "") {
    auto [server, err] = fleet_->ServerOf(name());
    ASSERT_OK(err);
    EXPECT_EQ(server, member);
    EXPECT_FALSE(Holds(cfgOf(!other.empty()   ? other
                             : member == "pg" ? "my"
                                              : "pg"),
                       name()))
        << "a second copy is left on the other server";
    auto t = tenant();
    ASSERT_TRUE(t);
    EXPECT_EQ(ReadLedger(*t), rows);
  }

  zelk::Cfg pg_, my_;
  std::vector<zelk::Cfg> more_;
  std::unique_ptr<zelk::testenv::ScratchDb> control_;
  std::unique_ptr<BothServersName> tenant_;
  std::shared_ptr<zelk::Fleet> fleet_;
};

TEST_F(Move, ToTheOtherEngineAndBackKeepsEveryRow) {
  auto source = tenant();
  ASSERT_TRUE(source);
  WriteLedger(*source, EdgeRows());
  const auto rows = ReadLedger(*source);
  const auto lines = ReadLines(*source);

  std::vector<std::string> steps;
  auto [there, err] = fleet_->MoveTenant(name(), "my", {.OnProgress = [&](const auto& p) {
                                           if (steps.empty() || steps.back() != p.Step)
                                             steps.push_back(p.Step);
                                         }});
  ASSERT_OK(err);
  EXPECT_TRUE(there.Verified);
  EXPECT_EQ(there.From, "pg");
  EXPECT_EQ(there.Rows, rows.size() + lines.size());
  EXPECT_EQ(steps, (std::vector<std::string>{"copying", "copied", "frozen", "verified", "flipped",
                                             "source-dropped", "done"}));
  // The handle given out before the move is closed; the fleet gives the
  // tenant's new one.
  EXPECT_TRUE(source->Exec("DELETE FROM Ledger WHERE id = ?", {0}).err);
  expectOnlyOn("my", rows);
  EXPECT_EQ(ReadLines(*tenant()), lines);

  auto [back, backErr] = fleet_->MoveTenant(name(), "pg");
  ASSERT_OK(backErr);
  EXPECT_EQ(back.Tables, there.Tables) << "the digests of the same rows differ between servers";
  expectOnlyOn("pg", rows);
  EXPECT_EQ(ReadLines(*tenant()), lines);
  EXPECT_EQ(recordedMoves(), 0);
}

TEST_F(Move, ARowTheTargetCannotHoldExactlyRollsTheMoveBack) {
  auto source = tenant();
  ASSERT_TRUE(source);
  // PostgreSQL keeps the microseconds, MariaDB's DATETIME whole seconds:
  // written straight to the table, past the insert's own check.
  WriteLedger(*source, {EdgeRows()[1]});
  ASSERT_OK(source->Exec("UPDATE Ledger SET `when` = '2024-01-02 03:04:05.678901'").err);
  const auto rows = ReadLedger(*source);
  auto [report, err] = fleet_->MoveTenant(name(), "my");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("differs from the source"), std::string::npos) << err.Message();
  expectOnlyOn("pg", rows);
  EXPECT_EQ(recordedMoves(), 0);
}

// A stop of writes that would last longer than MaxFreeze is given up: the
// writes go on at the source and the copy is dropped.
TEST_F(Move, AMoveThatWouldStopWritesTooLongGivesUpAndTheSourceWritesAgain) {
  auto source = tenant();
  ASSERT_TRUE(source);
  WriteLedger(*source, EdgeRows());
  auto [report, err] =
      fleet_->MoveTenant(name(), "my", {.MaxFreeze = std::chrono::milliseconds(0)});
  ASSERT_TRUE(err);
  // Either the stop itself or what it leaves to do overruns the limit.
  EXPECT_NE(err.Message().find("within 0 ms"), std::string::npos) << err.Message();
  EXPECT_EQ(recordedMoves(), 0);
  auto [listed, listErr] = fleet_->Tenants();
  ASSERT_OK(listErr);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].State, zelk::TenantState::Ready);
  // The source's own sessions were ended by the stop; new ones may write.
  Ledger more = EdgeRows()[0];
  EXPECT_OK(tenant()->Insert(more));
  expectOnlyOn("pg", ReadLedger(*tenant()));
}

// A kept source stays where it was, out of the directory, and refuses
// writes (PostgreSQL keeps it read-only).
TEST_F(Move, AKeptSourceStaysReadOnlyAndOutOfTheDirectory) {
  auto source = tenant();
  ASSERT_TRUE(source);
  WriteLedger(*source, EdgeRows());
  const auto rows = ReadLedger(*source);
  auto [report, err] = fleet_->MoveTenant(name(), "my", {.KeepSource = true});
  ASSERT_OK(err);
  // This process's handle of the kept source refuses even reads.
  auto [read, readErr] = zelk::Find<Ledger>("id > ?", 0)(*source);
  EXPECT_EQ(readErr.Category(), zelk::ErrorCategory::TenantUnavailable) << readErr.Message();
  auto [listed, listErr] = fleet_->Tenants();
  ASSERT_OK(listErr);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Server, "my");
  ASSERT_TRUE(Holds(pg_, name()));
  auto [kept, openErr] = zelk::sql::DB::Open("postgres", pg_.dns(name()));
  ASSERT_OK(openErr);
  long long n = 0;
  ASSERT_OK(kept.QueryRow("SELECT COUNT(*) FROM \"Ledger\"").Scan(&n));
  EXPECT_EQ(n, static_cast<long long>(rows.size()));
  auto write = kept.Exec("DELETE FROM \"Ledger\"").err;
  EXPECT_EQ(write.Category(), zelk::ErrorCategory::ReadOnly) << write.Message();
  (void)kept.Close();  // done with it
  auto moved = tenant();
  ASSERT_TRUE(moved);
  EXPECT_EQ(ReadLedger(*moved), rows);
}

// The child moves the tenant and is killed (SIGKILL) as the step begins;
// afterwards exactly one server holds the tenant, with every row, and the
// next move finishes the job. Between PostgreSQL and MariaDB databases, and
// between a database and a schema of a shared database.
TEST_F(Move, AMoveKilledAtEachStepIsFinishedByTheNextRun) {
  auto first = tenant();
  ASSERT_TRUE(first);
  WriteLedger(*first, EdgeRows());
  const auto rows = ReadLedger(*first);
  SharedDb shared;
  for (const std::string other : {"my", "more0"}) {
    if (other == "more0") withSchemaMember(shared);
    ASSERT_TRUE(fleet_);
    std::string at = "pg";
    for (const std::string step :
         {"copying", "copied", "frozen", "verified", "flipped", "source-dropped"}) {
      SCOPED_TRACE("killed at " + step + " on the way to " + (at == "pg" ? other : at));
      const std::string to = at == "pg" ? other : "pg";
      const int status = runKilledMover(to, step, other == "more0" ? shared.Name() : "");
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
      EXPECT_EQ(recordedMoves(), 1);

      // Until the rerun the directory still names one server: the source
      // before the flip, the target after it.
      const bool flipped = step == "flipped" || step == "source-dropped";
      auto [rows_, err] = fleet_->Tenants();
      ASSERT_OK(err);
      ASSERT_EQ(rows_.size(), 1u);
      EXPECT_EQ(rows_[0].Server, flipped ? to : at);

      auto [report, moveErr] = fleet_->MoveTenant(name(), to);
      ASSERT_OK(moveErr);
      EXPECT_EQ(report.FinishedEarlierMove, flipped);
      EXPECT_EQ(report.RolledBackEarlierMove, !flipped);
      EXPECT_EQ(recordedMoves(), 0);
      expectOnlyOn(to, rows, at);
      at = to;
    }
  }
}

// True once `done` holds, false when it did not within a few seconds.
template <class Done>
bool waitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Writers keep inserting through the fleet while the tenant moves: they
// are refused (TenantUnavailable, never another error) only while the
// writes are stopped, and every row whose insert succeeded is on the new
// server. The move waits, its writes stopped, until the writer has met the
// stop, and the writer goes on until it has written at the new home.
TEST_F(Move, WritersDuringAMoveAreRefusedForAWhileAndLoseNothing) {
  auto t = tenant();
  ASSERT_TRUE(t);
  const long long ledgerId = WriteLedger(*t, EdgeRows()).front().Id;
  std::atomic<bool> stop{false};
  std::vector<long long> acknowledged;
  std::vector<std::string> otherErrors;
  std::atomic<int> refused{0}, written{0};
  std::thread writer([&] {
    int n = 0;
    auto refusal = [&](const zelk::Error& err) {
      if (err.Category() == zelk::ErrorCategory::TenantUnavailable) {
        ++refused;
      } else {
        otherErrors.push_back(err.Message());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    while (!stop) {
      auto [handle, err] = fleet_->GetTenant(name());
      if (err) {
        refusal(err);
        continue;
      }
      LedgerLines line{0, ledgerId, "written during the move " + std::to_string(++n)};
      if (zelk::Error e = handle->Insert(line)) {
        refusal(e);
        continue;
      }
      acknowledged.push_back(line.Id);
      ++written;
    }
  });
  EXPECT_TRUE(waitFor([&] { return written > 0; })) << "no write before the move";
  bool metTheStop = false;
  auto [report, err] = fleet_->MoveTenant(name(), "my", {.OnProgress = [&](const auto& p) {
                                            if (p.Step == "verified")
                                              metTheStop = waitFor([&] { return refused > 0; });
                                          }});
  const int beforeTheEnd = written;
  EXPECT_TRUE(waitFor([&] { return written > beforeTheEnd; })) << "no write after the move";
  stop = true;
  writer.join();
  ASSERT_OK(err);
  EXPECT_TRUE(metTheStop) << "no write met the stop";
  for (const auto& e : otherErrors) ADD_FAILURE() << "a writer got: " << e;
  auto moved = tenant();
  ASSERT_TRUE(moved);
  std::vector<long long> stored;
  for (const auto& line : ReadLines(*moved)) stored.push_back(line.Id);
  for (long long id : acknowledged) {
    EXPECT_NE(std::find(stored.begin(), stored.end(), id), stored.end())
        << "acknowledged line " << id << " is missing after the move";
  }
}

// While the writes are stopped a handle got anew (here from another fleet
// of the process, which holds none yet) reads the source and has its
// writes refused. After the move that handle refuses everything and says
// where the tenant went, GetTenant gives the new home on either fleet, and
// a handle got right after the switch stays open.
TEST_F(Move, ReadsGoOnDuringAMoveAndEveryHandleFindsTheNewHomeAfterIt) {
  auto first = tenant();
  ASSERT_TRUE(first);
  WriteLedger(*first, EdgeRows());
  const auto rows = ReadLedger(*first);
  auto other = openFleet();
  ASSERT_TRUE(other);
  std::shared_ptr<zelk::ZELKTenant> during, afterSwitch;
  zelk::Error getDuring, writeDuring;
  std::vector<Ledger> readDuring;
  auto [report, err] = fleet_->MoveTenant(name(), "my", {.OnProgress = [&](const auto& p) {
                                            if (p.Step == "verified") {
                                              auto got = other->GetTenant(name());
                                              during = got.value;
                                              getDuring = got.err;
                                              if (getDuring) return;
                                              readDuring = ReadLedger(*during);
                                              Ledger more = EdgeRows()[0];
                                              writeDuring = during->Insert(more);
                                            } else if (p.Step == "flipped") {
                                              afterSwitch = tenant();
                                            }
                                          }});
  ASSERT_OK(err);
  ASSERT_OK(getDuring);
  EXPECT_EQ(readDuring, rows);
  EXPECT_EQ(writeDuring.Category(), zelk::ErrorCategory::TenantUnavailable)
      << writeDuring.Message();

  for (const auto& stale : {during, first}) {
    const zelk::Error refused = stale->Exec("DELETE FROM Ledger WHERE id = ?", {0}).err;
    EXPECT_EQ(refused.Category(), zelk::ErrorCategory::TenantUnavailable) << refused.Message();
    EXPECT_NE(refused.Message().find("moved to server \"my\""), std::string::npos)
        << refused.Message();
  }
  ASSERT_TRUE(afterSwitch);
  EXPECT_EQ(ReadLedger(*afterSwitch), rows);
  Ledger more = EdgeRows()[0];
  EXPECT_OK(afterSwitch->Insert(more));
  auto [again, againErr] = other->GetTenant(name());
  ASSERT_OK(againErr);
  EXPECT_EQ(ReadLedger(*again), ReadLedger(*afterSwitch));
  other->Close();
}

// A writer that has not read the directory since the move began (here a
// bare client on the source, as another process's stale handle would be)
// is held by the stop of writes; neither it nor a write sent after the
// switch reaches a source whose stop goes with its session (MariaDB's
// locks, a schema's in a shared PostgreSQL database): the source is dropped
// before the stop ends.
TEST_F(Move, NoStaleWriteReachesASourceWhoseStopGoesWithItsSession) {
  SharedDb shared;
  const zelk::Cfg schemas = withSchemaMember(shared);
  ASSERT_TRUE(fleet_);
  auto first = tenant();
  ASSERT_TRUE(first);
  const long long ledgerId = WriteLedger(*first, EdgeRows()).front().Id;
  (void)first->Close();  // done with it
  const std::string table = "\"" + name() + "\".\"LedgerLines\"";
  struct Case {
    std::string member, sourceDsn, serverDsn, insert, shortWait, heldQuery;
  };
  const Case cases[] = {
      {"my", my_.dns(name()), my_.dns(""),
       "INSERT INTO `LedgerLines` (`LedgerId`, `Memo`) VALUES (?, ?)",
       "SET SESSION lock_wait_timeout = 1",
       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + name() +
           "' AND INFO LIKE 'INSERT%' AND STATE LIKE 'Waiting for%lock%'"},
      {"more0", pg_.dns(shared.Name()), pg_.dns(shared.Name()),
       "INSERT INTO " + table + " (\"LedgerId\", \"Memo\") VALUES ($1, $2)",
       "SET lock_timeout = 1000",
       "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
       "wait_event_type = 'Lock' AND query LIKE 'INSERT%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("from " + c.member);
    ASSERT_OK(fleet_->MoveTenant(name(), c.member).err);
    const auto lines = ReadLines(*tenant());
    const std::string driver = c.member == "my" ? "mysql" : "postgres";
    auto [stale, openErr] = zelk::sql::DB::Open(driver, c.sourceDsn);
    ASSERT_OK(openErr);
    auto [server, serverErr] = zelk::sql::DB::Open(driver, c.serverDsn);
    ASSERT_OK(serverErr);
    auto staleWrite = [&](const std::string& memo, const std::string& setting) {
      auto [conn, err] = stale.AcquireConn();
      if (err) return err;
      if (!setting.empty()) err = conn.Exec(setting).err;
      if (!err) err = conn.Exec(c.insert, {ledgerId, memo}).err;
      (void)conn.Close();  // its own session
      return err;
    };
    auto heldByTheStop = [&] {
      long long n = 0;
      return !server.QueryRow(c.heldQuery).Scan(&n) && n > 0;
    };
    zelk::Error heldWrite, lateWrite;
    bool held = false;
    std::thread heldWriter;
    auto [report, err] = fleet_->MoveTenant(
        name(), "pg", {.OnProgress = [&](const auto& p) {
          if (p.Step == "verified") {
            heldWriter = std::thread([&] { heldWrite = staleWrite("held by the stop", ""); });
            held = waitFor(heldByTheStop);
          } else if (p.Step == "source-dropped") {
            // After the switch it must not be let in; a
            // second tells being held from being let in.
            lateWrite = staleWrite("after the switch", c.shortWait);
          }
        }});
    if (heldWriter.joinable()) heldWriter.join();
    (void)stale.Close();   // done with it
    (void)server.Close();  // done with it
    ASSERT_OK(err);
    EXPECT_TRUE(held) << "the stale writer was not held by the stop";
    EXPECT_TRUE(heldWrite) << "a write held by the stop reached the source";
    EXPECT_TRUE(lateWrite) << "a write after the switch reached the source";
    EXPECT_FALSE(Holds(c.member == "my" ? my_ : schemas, name()));
    EXPECT_EQ(ReadLines(*tenant()), lines);
  }
}

// Tenants as schemas move like databases: from a database into a schema of
// a shared database, from there to MariaDB, and back into the schema. The
// schema goes when the tenant leaves; the shared database and another
// tenant's schema in it stay.
TEST_F(Move, TenantsAsSchemasMoveToAndFromDatabases) {
  SharedDb shared;
  const zelk::Cfg schemas = withSchemaMember(shared);
  ASSERT_TRUE(fleet_);
  auto first = tenant();
  ASSERT_TRUE(first);
  WriteLedger(*first, EdgeRows());
  const auto rows = ReadLedger(*first);
  const auto lines = ReadLines(*first);
  Server neighbours(schemas);
  auto neighbour = neighbours.Tenant(neighbours.NewName());
  ASSERT_TRUE(neighbour);
  WriteLedger(*neighbour, {EdgeRows()[1]});

  std::string at = "pg";
  const std::map<std::string, zelk::Cfg> cfgs{{"pg", pg_}, {"my", my_}, {"more0", schemas}};
  for (const std::string to : {"more0", "my", "more0"}) {
    SCOPED_TRACE("from " + at + " to " + to);
    // Stopping a schema's writes leaves its neighbours' alone.
    zelk::Error neighbourWrite;
    auto [report, err] = fleet_->MoveTenant(name(), to, {.OnProgress = [&](const auto& p) {
                                              if (p.Step != "verified") return;
                                              Ledger more = EdgeRows()[0];
                                              neighbourWrite = neighbour->Insert(more);
                                            }});
    ASSERT_OK(err);
    EXPECT_OK(neighbourWrite);
    EXPECT_TRUE(report.Verified);
    EXPECT_FALSE(Holds(cfgs.at(at), name())) << "the source is left";
    EXPECT_TRUE(Holds(cfgs.at(to), name()));
    auto moved = tenant();
    ASSERT_TRUE(moved);
    EXPECT_EQ(ReadLedger(*moved), rows);
    EXPECT_EQ(ReadLines(*moved), lines);
    at = to;
  }
  EXPECT_EQ(ReadLedger(*neighbour).size(), 4u) << "the neighbour's row and its three writes";
}

// Moves between two servers of one engine: the shared test server and a
// private one started for the test.
class SameEngineMove : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { RegisterModel(); }
};

TEST_P(SameEngineMove, ThereAndBackKeepsEveryRowAndItsKeysGoOn) {
  ZELK_START_PRIVATE_SERVER(other, GetParam(), "");
  const zelk::Cfg shared = *zelk::testenv::ServerCfg(GetParam());
  const auto pg = zelk::testenv::PostgresCfg();
  ASSERT_TRUE(pg);
  zelk::testenv::ScratchDb control(*pg, /*create=*/false, "zc");
  zelk::testenv::ScratchDb tenantName(shared, /*create=*/false, "zm");
  const std::string& name = tenantName.Name();
  auto [fleet, err] =
      zelk::Fleet::Open({.Control = zelk::NewZELK(*pg), .ControlDb = control.Name()},
                        {{.Name = "a", .Server = zelk::NewZELK(shared)},
                         {.Name = "b", .Server = zelk::NewZELK(other.Cfg()), .Weight = 0}});
  ASSERT_OK(err);
  auto [source, getErr] = fleet->GetTenant(name);
  ASSERT_OK(getErr);
  WriteLedger(*source, EdgeRows());
  const auto rows = ReadLedger(*source);
  const auto lines = ReadLines(*source);

  zelk::MoveReport there;
  for (const auto& [from, to, fromCfg] :
       {std::tuple{"a", "b", shared}, std::tuple{"b", "a", other.Cfg()}}) {
    SCOPED_TRACE(std::string(from) + " to " + to);
    auto [report, moveErr] = fleet->MoveTenant(name, to);
    ASSERT_OK(moveErr);
    EXPECT_TRUE(report.Verified);
    EXPECT_EQ(report.From, from);
    if (there.Tables.empty()) {
      there = report;
    } else {
      EXPECT_EQ(report.Tables, there.Tables) << "the same rows digest differently";
    }
    EXPECT_FALSE(Holds(fromCfg, name)) << "the source is left";
    auto [moved, movedErr] = fleet->GetTenant(name);
    ASSERT_OK(movedErr);
    EXPECT_EQ(ReadLedger(*moved), rows);
    EXPECT_EQ(ReadLines(*moved), lines);
  }
  // The key counters came along: a new row's key follows the moved ones.
  auto [back, backErr] = fleet->GetTenant(name);
  ASSERT_OK(backErr);
  LedgerLines line{0, rows.front().Id, "after the moves"};
  ASSERT_OK(back->Insert(line));
  EXPECT_GT(line.Id, lines.back().Id);
  fleet->Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, SameEngineMove, testing::Values("postgres", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

// Not a test of its own: the mover of
// Move.AMoveKilledAtEachStepIsFinishedByTheNextRun, killed (SIGKILL) as the
// step it is told begins.
TEST(ChildProcess, MovesUntilKilled) {
  const auto control = zelk::testenv::Env(kChildControl);
  if (!control)
    GTEST_SKIP() << "runs only as a child of Move.AMoveKilledAtEachStepIsFinishedByTheNextRun";
  RegisterModel();
  auto pg = zelk::testenv::PostgresCfg();
  auto my = zelk::testenv::MysqlCfg();
  ASSERT_TRUE(pg && my);
  std::vector<zelk::Cfg> more;
  const std::string shared = zelk::testenv::Env(kChildShared).value_or("");
  if (!shared.empty()) more = {*CfgOf("postgres-schema", shared)};
  auto fleet = openMoveFleet(*pg, *my, more, *control);
  ASSERT_TRUE(fleet);
  const std::string step = zelk::testenv::Env(kChildStep).value_or("");
  auto result = fleet->MoveTenant(zelk::testenv::Env(kChildTenant).value_or(""),
                                  zelk::testenv::Env(kChildTo).value_or(""),
                                  {.OnProgress = [&](const auto& p) {
                                    // In the middle of the copy for "copying".
                                    if (p.Step == step && (step != "copying" || p.RowsDone > 0))
                                      raise(SIGKILL);
                                  }});
  FAIL() << "the move ended before step " << step << ": " << result.err.Message();
}

}  // namespace
}  // namespace transfertest
