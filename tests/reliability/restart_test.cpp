// The server restarts while a thread calls Find in a loop. The calls that
// meet the restart fail with the server's (or the connection's) error; every
// call started after the server is back succeeds, on the same tenant handle.
// The restart happens on a private PostgreSQL or MariaDB started for this
// test (private_server.sh): the shared test servers are never restarted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "reliability_fixture.h"
#include "support/private_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using reltest::Ticket;

struct Call {
  Clock::time_point start, end;
  bool ok = false;
  std::size_t rows = 0;
  std::string error;
};

class Restart : public testing::TestWithParam<std::string> {};

TEST_P(Restart, FindLoopSurvivesAServerRestartOnTheSameHandle) {
  reltest::RegisterModel();
  ZELK_START_PRIVATE_SERVER(pg, GetParam(), "");

  auto server = zelk::NewZELK(pg.Cfg());
  ASSERT_OK(server->Open());
  auto [tenant, err] = server->GetTenant("restart_tenant_" + GetParam());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(tenant->Open());
  tenant->SetMaxOpenConns(2);
  for (int i = 0; i < 5; ++i) {
    Ticket t{.Code = "r" + std::to_string(i)};
    ASSERT_OK(tenant->Insert(t));
  }
  const zelk::ZELKTenant* handle = tenant.get();

  std::atomic<bool> stop{false};
  std::vector<Call> calls;
  std::thread loop([&] {
    while (!stop.load()) {
      Call c;
      c.start = Clock::now();
      auto [rows, findErr] = zelk::Find<Ticket>()(*tenant);
      c.end = Clock::now();
      c.ok = !findErr;
      c.rows = rows.size();
      c.error = findErr.Message();
      calls.push_back(std::move(c));
    }
  });

  // One call surely in flight when the server goes down.
  zelk::Error inFlight;
  std::thread slow([&] {
    const char* sleep = GetParam() == "postgres" ? "SELECT pg_sleep(5)" : "SELECT SLEEP(5)";
    auto [rows, e] = tenant->Pool().Query(sleep);
    if (!e) {
      while (rows.Next()) {
      }
      e = rows.Err();
    }
    inFlight = e;
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto restartBegan = Clock::now();
  const bool restarted = pg.Restart();
  const auto restartDone = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  loop.join();
  slow.join();
  std::printf("[ restart  ] the call in flight: %s (SQLSTATE %s, number %lld)\n",
              inFlight.Message().c_str(), inFlight.SqlState().c_str(),
              static_cast<long long>(inFlight.Number()));
  EXPECT_TRUE(inFlight) << "a call in flight through the restart succeeded";
  // PostgreSQL tells its sessions why they end; MariaDB just closes them.
  if (GetParam() == "postgres") {
    EXPECT_EQ(inFlight.SqlState(), "57P01") << inFlight.Message();
  } else {
    EXPECT_EQ(inFlight.Number(), 2013) << inFlight.Message();
  }
  ASSERT_TRUE(restarted) << "pg_ctl restart failed";

  std::size_t failed = 0, before = 0, after = 0;
  for (const auto& c : calls) {
    if (c.end < restartBegan) {
      ++before;
      EXPECT_TRUE(c.ok) << "failed before the restart: " << c.error;
    } else if (c.start > restartDone) {
      ++after;
      EXPECT_TRUE(c.ok) << "failed after the server was back: " << c.error;
    }
    if (c.ok) {
      EXPECT_EQ(c.rows, 5u);
    } else {
      ++failed;
      // The server's message or the connection's, as the driver reports it.
      EXPECT_EQ(c.error.rfind(GetParam() == "postgres" ? "pq: " : "Error ", 0), 0u) << c.error;
    }
  }
  std::printf("[ restart  ] %zu calls: %zu before, %zu after the restart, %zu failed during it\n",
              calls.size(), before, after, failed);
  std::set<std::string> kinds;
  for (const auto& c : calls) {
    if (!c.ok && kinds.size() < 4 && kinds.insert(c.error.substr(0, 90)).second) {
      std::printf("[ restart  ] error: %s\n", c.error.c_str());
    }
  }
  EXPECT_GT(before, 0u);
  EXPECT_GT(after, 0u);
  EXPECT_EQ(tenant.get(), handle);
  EXPECT_EQ(tenant->Stats().inUse, 0);
  // The pool's count of open connections is what the restarted server sees
  // on the tenant's database: none of the connections of before the restart
  // is still counted, and none leaked.
  auto stats = tenant->Stats();
  EXPECT_GT(stats.openConnections, 0);
  const std::string sessions =
      GetParam() == "postgres"
          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = 'restart_tenant_postgres' AND "
            "pid <> pg_backend_pid()"
          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = 'restart_tenant_mysql' "
            "AND ID <> CONNECTION_ID()";
  long long seen = -1;
  ASSERT_OK(server->Pool().QueryRow(sessions).Scan(&seen));
  EXPECT_EQ(seen, stats.openConnections);
  (void)tenant->Close();  // done with it
  (void)server->Close();  // done with it
}

INSTANTIATE_TEST_SUITE_P(Servers, Restart, testing::Values("postgres", "mysql"),
                         reltest::DriverName);

}  // namespace
