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

}  // namespace
