// Load: 8 threads on 4 tenants of each test server, mixing Insert, Find,
// Query and GetTenant with a few statements that fail on purpose, for a
// bounded time. Afterwards every insert is found with its key, the pools
// stayed within their limits, and no call failed except the injected ones.
// Prints operations, errors and p50/p99 latency per operation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "reliability_fixture.h"

namespace {

using reltest::Ticket;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kTenantsPerServer = 4;
constexpr int kMaxOpen = 3;
constexpr auto kRunFor = std::chrono::seconds(8);

enum Op { kInsert, kFind, kQuery, kGetTenant, kInjected, kOps };
const char* const kOpNames[kOps] = {"Insert", "Find", "Query", "GetTenant", "injected error"};

struct Target {
  std::string driver;
  std::string name;
  std::shared_ptr<zelk::ZELK> server;
  std::shared_ptr<zelk::ZELKTenant> tenant;
};

// What one thread did.
struct Tally {
  std::array<std::vector<double>, kOps> micros;  // latency of each call
  std::array<long long, kOps> errors{};
  std::vector<std::string> unexpected;  // messages of unexpected errors
  // Per target: code -> key of every insert that succeeded.
  std::vector<std::map<std::string, long long>> inserted;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}

void runWorker(int id, std::vector<Target>& targets, Clock::time_point end, Tally& tally) {
  std::mt19937 rng(unsigned(id) * 7919u + 17u);
  tally.inserted.resize(targets.size());
  auto fail = [&](Op op, const std::string& what) {
    ++tally.errors[op];
    if (tally.unexpected.size() < 5)
      tally.unexpected.push_back(std::string(kOpNames[op]) + ": " + what);
  };
  long long n = 0;
  while (Clock::now() < end) {
    std::size_t ti = rng() % targets.size();
    Target& t = targets[ti];
    auto& mine = tally.inserted[ti];
    unsigned pick = rng() % 100;
    Op op = pick < 30   ? kInsert
            : pick < 60 ? kFind
            : pick < 85 ? kQuery
            : pick < 95 ? kGetTenant
                        : kInjected;
    auto start = Clock::now();
    switch (op) {
      case kInsert: {
        Ticket row{.Code = "w" + std::to_string(id) + "-" + std::to_string(++n), .Worker = id};
        if (zelk::Error err = t.tenant->Insert(row)) {
          fail(op, err.Message());
        } else if (row.Id <= 0) {
          fail(op, "no key written back");
        } else {
          mine[row.Code] = row.Id;
        }
        break;
      }
      case kFind: {
        if (mine.empty()) {
          auto [rows, err] = zelk::Find<Ticket>("worker = ?", id)(*t.tenant);
          if (err)
            fail(op, err.Message());
          else if (!rows.empty())
            fail(op, "rows of this worker before any insert");
          break;
        }
        auto last = std::next(mine.begin(), long(rng() % mine.size()));
        auto [rows, err] = zelk::Find<Ticket>("code = ?", last->first)(*t.tenant);
        if (err)
          fail(op, err.Message());
        else if (rows.size() != 1 || rows[0].Id != last->second)
          fail(op, "wrong row for " + last->first);
        break;
      }
      case kQuery: {
        // Only this thread writes rows with its worker number.
        auto [rows, err] =
            t.tenant->Query("SELECT COUNT(*) AS n FROM ticket WHERE worker = ?", {id});
        if (err) {
          fail(op, err.Message());
          break;
        }
        long long count = -1;
        if (!rows.Next() || rows.Cursor().Scan(&count))
          fail(op, "no count");
        else if (count != static_cast<long long>(mine.size()))
          fail(op, "count " + std::to_string(count));
        (void)rows.Close();  // the count is what is checked
        break;
      }
      case kGetTenant: {
        auto [again, err] = t.server->GetTenant(t.name);
        if (err) {
          fail(op, err.Message());
          break;
        }
        if (zelk::Error e = again->Open()) {
          fail(op, e.Message());
          break;
        }
        long long one = 0;
        if (zelk::Error e = again->QueryRow("SELECT 1 AS one").Scan(&one)) fail(op, e.Message());
        (void)again->Close();  // done with it
        break;
      }
      case kInjected: {
        auto [rows, err] = t.tenant->Query("SELECT no_such_column FROM ticket");
        if (err)
          ++tally.errors[op];  // expected
        else
          fail(op, "a statement naming a missing column ran");
        break;
      }
      default:
        break;
    }
    tally.micros[op].push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

TEST(Load, EightThreadsFourTenantsTwoServers) {
  reltest::RegisterModel();
  std::vector<Target> targets;
  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> scratch;
  for (const char* driver : {"postgres", "mysql"}) {
    auto cfg = zelk::testenv::ServerCfg(driver);
    if (!cfg) continue;
    auto server = zelk::NewZELK(*cfg);
    ASSERT_OK(server->Open());
    for (int i = 0; i < kTenantsPerServer; ++i) {
      scratch.push_back(std::make_unique<zelk::testenv::ScratchDb>(*cfg, false, "zl"));
      auto [tenant, err] = server->GetTenant(scratch.back()->Name());
      ASSERT_FALSE(err) << err.Message();
      ASSERT_OK(tenant->Open());
      tenant->SetMaxOpenConns(kMaxOpen);
      tenant->SetMaxIdleConns(kMaxOpen);
      targets.push_back({driver, scratch.back()->Name(), server, tenant});
    }
  }
  if (targets.empty()) GTEST_SKIP() << zelk::testenv::kNoServer;

  // Samples every pool's counters while the workers run.
  std::atomic<bool> running{true};
  int maxOpen = 0, maxInUse = 0;
  long long samples = 0;
  std::thread monitor([&] {
    while (running.load()) {
      for (auto& t : targets) {
        auto s = t.tenant->Stats();
        maxOpen = std::max(maxOpen, s.openConnections);
        maxInUse = std::max(maxInUse, s.inUse);
        EXPECT_EQ(s.maxOpenConnections, kMaxOpen);
      }
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> workers;
  const auto end = Clock::now() + kRunFor;
  for (int i = 0; i < kThreads; ++i) {
    workers.emplace_back(runWorker, i + 1, std::ref(targets), end, std::ref(tallies[i]));
  }
  for (auto& w : workers) w.join();
  running = false;
  monitor.join();

  // Figures.
  std::array<std::vector<double>, kOps> all;
  std::array<long long, kOps> errors{};
  long long total = 0;
  for (auto& t : tallies) {
    for (int op = 0; op < kOps; ++op) {
      all[op].insert(all[op].end(), t.micros[op].begin(), t.micros[op].end());
      errors[op] += t.errors[op];
    }
    for (const auto& m : t.unexpected) ADD_FAILURE() << m;
  }
  std::printf("[ load     ] %d threads, %zu tenants on %zu server(s), %lld s, pool limit %d\n",
              kThreads, targets.size(), targets.size() / kTenantsPerServer,
              static_cast<long long>(kRunFor.count()), kMaxOpen);
  for (int op = 0; op < kOps; ++op) {
    total += static_cast<long long>(all[op].size());
    std::printf("[ load     ] %-15s %7zu ops %5lld errors  p50 %8.0f us  p99 %8.0f us\n",
                kOpNames[op], all[op].size(), errors[op], percentile(all[op], 0.50),
                percentile(all[op], 0.99));
  }
  std::printf(
      "[ load     ] total %lld ops (%.0f/s); pools peaked at %d open, %d in use (%lld samples)\n",
      total, double(total) / double(kRunFor.count()), maxOpen, maxInUse, samples);

  // No error but the injected ones, each of which failed.
  for (int op = 0; op < kInjected; ++op) EXPECT_EQ(errors[op], 0) << kOpNames[op];
  EXPECT_EQ(errors[kInjected], static_cast<long long>(all[kInjected].size()));
  EXPECT_GT(all[kInsert].size(), 0u);
  // Pool limits held.
  EXPECT_LE(maxOpen, kMaxOpen);
  EXPECT_LE(maxInUse, kMaxOpen);
  for (auto& t : targets) {
    auto s = t.tenant->Stats();
    EXPECT_EQ(s.inUse, 0) << t.name;
    EXPECT_LE(s.openConnections, kMaxOpen) << t.name;
  }

  // The pools' counts are what the servers see: the sessions each server
  // lists on a tenant's database are the tenant pool's open connections, all
  // idle now. (A closed connection leaves the server's list a moment later.)
  auto serverSessions = [](const Target& t) {
    long long n = -1;
    const char* sql = t.driver == std::string("postgres")
                          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = $1"
                          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ?";
    zelk::Error err = t.server->Pool().QueryRow(sql, {t.name}).Scan(&n);
    EXPECT_FALSE(err) << err.Message();
    return n;
  };
  for (auto& t : targets) {
    auto s = t.tenant->Stats();
    EXPECT_EQ(s.openConnections, s.idle + s.inUse) << t.name;
    long long seen = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
      seen = serverSessions(t);
      if (seen == s.openConnections) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, s.openConnections) << t.name << ": the server's sessions on the database";
  }

  // Every insert is there, once, with the key that was written back.
  for (std::size_t ti = 0; ti < targets.size(); ++ti) {
    std::map<std::string, long long> expected;
    for (auto& t : tallies) expected.insert(t.inserted[ti].begin(), t.inserted[ti].end());
    auto [rows, err] = zelk::Find<Ticket>()(*targets[ti].tenant);
    ASSERT_FALSE(err) << err.Message();
    std::map<std::string, long long> stored;
    for (const auto& r : rows) stored[r.Code] = r.Id;
    EXPECT_EQ(rows.size(), expected.size()) << targets[ti].name;
    EXPECT_EQ(stored, expected) << targets[ti].name;
  }
  for (auto& t : targets) (void)t.tenant->Close();  // done with it
  if (!targets.empty()) {
    (void)targets.front().server->Close();  // done with it
    (void)targets.back().server->Close();   // done with it
  }
}

}  // namespace
