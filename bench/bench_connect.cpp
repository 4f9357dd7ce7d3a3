// A new connection and its first statement, as a pool opens one: with one
// endpoint, and with several, where a MySQL connection first asks its server
// whether it fits the target (read-only, Galera state) and PostgreSQL's
// client asks for a server that takes writes. The endpoints here are the
// same test server written twice, so the difference is the check alone.
// Settings from ZELK_PG_* and ZELK_MYSQL_* (scripts/dbservers.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "zelk/cfg.h"
#include "zelk/sql/sql.h"

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::optional<zelk::Cfg> settings(const char* driver, const std::string& prefix) {
  auto host = env((prefix + "_HOST").c_str()), port = env((prefix + "_PORT").c_str());
  auto user = env((prefix + "_USER").c_str()), pass = env((prefix + "_PASSWORD").c_str());
  if (!host || !port || !user || !pass) return std::nullopt;
  return zelk::Cfg{
      .Driver = driver, .Host = host, .Port = std::atoll(port), .User = user, .Password = pass};
}

// Opens a pool of one connection at a time, runs a first statement on a new
// connection and closes it, once per iteration.
void connectAndRun(benchmark::State& state, const char* driver, const char* prefix,
                   bool twoEndpoints) {
  auto cfg = settings(driver, prefix);
  if (!cfg) {
    state.SkipWithError("no test server in the environment");
    return;
  }
  if (twoEndpoints) cfg->Hosts = {cfg->Host + ":" + std::to_string(cfg->Port)};
  auto [db, err] = zelk::sql::DB::Open(driver, cfg->dns(""));
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  db.SetMaxIdleConns(0);  // every statement on a new connection
  for (auto _ : state) {
    long long one = 0;
    if (auto e = db.QueryRow("SELECT 1").Scan(&one)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(one);
  }
  (void)db.Close();  // done with it
}

void BM_Connect_Mysql_OneEndpoint(benchmark::State& s) {
  connectAndRun(s, "mysql", "ZELK_MYSQL", false);
}
void BM_Connect_Mysql_TwoEndpoints(benchmark::State& s) {
  connectAndRun(s, "mysql", "ZELK_MYSQL", true);
}
void BM_Connect_Postgres_OneEndpoint(benchmark::State& s) {
  connectAndRun(s, "postgres", "ZELK_PG", false);
}
void BM_Connect_Postgres_TwoEndpoints(benchmark::State& s) {
  connectAndRun(s, "postgres", "ZELK_PG", true);
}

}  // namespace

BENCHMARK(BM_Connect_Mysql_OneEndpoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connect_Mysql_TwoEndpoints)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connect_Postgres_OneEndpoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connect_Postgres_TwoEndpoints)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
