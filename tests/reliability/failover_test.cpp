// A server named by several endpoints: a connection settles on one that fits
// the target, and after a failover the handles go on by themselves, with no
// new handle. Each set of servers here is private to its test: MariaDB
// servers of their own (private_server.sh), a PostgreSQL primary with a
// synchronous standby and a 3-node Galera cluster (scripts/replicas.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "reliability_fixture.h"
#include "support/private_server.h"
#include "zelk/find.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using reltest::Ticket;
using zelk::ErrorCategory;
using zelk::TargetRole;

// The port of the server a pool's connection is on.
long long ServerPort(zelk::sql::DB& pool, const std::string& driver) {
  long long port = 0;
  zelk::Error err =
      pool.QueryRow(driver == "postgres" ? "SELECT inet_server_port()" : "SELECT @@port")
          .Scan(&port);
  EXPECT_FALSE(err) << err.Message();
  return port;
}

std::string Endpoint(const zelk::Cfg& cfg) {
  return cfg.Host + ":" + std::to_string(cfg.Port);
}

// A set of replicated servers of scripts/replicas.sh in a directory of its
// own, stopped and removed with it.
class ReplicaSet {
 public:
  ReplicaSet() {
    script_ =
        (std::filesystem::path(ZELK_TESTS_SOURCE_DIR) / ".." / "scripts" / "replicas.sh").string();
    dir_ = "/tmp/zelk-replicas." + std::to_string(getpid()) + "." +
           std::to_string(std::random_device{}() % 100000);
    password_ = "pw" + std::to_string(std::random_device{}());
  }
  ~ReplicaSet() {
    if (Run("stop")) std::filesystem::remove(LogPath());  // kept to say why a start failed
  }
  ReplicaSet(const ReplicaSet&) = delete;
  ReplicaSet& operator=(const ReplicaSet&) = delete;

  // Starts `what` ("pg-start", "galera-start") on `ports` free ports, again
  // on other ports when one was taken meanwhile. The ports, in the order the
  // script takes them, are then Ports().
  bool Start(const std::string& what, int ports) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) (void)Run("stop");
      ports_.clear();
      std::string args;
      for (int i = 0; i < ports; ++i) {
        ports_.push_back(zelk::testenv::FreePort());
        args += ' ';
        args += std::to_string(ports_.back());
      }
      bool started = what == "pg-start" ? Run(what, args + " " + password_)
                                        : Run(what, " " + password_ + args);
      if (started) return true;
    }
    return false;
  }
  // Runs the script's command `cmd` on this set, with `args` after it.
  bool Run(const std::string& cmd, const std::string& args = "") {
    std::string command =
        "bash " + script_ + " " + cmd + " " + dir_ + args + " >>" + LogPath() + " 2>&1";
    return std::system(command.c_str()) == 0;
  }
  const std::vector<int>& Ports() const { return ports_; }
  zelk::Cfg Cfg(const std::string& driver, int port) const {
    return {
        .Driver = driver, .Host = "127.0.0.1", .Port = port, .User = "zelk", .Password = password_};
  }
  std::string LogPath() const { return dir_ + ".log"; }

 private:
  std::string script_, dir_, password_;
  std::vector<int> ports_;
};

// Two private MariaDB servers: one started read-only, one that takes writes.
class MysqlEndpoints : public testing::Test {};

