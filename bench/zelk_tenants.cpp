// zelk-tenants: many tenants on one server, as an application with many
// customers uses them. Prints two lines:
//
//   tenants driver=D tenants=N budget=B create_ms_per_tenant=X bare_create_db_ms=X
//     reopen_ms_per_tenant=X raw_connect_query_ms=X
//   tenants_load driver=D tenants=N ops=N errors=N p50_us=X p99_us=X max_server_conns=N budget=B
//
//   create_ms_per_tenant  GetTenant + Open + one Insert of a new tenant, one at a time
//   bare_create_db_ms     a bare CREATE DATABASE (the server's default strategy) and
//                         nothing else, on the same server, for comparison: about
//                         one per ten tenants, between their creations
//   reopen_ms_per_tenant  GetTenant + Open + one query of every tenant, in a new
//                         process (this executable again, with --phase reopen)
//   raw_connect_query_ms  a bare client (libpq, Connector/C) connecting to a tenant
//                         database and running the same query, nothing of zelk:
//                         the first 50 tenants, each next to its reopen
//   load                  8 threads over the tenants for --seconds, a few hot and
//                         many cold, each doing Find or Insert; the server's own
//                         count of connections is sampled all the while (see
//                         serverConnectionsSql)
//
// Settings: --driver postgres|mysql, --tenants N, --seconds S, --prefix P and
// the environment ZELK_HOST, ZELK_PORT, ZELK_USER, ZELK_PASSWORD. The tenant
// databases are left for a later run (--phase reopen) and dropped by
// scripts/bench.sh tenants with the private server it starts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "demo/model.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"
#include "zelk_tenants_raw.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Settings {
  zelk::Cfg cfg;
  int tenants = 0;
  int seconds = 10;
  int threads = 8;
  std::string prefix = "zt_tenant";
  std::string phase = "all";
};

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool parse(int argc, char** argv, Settings& s) {
  s.cfg.Driver = "postgres";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--driver")
      s.cfg.Driver = value;
    else if (flag == "--tenants")
      s.tenants = std::atoi(value.c_str());
    else if (flag == "--seconds")
      s.seconds = std::atoi(value.c_str());
    else if (flag == "--threads")
      s.threads = std::atoi(value.c_str());
    else if (flag == "--prefix")
      s.prefix = value;
    else if (flag == "--phase")
      s.phase = value;
    else
      return false;
  }
  if (argc % 2 == 0) return false;
  if (s.cfg.Driver != "postgres" && s.cfg.Driver != "mysql") return false;
  if (s.tenants <= 0) s.tenants = s.cfg.Driver == "postgres" ? 300 : 1000;
  s.cfg.Host = env("ZELK_HOST", "127.0.0.1");
  s.cfg.Port = std::atoll(env("ZELK_PORT", "0").c_str());
  s.cfg.User = env("ZELK_USER");
  s.cfg.Password = env("ZELK_PASSWORD");
  return true;
}

std::string tenantName(const Settings& s, int i) {
  return s.prefix + "_" + std::to_string(i);
}

void registerModel() {
  if (zelk::Error err = zelk::AddEntities(
          std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
          std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>())) {
    std::fprintf(stderr, "model: %s\n", err.Message().c_str());
    std::exit(1);
  }
}

