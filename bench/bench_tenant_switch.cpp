// What it costs a MariaDB connection to go over to another tenant when the
// connection budget has room for one: two tenants take turns with one
// statement each, so every statement first moves the connection the other
// tenant left idle. With one login for every tenant the move is a session
// reset and a change of database; with a login per tenant
// (Cfg::TenantLoginSecret) it is a change of login (COM_CHANGE_USER, which
// checks the password as a new connection does). For comparison, a new
// connection for every statement, as a pool that keeps none idle makes.
//
// Needs the test servers: eval "$(scripts/dbservers.sh start)" first. The
// tenants zelk_bench_switch_a and _b (and their logins) are made when
// missing and left for the next run. Run: build/bench/zelk-bench-tenant_switch
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "zelk/dbcontext.h"

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::optional<zelk::Cfg> mariadb() {
  auto host = env("ZELK_MYSQL_HOST"), port = env("ZELK_MYSQL_PORT");
  auto user = env("ZELK_MYSQL_USER"), pass = env("ZELK_MYSQL_PASSWORD");
  if (!host || !port || !user || !pass) return std::nullopt;
  return zelk::Cfg{
      .Driver = "mysql", .Host = host, .Port = std::atoll(port), .User = user, .Password = pass};
}

struct Pair {
  std::shared_ptr<zelk::ZELK> server;
  std::shared_ptr<zelk::ZELKTenant> a, b;
  zelk::Error err;
};

// Tenants A and B of one handle with a budget of one connection.
Pair openPair(bool ownLogins) {
  Pair p;
  auto cfg = mariadb();
  if (!cfg) {
    p.err = zelk::Error("MariaDB test server not configured");
    return p;
  }
  if (ownLogins) cfg->TenantLoginSecret = "bench-tenant-switch";
  p.server = zelk::NewZELK(*cfg);
  p.server->SetConnBudget(1);
  if ((p.err = p.server->Open())) return p;
  for (auto [name, slot] :
       {std::pair{"zelk_bench_switch_a", &p.a}, {"zelk_bench_switch_b", &p.b}}) {
    auto [tenant, err] = p.server->GetTenant(name);
    if ((p.err = err)) return p;
    if ((p.err = tenant->Open())) return p;
    *slot = tenant;
  }
  (void)p.server->Close();  // only the tenants' pools draw from the budget now
  return p;
}

void closePair(Pair& p) {
  if (p.a) (void)p.a->Close();  // done with it
  if (p.b) (void)p.b->Close();  // done with it
}

void takeTurns(benchmark::State& state, bool ownLogins) {
  Pair p = openPair(ownLogins);
  if (p.err) {
    state.SkipWithError(p.err.Message().c_str());
    return;
  }
  long long one = 0;
  bool turnOfA = true;
  for (auto _ : state) {
    auto& tenant = turnOfA ? *p.a : *p.b;
    turnOfA = !turnOfA;
    if (zelk::Error err = tenant.Pool().QueryRow("SELECT 1").Scan(&one)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["moves"] = double(p.server->Budget()->Evictions());
  closePair(p);
}

void BM_Mariadb_SwitchTenant_SameLogin(benchmark::State& state) {
  takeTurns(state, false);
}

void BM_Mariadb_SwitchTenant_ChangeLogin(benchmark::State& state) {
  takeTurns(state, true);
}

// One tenant's statement on a connection of its own login made for it.
void BM_Mariadb_NewConnectionPerStatement(benchmark::State& state) {
  Pair p = openPair(true);
  if (p.err) {
    state.SkipWithError(p.err.Message().c_str());
    return;
  }
  p.a->SetMaxIdleConns(0);
  long long one = 0;
  for (auto _ : state) {
    if (zelk::Error err = p.a->Pool().QueryRow("SELECT 1").Scan(&one)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  closePair(p);
}

}  // namespace

BENCHMARK(BM_Mariadb_SwitchTenant_SameLogin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mariadb_SwitchTenant_ChangeLogin)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mariadb_NewConnectionPerStatement)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