TEST_F(MysqlEndpoints, AConnectionSettlesOnTheFirstEndpointThatFitsTheTarget) {
  reltest::RegisterModel();
  ZELK_START_PRIVATE_SERVER(readOnly, "mysql", "--read-only");
  ZELK_START_PRIVATE_SERVER(writable, "mysql", "");
  // One login for every endpoint, as on a real server set.
  {
    auto [db, err] = zelk::sql::DB::Open("mysql", readOnly.Cfg().dns(""));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_OK(
        db.Exec("ALTER USER 'zelk'@'127.0.0.1' IDENTIFIED BY '" + writable.Cfg().Password + "'")
            .err);
    (void)db.Close();  // done with it
  }
  // An endpoint where nothing listens.
  zelk::Cfg gone = writable.Cfg();
  gone.Port = zelk::testenv::FreePort();

  zelk::Cfg ro = readOnly.Cfg();
  ro.Password = writable.Cfg().Password;
  zelk::Cfg rw = writable.Cfg();
  struct Case {
    const char* what;
    zelk::Cfg first;
    std::vector<zelk::Cfg> more;
    TargetRole target;
    long long port;  // where the connection settles; 0: refused
  };
  const Case cases[] = {
      {"primary: the read-only first one is passed over", ro, {rw}, TargetRole::Primary, rw.Port},
      {"primary: one that does not answer is passed over",
       gone,
       {rw},
       TargetRole::Primary,
       rw.Port},
      {"primary: none takes writes", ro, {gone}, TargetRole::Primary, 0},
      {"any: the first that answers", gone, {ro, rw}, TargetRole::Any, ro.Port},
      {"standby preferred", rw, {ro}, TargetRole::PreferStandby, ro.Port},
      {"standby preferred, none there", gone, {rw}, TargetRole::PreferStandby, rw.Port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zelk::Cfg cfg = c.first;
    cfg.Hosts.clear();
    for (const zelk::Cfg& m : c.more) cfg.Hosts.push_back(Endpoint(m));
    cfg.Target = c.target;
    auto [db, openErr] = zelk::sql::DB::Open("mysql", cfg.dns(""));
    ASSERT_FALSE(openErr) << openErr.Message();
    long long port = 0;
    zelk::Error err = db.QueryRow("SELECT @@port").Scan(&port);
    if (c.port == 0) {
      ASSERT_TRUE(err) << "settled on " << port;
      EXPECT_EQ(zelk::ErrorCategoryName(err.Category()), "ReadOnly") << err.Message();
      EXPECT_NE(err.Message().find(Endpoint(ro)), std::string::npos) << err.Message();
      EXPECT_NE(err.Message().find(Endpoint(gone)), std::string::npos) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(port, c.port);
    }
    (void)db.Close();  // done with it
  }

  // A switch-over: the primary is made read-only and the other server takes
  // writes. A login without the right to write past read-only (as an
  // application's is) gets its write refused as ReadOnly once on the pool's
  // old connection; that connection is dropped and the next call settles on
  // the new primary, on the same pool.
  const std::string login = "zapp", password = "pw" + std::to_string(std::random_device{}());
  for (const zelk::Cfg* server : {&ro, &rw}) {
    auto [admin, err] = zelk::sql::DB::Open("mysql", server->dns(""));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_OK(admin
                  .Exec("CREATE DATABASE zswitch; CREATE TABLE zswitch.t (id int PRIMARY KEY); "
                        "CREATE USER '" +
                        login + "'@'127.0.0.1' IDENTIFIED BY '" + password +
                        "'; GRANT ALL ON zswitch.* TO '" + login + "'@'127.0.0.1'")
                  .err);
    (void)admin.Close();  // done with it
  }
  zelk::Cfg app = rw;
  app.User = login;
  app.Password = password;
  app.Hosts = {Endpoint(ro)};
  auto [db, err] = zelk::sql::DB::Open("mysql", app.dns("zswitch"));
  ASSERT_FALSE(err) << err.Message();
  db.SetMaxOpenConns(1);
  ASSERT_OK(db.Exec("INSERT INTO t VALUES (1)").err);
  auto setReadOnly = [&](const zelk::Cfg& server, int on) {
    auto [admin, openErr] = zelk::sql::DB::Open("mysql", server.dns(""));
    ASSERT_FALSE(openErr) << openErr.Message();
    ASSERT_OK(admin.Exec("SET GLOBAL read_only = " + std::to_string(on)).err);
    (void)admin.Close();  // done with it
  };
  setReadOnly(rw, 1);
  setReadOnly(ro, 0);
  zelk::Error refused = db.Exec("INSERT INTO t VALUES (2)").err;
  ASSERT_TRUE(refused);
  EXPECT_EQ(zelk::ErrorCategoryName(refused.Category()), "ReadOnly") << refused.Message();
  EXPECT_EQ(refused.Number(), 1290) << refused.Message();
  EXPECT_FALSE(refused.OutcomeUnknown()) << refused.Message();
  ASSERT_OK(db.Exec("INSERT INTO t VALUES (2)").err);
  EXPECT_EQ(ServerPort(db, "mysql"), ro.Port);
  (void)db.Close();  // done with it
}

// A bounded load on several tenants of one server handle: each tenant's
// thread inserts a Ticket under a code of its own and reads them all back
// now and then, a few milliseconds apart, until stopped. Every call's
// outcome is kept.
class TenantLoad {
 public:
  struct Call {
    Clock::time_point start;
    bool insert = true;
    std::string code{};  // of an insert
    zelk::Error err{};
  };

  explicit TenantLoad(std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants)
      : tenants_(std::move(tenants)), calls_(tenants_.size()) {
    for (std::size_t i = 0; i < tenants_.size(); ++i) {
      threads_.emplace_back([this, i] { run(i); });
    }
  }
  ~TenantLoad() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const std::vector<Call>& Calls(std::size_t tenant) const { return calls_[tenant]; }

 private:
  void run(std::size_t i) {
    zelk::ZELKTenant& tenant = *tenants_[i];
    for (int n = 0; !stop_; ++n) {
      Call c{.start = Clock::now()};
      if (n % 4 == 3) {
        c.insert = false;
        c.err = zelk::Find<Ticket>()(tenant).err;
      } else {
        Ticket t;
        t.Code = 't';
        t.Code += std::to_string(i);
        t.Code += '_';
        t.Code += std::to_string(n);
        c.code = t.Code;
        c.err = tenant.Insert(t);
      }
      calls_[i].push_back(std::move(c));
      std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants_;
  std::vector<std::vector<Call>> calls_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The codes of the Tickets stored in database `db` of `server`, read
// through a pool of its own.
std::set<std::string> StoredCodes(const zelk::Cfg& server, const std::string& db) {
  std::set<std::string> codes;
  auto [pool, err] = zelk::sql::DB::Open(server.Driver, server.dns(db));
  EXPECT_FALSE(err) << err.Message();
  if (err) return codes;
  auto [rows, qerr] = pool.Query("SELECT " + reltest::QuoteName(server.Driver, "Code") + " FROM " +
                                 reltest::QuoteName(server.Driver, "Ticket"));
  EXPECT_FALSE(qerr) << qerr.Message();
  if (!qerr) {
    while (rows.Next()) {
      std::string code;
      EXPECT_OK(rows.Scan(&code));
      codes.insert(code);
    }
    EXPECT_OK(rows.Err());
  }
  (void)pool.Close();  // done with it
  return codes;
}

// What a failover test asks of the load on each tenant, with `failedAt` the
// moment the server in use went and `backAt` the moment another could take
// over: calls fail only between the two and for at most `recovery` after
// the second, on the same handles; both kinds of call succeed after that;
// every insert that was acknowledged is on `survivor`, and none whose
// failure says nothing was done.
void ExpectRecovered(const TenantLoad& load, const std::vector<std::string>& dbs,
                     Clock::time_point backAt, Clock::duration recovery,
                     const zelk::Cfg& survivor) {
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    SCOPED_TRACE(dbs[i]);
    bool insertAfter = false, findAfter = false;
    int failures = 0, unknown = 0;
    std::set<std::string> acknowledged, notDone;
    for (const TenantLoad::Call& c : load.Calls(i)) {
      if (c.err) {
        ++failures;
        if (c.err.OutcomeUnknown()) ++unknown;
        EXPECT_LT(c.start, backAt + recovery)
            << "a call long after the takeover failed: " << c.err.Message();
        if (c.insert && !c.err.OutcomeUnknown()) notDone.insert(c.code);
        continue;
      }
      if (c.insert) acknowledged.insert(c.code);
      if (c.start > backAt) (c.insert ? insertAfter : findAfter) = true;
    }
    EXPECT_TRUE(insertAfter) << "no insert succeeded after the takeover";
    EXPECT_TRUE(findAfter) << "no find succeeded after the takeover";
    std::set<std::string> stored = StoredCodes(survivor, dbs[i]);
    for (const std::string& code : acknowledged) {
      EXPECT_TRUE(stored.count(code)) << "acknowledged insert " << code << " is lost";
    }
    for (const std::string& code : notDone) {
      EXPECT_FALSE(stored.count(code))
          << "insert " << code << " failed as not done, yet it is stored";
    }
    std::printf("[ load     ] %s: %zu calls, %d failed (%d outcome unknown), %zu stored\n",
                dbs[i].c_str(), load.Calls(i).size(), failures, unknown, stored.size());
  }
}

// Gets and opens `count` tenants of `server` under names from `prefix`.
std::vector<std::shared_ptr<zelk::ZELKTenant>> OpenTenants(zelk::ZELK& server,
                                                           const std::string& prefix, int count,
                                                           std::vector<std::string>& names) {
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  for (int i = 0; i < count; ++i) {
    names.push_back(prefix + std::to_string(i));
    auto [tenant, err] = server.GetTenant(names.back());
    EXPECT_FALSE(err) << err.Message();
    if (err) return {};
    EXPECT_OK(tenant->Open());
    tenants.push_back(tenant);
  }
  return tenants;
}

// A PostgreSQL primary with a synchronous standby: the primary stops at
// once under the load, the standby is promoted, and the same handles go on
// on it. A new tenant made while the standby is listed first is made on the
// primary.
TEST(PostgresFailover, HandlesGoOnOnThePromotedStandbyAndNoAcknowledgedInsertIsLost) {
  reltest::RegisterModel();
  if (!zelk::testenv::ServerCfg("postgres")) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::InBuildDirectory inBuild;
  ReplicaSet set;
  if (!set.Start("pg-start", 2)) {
    if (zelk::testenv::ServersRequired()) FAIL() << "replicas did not start: see " << set.LogPath();
    GTEST_SKIP() << "replicas did not start: see " << set.LogPath();
  }
  const zelk::Cfg primary = set.Cfg("postgres", set.Ports()[0]);
  const zelk::Cfg standby = set.Cfg("postgres", set.Ports()[1]);

  // The standby first: a connection for writes passes it over.
  zelk::Cfg cfg = standby;
  cfg.Hosts = {Endpoint(primary)};
  auto server = zelk::NewZELK(cfg);
  ASSERT_OK(server->Open());
  std::vector<std::string> names;
  auto tenants = OpenTenants(*server, "zfo_pg_", 3, names);
  ASSERT_EQ(tenants.size(), 3u);
  EXPECT_EQ(ServerPort(tenants[0]->Pool(), "postgres"), primary.Port);

  TenantLoad load(tenants);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(set.Run("pg-kill-primary"));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(set.Run("pg-promote"));
  const auto promoted = Clock::now();
  std::this_thread::sleep_for(3s);
  load.Stop();

  ExpectRecovered(load, names, promoted, 2s, standby);
  EXPECT_EQ(ServerPort(tenants[0]->Pool(), "postgres"), standby.Port);
  for (auto& t : tenants) (void)t->Close();  // done with them
  (void)server->Close();
}

// A 3-node Galera cluster: a connection passes over a node that is not
// synced; the node the handles use is killed under the load, and they go on
// on another node of the list.
TEST(GaleraFailover, HandlesGoOnOnAnotherNodeWhenTheirsIsKilled) {
  reltest::RegisterModel();
  if (!zelk::testenv::ServerCfg("mysql")) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::InBuildDirectory inBuild;
  ReplicaSet set;
  if (!set.Start("galera-start", 12)) {
    if (zelk::testenv::ServersRequired()) FAIL() << "Galera did not start: see " << set.LogPath();
    GTEST_SKIP() << "Galera did not start: see " << set.LogPath();
  }
  std::vector<zelk::Cfg> nodes;
  for (int n = 0; n < 3; ++n) nodes.push_back(set.Cfg("mysql", set.Ports()[std::size_t(n) * 4]));

  // A node that is not synced with the cluster (desynced, as a donor is)
  // is passed over.
  {
    auto setDesync = [&](const char* on) {
      auto [admin, err] = zelk::sql::DB::Open("mysql", nodes[2].dns(""));
      ASSERT_FALSE(err) << err.Message();
      ASSERT_OK(admin.Exec(std::string("SET GLOBAL wsrep_desync = ") + on).err);
      (void)admin.Close();  // done with it
    };
    setDesync("ON");
    zelk::Cfg desyncedFirst = nodes[2];
    desyncedFirst.Hosts = {Endpoint(nodes[1])};
    auto [db, err] = zelk::sql::DB::Open("mysql", desyncedFirst.dns(""));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ServerPort(db, "mysql"), nodes[1].Port);
    (void)db.Close();  // done with it
    setDesync("OFF");
  }

  zelk::Cfg cfg = nodes[0];
  cfg.Hosts = {Endpoint(nodes[1]), Endpoint(nodes[2])};
  auto server = zelk::NewZELK(cfg);
  ASSERT_OK(server->Open());
  std::vector<std::string> names;
  auto tenants = OpenTenants(*server, "zfo_galera_", 3, names);
  ASSERT_EQ(tenants.size(), 3u);
  EXPECT_EQ(ServerPort(tenants[0]->Pool(), "mysql"), nodes[0].Port);

  TenantLoad load(tenants);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(set.Run("galera-kill", " 1"));
  const auto killed = Clock::now();
  std::this_thread::sleep_for(5s);
  load.Stop();

  // The others may wait for the dead node for the cluster's suspect timeout
  // (3 s here) before they go on without it.
  ExpectRecovered(load, names, killed, 4s, nodes[1]);
  EXPECT_EQ(ServerPort(tenants[0]->Pool(), "mysql"), nodes[1].Port);
  for (auto& t : tenants) (void)t->Close();  // done with them
  (void)server->Close();
}

}  // namespace