[[noreturn]] void die(const std::string& what, const zelk::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

// One bare CREATE DATABASE (and its DROP, not timed): its milliseconds.
double bareCreateDbMs(zelk::ZELK& server, const Settings& s) {
  const bool pg = s.cfg.Driver == "postgres";
  const std::string name = s.prefix + "_bare";
  const std::string quoted = pg ? "\"" + name + "\"" : "`" + name + "`";
  (void)server.Exec("DROP DATABASE IF EXISTS " + quoted);  // CREATE below tells if it stayed
  auto start = Clock::now();
  if (zelk::Error err = server.Exec("CREATE DATABASE " + quoted).err) die("bare create", err);
  const double ms = msSince(start);
  (void)server.Exec("DROP DATABASE IF EXISTS " + quoted);  // the next run drops it again
  return ms;
}

struct CreateFigures {
  double perTenantMs = 0;
  double bareCreateDbMs = 0;
};

// The tenants made one at a time; bare creates are interleaved (about one
// per ten tenants, at least three), so that both meet the same load.
CreateFigures createTenants(zelk::ZELK& server, const Settings& s) {
  // Where a new tenant's time goes, step by step (to standard error).
  double getTenantMs = 0, openMs = 0, insertMs = 0, closeMs = 0;
  const int bareRuns = std::clamp(s.tenants / 10, 3, 30);
  const int bareEvery = std::max(1, s.tenants / bareRuns);
  double bareMs = 0;
  int bareDone = 0;
  for (int i = 0; i < s.tenants; ++i) {
    if (i % bareEvery == 0 && bareDone < bareRuns) {
      bareMs += bareCreateDbMs(server, s);
      ++bareDone;
    }
    auto step = Clock::now();
    auto [tenant, err] = server.GetTenant(tenantName(s, i));
    if (err) die("GetTenant " + tenantName(s, i), err);
    getTenantMs += msSince(step);
    step = Clock::now();
    if (zelk::Error e = tenant->Open()) die("Open", e);
    openMs += msSince(step);
    step = Clock::now();
    demo::Departments d;
    d.Code = "first";
    d.Name = "first";
    if (zelk::Error e = tenant->Insert(d)) die("Insert", e);
    insertMs += msSince(step);
    step = Clock::now();
    (void)tenant->Close();  // timed; a close has no error worth stopping for
    closeMs += msSince(step);
  }
  while (bareDone < bareRuns) {
    bareMs += bareCreateDbMs(server, s);
    ++bareDone;
  }
  std::fprintf(stderr,
               "create steps per tenant: GetTenant %.3f ms, Open %.3f ms, Insert %.3f ms, "
               "Close %.3f ms\n",
               getTenantMs / s.tenants, openMs / s.tenants, insertMs / s.tenants,
               closeMs / s.tenants);
  return {(getTenantMs + openMs + insertMs + closeMs) / s.tenants, bareMs / bareRuns};
}

// A bare client (zelk_tenants_raw.h) connecting to tenant `i`'s database and
// running the query that the reopen phase runs (as the server's own text).
double rawConnectQueryMs(const Settings& s, int i) {
  const char* count = s.cfg.Driver == "postgres" ? "SELECT COUNT(*) FROM \"Departments\""
                                                 : "SELECT COUNT(*) FROM `Departments`";
  auto start = Clock::now();
  std::string err = tenants_bench::bareConnectQuery(s.cfg, tenantName(s, i), count);
  if (!err.empty()) die("raw connect and query", zelk::Error(err));
  return msSince(start);
}

// The server's own count of connections (PostgreSQL: its client backends;
// MariaDB: Threads_connected), and the sessions it lists. On MariaDB both run
// ahead of the connections open in the client: the client sends COM_QUIT and
// closes the socket without waiting, and the server counts and lists the
// session until its thread has torn it down, so under churn (idle
// connections closed to make room) a few closed sessions are still counted
// at any moment. The budget's own count is sampled beside them; the three
// maxima go to standard error.
const char* serverConnectionsSql(const Settings& s) {
  return s.cfg.Driver == "postgres"
             ? "SELECT COUNT(*), COUNT(*) FROM pg_stat_activity WHERE backend_type = 'client "
               "backend'"
             : "SELECT (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
               "VARIABLE_NAME = 'THREADS_CONNECTED'), (SELECT COUNT(*) FROM "
               "information_schema.PROCESSLIST WHERE COMMAND <> 'Daemon')";
}

struct LoadResult {
  long long ops = 0, errors = 0, maxServerConns = 0;
  long long maxSessionsListed = 0;  // see serverConnectionsSql
  long long maxBudgetOpen = 0;      // the connections the budget counted, at the same moments
  double p50us = 0, p99us = 0;
  std::string firstError;
};

// Find or Insert on tenants picked with a skew: half of the operations go
// to the first 1% of tenants (at least one), the rest anywhere.
LoadResult runLoad(std::vector<std::shared_ptr<zelk::ZELKTenant>>& tenants, zelk::ZELK& server,
                   const Settings& s) {
  LoadResult result;
  std::vector<std::unique_ptr<std::once_flag>> opened(tenants.size());
  for (auto& f : opened) f = std::make_unique<std::once_flag>();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<double> latencies;

  std::thread sampler([&] {
    while (!stop.load()) {
      std::string counted, listed;
      const int budgetBefore = server.Budget()->Open();
      if (!server.QueryRow(serverConnectionsSql(s)).Scan(&counted, &listed)) {
        result.maxServerConns = std::max(result.maxServerConns, std::atoll(counted.c_str()));
        result.maxSessionsListed = std::max(result.maxSessionsListed, std::atoll(listed.c_str()));
      }
      result.maxBudgetOpen = std::max<long long>(result.maxBudgetOpen,
                                                 std::max(budgetBefore, server.Budget()->Open()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<std::thread> workers;
  const int hot = std::max<int>(1, static_cast<int>(tenants.size()) / 100);
  const auto end = Clock::now() + std::chrono::seconds(s.seconds);
  for (int w = 0; w < s.threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(1234 + w);
      std::vector<double> mine;
      long long errors = 0, inserted = 0;
      std::string firstError;
      while (Clock::now() < end) {
        bool toHot = random() % 2 == 0;
        std::size_t i = toHot ? random() % hot : random() % tenants.size();
        auto start = Clock::now();
        zelk::Error err;
        std::call_once(*opened[i], [&] { err = tenants[i]->Open(); });
        if (!err) {
          if (random() % 4 == 0) {
            demo::Departments d;
            // The code is unique per table: thread, process clock and count.
            d.Code = "w" + std::to_string(w) + "_" +
                     std::to_string(Clock::now().time_since_epoch().count() % 1000000007) + "_" +
                     std::to_string(++inserted);
            d.Name = "load";
            err = tenants[i]->Insert(d);
          } else {
            err = zelk::Find<demo::Departments>("name = ?", std::string("first"))(*tenants[i]).err;
          }
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (err) {
          ++errors;
          if (firstError.empty()) firstError = err.Message();
        }
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      result.errors += errors;
      if (result.firstError.empty()) result.firstError = firstError;
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  sampler.join();
  for (auto& t : tenants) (void)t->Close();  // the measured work is done

  result.ops = static_cast<long long>(latencies.size());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    result.p50us = latencies[latencies.size() / 2];
    result.p99us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  return result;
}

// The reopen phase, in its own process: every tenant again, then the load.
int reopenAndLoad(zelk::ZELK& server, const Settings& s) {
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  // Where a reopen's time goes, step by step (to standard error).
  double getTenantMs = 0, openMs = 0, queryMs = 0, closeMs = 0;
  // The bare client's figure comes from the first tenants (up to 50), each
  // measured next to zelk's reopen of the same tenant, before it on one
  // tenant and after it on the next, so that both meet the same load and
  // the same caches.
  const int rawRuns = std::min(s.tenants, 50);
  double rawMs = 0;
  for (int i = 0; i < s.tenants; ++i) {
    const bool rawHere = i < rawRuns;
    if (rawHere && i % 2 == 1) rawMs += rawConnectQueryMs(s, i);
    auto step = Clock::now();
    auto [tenant, err] = server.GetTenant(tenantName(s, i));
    if (err) die("GetTenant " + tenantName(s, i), err);
    getTenantMs += msSince(step);
    step = Clock::now();
    if (zelk::Error e = tenant->Open()) die("Open", e);
    openMs += msSince(step);
    step = Clock::now();
    long long n = -1;
    if (zelk::Error e = tenant->QueryRow("SELECT COUNT(*) FROM Departments").Scan(&n)) {
      die("reopen query", e);
    }
    queryMs += msSince(step);
    step = Clock::now();
    (void)tenant->Close();  // timed; a close has no error worth stopping for
    closeMs += msSince(step);
    if (rawHere && i % 2 == 0) rawMs += rawConnectQueryMs(s, i);
  }
  const double reopenMs = (getTenantMs + openMs + queryMs + closeMs) / s.tenants;
  rawMs /= rawRuns;
  std::printf("reopen_ms_per_tenant=%.2f raw_connect_query_ms=%.2f\n", reopenMs, rawMs);
  std::fprintf(stderr,
               "reopen steps per tenant: GetTenant %.3f ms, Open %.3f ms, query %.3f ms, "
               "Close %.3f ms\n",
               getTenantMs / s.tenants, openMs / s.tenants, queryMs / s.tenants,
               closeMs / s.tenants);

  // Handles kept for later requests, as an application keeps them.
  for (int i = 0; i < s.tenants; ++i) {
    auto [tenant, err] = server.GetTenant(tenantName(s, i));
    if (err) die("GetTenant " + tenantName(s, i), err);
    tenants.push_back(tenant);
  }
  LoadResult load = runLoad(tenants, server, s);
  std::printf("ops=%lld errors=%lld p50_us=%.0f p99_us=%.0f max_server_conns=%lld\n", load.ops,
              load.errors, load.p50us, load.p99us, load.maxServerConns);
  if (!load.firstError.empty()) std::fprintf(stderr, "first error: %s\n", load.firstError.c_str());
  std::fprintf(stderr,
               "load: connections the server counted at most %lld, sessions it listed at most "
               "%lld, connections the budget counted at most %lld\n",
               load.maxServerConns, load.maxSessionsListed, load.maxBudgetOpen);
  std::fflush(stdout);
  return 0;
}

// This executable again with --phase reopen; its output lines.
std::vector<std::string> runChild(const char* self, const Settings& s) {
  std::string cmd = std::string("'") + self + "' --driver " + s.cfg.Driver + " --tenants " +
                    std::to_string(s.tenants) + " --seconds " + std::to_string(s.seconds) +
                    " --threads " + std::to_string(s.threads) + " --prefix '" + s.prefix +
                    "' --phase reopen";
  std::vector<std::string> lines;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return lines;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  if (pclose(pipe) != 0) lines.clear();
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--driver postgres|mysql] [--tenants N] [--seconds S] [--threads N] "
                 "[--prefix P] [--phase all|reopen]\n",
                 argv[0]);
    return 2;
  }
  registerModel();
  auto server = zelk::NewZELK(s.cfg);
  if (zelk::Error err = server->Open()) die("Open", err);

  if (s.phase == "reopen") return reopenAndLoad(*server, s);

  const CreateFigures create = createTenants(*server, s);
  // The reopen process counts the connections on the server: this one keeps
  // none open meanwhile.
  (void)server->Close();  // the reopen phase counts this process's connections: none
  auto child = runChild(argv[0], s);
  if (child.size() != 2) {
    std::fprintf(stderr, "the reopen phase failed\n");
    return 1;
  }
  // The connection budget the server handle derived from the server (the
  // reopen process derives the same from the same server).
  const int budget = server->Budget()->Limit();
  std::printf(
      "tenants driver=%s tenants=%d budget=%d create_ms_per_tenant=%.2f "
      "bare_create_db_ms=%.2f %s\n",
      s.cfg.Driver.c_str(), s.tenants, budget, create.perTenantMs, create.bareCreateDbMs,
      child[0].c_str());
  std::printf("tenants_load driver=%s tenants=%d %s budget=%d\n", s.cfg.Driver.c_str(), s.tenants,
              child[1].c_str(), budget);
  return 0;
}
