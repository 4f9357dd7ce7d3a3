// Behind pgbouncer as Debian ships it (default settings but the pool mode),
// in session and in transaction mode, in front of a server whose own time
// zone is not UTC: new tenants are made through the pooler, several tenants
// take a bounded load of inserts and finds from several threads with no
// error, and a column whose default is the server's CURRENT_TIMESTAMP holds
// the instant of the insert, not the server zone's wall-clock time read as
// UTC.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "reliability_fixture.h"
#include "support/private_pooler.h"
#include "support/private_server.h"

namespace {

struct Stamped {
  long long Id = 0;
  std::string Code;
  zelk::TimePoint CreatedOn;
};
ZELK_RECORD(Stamped, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Code, "nvarchar(60);unique"),
            ZELK_FIELD(CreatedOn, "df:now()"))

constexpr int kTenants = 3;
constexpr int kThreads = 4;
constexpr int kRoundsPerThread = 30;

class BehindPgbouncer : public testing::TestWithParam<std::string> {};

TEST_P(BehindPgbouncer, TenantsAreMadeAndServedWithZelksTimeZone) {
  static const zelk::Error registered = zelk::AddEntities(Stamped{});
  ASSERT_OK(registered);
  ZELK_START_PRIVATE_SERVER(pg, "postgres", "-c timezone=America/New_York");
  zelk::testenv::PrivatePooler pooler(pg, GetParam(), GetParam() == "transaction" ? 1 : 0);
  ASSERT_TRUE(pooler.Started()) << "could not start pgbouncer: see " << pooler.LogPath();

  auto server = zelk::NewZELK(pooler.Cfg());
  ASSERT_OK(server->Open());
  std::string serverZone;
  ASSERT_OK(server->Pool()
                .QueryRow("SELECT boot_val || '/' || reset_val FROM pg_settings "
                          "WHERE name = 'TimeZone'")
                .Scan(&serverZone));
  EXPECT_NE(serverZone.find("America/New_York"), std::string::npos) << serverZone;

  // The first tenant's database was made without zelk: its sessions start
  // in the server's time zone, and only the connection's own settings
  // (which the pooler carries over to every server session it hands the
  // client) keep them right. zelk makes the others.
  ASSERT_OK(server->Pool().Exec("CREATE DATABASE pooled_" + GetParam() + "_0").err);
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  for (int i = 0; i < kTenants; ++i) {
    auto [tenant, err] = server->GetTenant("pooled_" + GetParam() + "_" + std::to_string(i));
    ASSERT_OK(err);
    ASSERT_OK(tenant->Open());
    tenant->SetMaxOpenConns(3);
    tenants.push_back(tenant);
  }

  const auto before = std::chrono::system_clock::now();
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> found{0};
  auto work = [&](int thread) {
    auto fail = [&](const std::string& what, const zelk::Error& e) {
      std::lock_guard lk(mu);
      errors.push_back(what + ": " + e.Message());
    };
    for (int round = 0; round < kRoundsPerThread; ++round) {
      auto& tenant = *tenants[std::size_t((thread + round) % kTenants)];
      const std::string code = "t" + std::to_string(thread) + "r" + std::to_string(round);
      // A record with its own time, and a row whose time the server's
      // default gives.
      Stamped row{.Code = code, .CreatedOn = zelk::TimePoint::Now()};
      if (auto e = tenant.Insert(row)) fail("Insert", e);
      if (auto e = tenant.Exec("INSERT INTO stamped (code) VALUES (?)", {code + "d"}).err)
        fail("Exec", e);
      auto [rows, err] = zelk::Find<Stamped>("code = ? OR code = ?", code, code + "d")(tenant);
      if (err) {
        fail("Find", err);
      } else if (rows.size() == 2) {
        ++found;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  const auto after = std::chrono::system_clock::now();

  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();
  EXPECT_EQ(found.load(), kThreads * kRoundsPerThread);

  // Every CreatedOn is an instant of the load, the server default's too.
  for (auto& tenant : tenants) {
    auto [rows, err] = zelk::Find<Stamped>()(*tenant);
    ASSERT_OK(err);
    for (const Stamped& row : rows) {
      const auto at = row.CreatedOn.Time();
      EXPECT_GE(at, std::chrono::floor<std::chrono::seconds>(before) - std::chrono::seconds(1))
          << row.Code;
      EXPECT_LE(at, after + std::chrono::seconds(1)) << row.Code;
    }
  }
  for (auto& tenant : tenants) (void)tenant->Close();  // done with them
  (void)server->Close();                               // done with it
}

INSTANTIATE_TEST_SUITE_P(Modes, BehindPgbouncer, testing::Values("session", "transaction"),
                         [](const auto& info) { return info.param; });

}  // namespace
