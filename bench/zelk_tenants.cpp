// zelk-tenants: many tenants on one server, as an application with many
// customers uses them. Prints four lines of figures and one line per target:
//
//   tenants         the server's settings (durability, max_connections), the
//                   build type, and what making a tenant costs
//   tenants_reopen  getting known tenants again in a new process
//   tenants_load    8 threads over the tenants, a few hot and many cold
//   tenants_memory  the heap that open tenant handles hold, and what is left
//                   once they are closed
//   tenants_target  name=... measured=X limit=Y met=yes|no
//
// Figures:
//   create_ms_per_tenant      GetTenant + Open + Close of a new tenant, one at
//                             a time (the tenants stay empty)
//   bare_create_db_ms         (database placement) a bare CREATE DATABASE (the server's default
//                             strategy, from its default template), about one
//                             per ten tenants, between the tenants' creations
//   copy_file_copy_ms,        PostgreSQL: a bare copy of the template zelk made
//   copy_wal_log_ms           for the model, with each strategy, interleaved
//                             the same way
//   disk_kb_per_tenant        the growth of the server's databases over the
//                             creation, per tenant (PostgreSQL:
//                             pg_database_size; MariaDB: the InnoDB files)
//   first_reopen_ms           the first tenant in the new process: GetTenant +
//                             Open + one query + Close, the process's first
//                             connections included
//   reopen_ms_per_tenant      the same for every other tenant
//   raw_reopen_ms_per_tenant  the bare client on the same tenants (connect to
//                             the tenant's database, run the same query,
//                             disconnect; with tenants as schemas, the query
//                             on the one connection to the shared database it
//                             keeps, whose making is raw_first_connect_ms),
//                             alternating with zelk tenant by tenant: zelk
//                             first on one, the bare client first on the next
//   reopen_statements_zelk,   MariaDB: the statements the server counts for a
//   reopen_statements_raw     reopen without a query, zelk's and the bare
//                             client's (see commandsPerReopen)
//   hot_*, cold_*             latencies of the load's operations on the hot
//                             tenants (the first 1%, or --hot; half of the
//                             operations)
//                             and on all the others, apart
//   max_server_sessions       the most client sessions the server itself
//                             listed during the load (pg_stat_activity,
//                             information_schema.PROCESSLIST), sampled every
//                             10 ms by a bare connection of its own, which
//                             leaves itself out
//   heap_*                    glibc's count of heap bytes in use (mallinfo2),
//                             in a process of its own: before the handles are
//                             opened (after one tenant was used and closed, so
//                             that what a process sets up once is counted
//                             before), per handle once each has done an Insert
//                             and a Find, after all are closed, and after the
//                             server handle is closed too. That
//                             process runs without glibc's per-thread caches
//                             of freed chunks (tcache_count=0), which count as
//                             in use and would add up to a few hundred KiB of
//                             noise to the figures
//
// Settings: --driver postgres|mysql, --placement database|schema (PostgreSQL:
// tenants as schemas of the shared database "zelk_tenants"), --tenants N,
// --seconds S, --threads N, --hot N (the same hot set over different tenant
// counts), --prefix P and the environment ZELK_HOST, ZELK_PORT, ZELK_USER,
// ZELK_PASSWORD. The phases reopen and memory run as this executable again
// (--phase); the tenant databases are left for them and dropped by
// scripts/bench.sh tenants with the private server it starts.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo/model.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"
#include "zelk_tenants_raw.h"

#ifndef ZELK_BENCH_BUILD_TYPE
#define ZELK_BENCH_BUILD_TYPE "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tenants_bench::BareConnection;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Settings {
  zelk::Cfg cfg;
  int tenants = 0;
  int seconds = 10;
  int threads = 8;
  int hot = 0;  // tenants that take half the load; 0: 1% of them (at least one)
  std::string prefix = "zt_tenant";
  std::string phase = "all";
  bool postgres() const { return cfg.Driver == "postgres"; }
  bool schemas() const { return cfg.Placement == zelk::Placement::Schema; }
  const char* placement() const { return schemas() ? "schema" : "database"; }
};

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool plainName(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

bool parse(int argc, char** argv, Settings& s) {
  s.cfg.Driver = "postgres";
  if (argc % 2 == 0) return false;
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
    else if (flag == "--hot")
      s.hot = std::atoi(value.c_str());
    else if (flag == "--prefix")
      s.prefix = value;
    else if (flag == "--phase")
      s.phase = value;
    else if (flag == "--placement" && (value == "database" || value == "schema"))
      s.cfg.Placement = value == "schema" ? zelk::Placement::Schema : zelk::Placement::Database;
    else
      return false;
  }
  if (s.schemas() && s.cfg.Driver != "postgres") return false;
  if (s.cfg.Driver != "postgres" && s.cfg.Driver != "mysql") return false;
  if (s.phase != "all" && s.phase != "reopen" && s.phase != "memory") return false;
  // The prefix reaches a shell command line (the later phases) and SQL names.
  if (!plainName(s.prefix) || s.seconds <= 0 || s.threads <= 0) return false;
  if (s.tenants <= 0) s.tenants = s.postgres() ? 300 : 1000;
  if (s.tenants < 2) return false;  // the first tenant of a process is measured apart
  s.cfg.Host = env("ZELK_HOST", "127.0.0.1");
  s.cfg.Port = std::atoll(env("ZELK_PORT", "0").c_str());
  s.cfg.User = env("ZELK_USER");
  s.cfg.Password = env("ZELK_PASSWORD");
  return true;
}

std::string tenantName(const Settings& s, int i) {
  return s.prefix + "_" + std::to_string(i);
}

std::string quoted(const Settings& s, const std::string& name) {
  return s.postgres() ? "\"" + name + "\"" : "`" + name + "`";
}

void registerModel() {
  if (zelk::Error err = zelk::AddEntities(
          std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
          std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>())) {
    std::fprintf(stderr, "model: %s\n", err.Message().c_str());
    std::exit(1);
  }
}

[[noreturn]] void die(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), message.c_str());
  std::exit(1);
}

[[noreturn]] void die(const std::string& what, const zelk::Error& err) {
  die(what, err.Message());
}

// A bare connection to the server as a whole, for what the benchmark asks
// the server beside zelk (settings, sizes, sessions, bare creates).
std::unique_ptr<BareConnection> sideConnection(const Settings& s) {
  auto conn = std::make_unique<BareConnection>();
  if (std::string err = conn->Connect(s.cfg, ""); !err.empty()) die("side connection", err);
  return conn;
}

std::vector<std::string> firstRow(BareConnection& conn, const std::string& query) {
  std::vector<std::string> row;
  if (std::string err = conn.FirstRow(query, row); !err.empty()) die(query, err);
  return row;
}

// A statement without a result (CREATE, DROP), through the side connection.
void run(BareConnection& conn, const std::string& statement) {
  if (std::string err = conn.Exec(statement); !err.empty()) die(statement, err);
}

// ---------------------------------------------------------------------------
// Key=value lines: what each phase prints and the parent reads back.

using Figures = std::map<std::string, std::string>;

void readFigures(const std::string& line, Figures& into) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) into[word.substr(0, eq)] = word.substr(eq + 1);
  }
}

std::string fixed(double v, int decimals = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double number(const Figures& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? -1 : std::atof(it->second.c_str());
}

// ---------------------------------------------------------------------------
// The server's settings and sizes.

std::string serverSettings(BareConnection& side, const Settings& s) {
  if (s.postgres()) {
    auto r = firstRow(side,
                      "SELECT current_setting('server_version_num'), current_setting('fsync'), "
                      "current_setting('full_page_writes'), current_setting('synchronous_commit'), "
                      "current_setting('max_connections')");
    return "server_version=" + r[0] + " fsync=" + r[1] + " full_page_writes=" + r[2] +
           " synchronous_commit=" + r[3] + " max_connections=" + r[4];
  }
  auto r = firstRow(side,
                    "SELECT @@version, @@innodb_flush_log_at_trx_commit, @@table_open_cache, "
                    "@@table_definition_cache, @@max_connections");
  return "server_version=" + r[0] + " innodb_flush_log_at_trx_commit=" + r[1] +
         " table_open_cache=" + r[2] + " table_definition_cache=" + r[3] +
         " max_connections=" + r[4];
}

// The bytes the server's databases take on disk: PostgreSQL's own count of
// each database's files; MariaDB's file sizes of its InnoDB tablespaces (a
// table's own file, and the system and undo tablespaces).
long long diskBytes(BareConnection& side, const Settings& s) {
  const char* query = s.postgres()
                          ? "SELECT COALESCE(SUM(pg_database_size(datname)), 0) FROM pg_database"
                          : "SELECT COALESCE(SUM(FILE_SIZE), 0) FROM "
                            "information_schema.INNODB_SYS_TABLESPACES";
  return std::atoll(firstRow(side, query)[0].c_str());
}

// ---------------------------------------------------------------------------
// Creation.

// One bare create of a database (its drop not timed), in milliseconds.
double bareCreateMs(BareConnection& side, const Settings& s, const std::string& name,
                    const std::string& clause) {
  run(side, "DROP DATABASE IF EXISTS " + quoted(s, name));
  auto start = Clock::now();
  run(side, "CREATE DATABASE " + quoted(s, name) + clause);
  const double ms = msSince(start);
  run(side, "DROP DATABASE IF EXISTS " + quoted(s, name));
  return ms;
}

// The template database zelk made for the model on PostgreSQL; empty when
// there is none.
std::string modelTemplate(BareConnection& side) {
  std::vector<std::string> row;
  if (!side.FirstRow("SELECT datname FROM pg_database WHERE datname LIKE 'zelk-template-%' "
                     "ORDER BY datname LIMIT 1",
                     row)
           .empty()) {
    return {};
  }
  return row[0];
}

// The bare creates beside zelk's: each kind about once per ten tenants.
struct BareCreates {
  struct Kind {
    std::string name;  // of the figure
    double ms = 0;
    int runs = 0;
    double mean() const { return runs ? ms / runs : -1; }
  };
  Kind createDb{"bare_create_db_ms"};
  Kind fileCopy{"copy_file_copy_ms"};
  Kind walLog{"copy_wal_log_ms"};

  void runOnce(BareConnection& side, const Settings& s) {
    const std::string name = s.prefix + "_bare";
    createDb.ms += bareCreateMs(side, s, name, "");
    ++createDb.runs;
    if (!s.postgres()) return;
    const std::string from = modelTemplate(side);
    if (from.empty()) return;
    const std::string tmpl = " TEMPLATE \"" + from + "\"";
    fileCopy.ms += bareCreateMs(side, s, name, tmpl + " STRATEGY = FILE_COPY");
    ++fileCopy.runs;
    walLog.ms += bareCreateMs(side, s, name, tmpl + " STRATEGY = WAL_LOG");
    ++walLog.runs;
  }
};

Figures createTenants(zelk::ZELK& server, BareConnection& side, const Settings& s) {
  double getTenantMs = 0, openMs = 0, closeMs = 0;
  const int bareRuns = std::clamp(s.tenants / 10, 3, 30);
  const int bareEvery = std::max(1, s.tenants / bareRuns);
  BareCreates bare;
  int bareDone = 0;
  const long long diskBefore = diskBytes(side, s);
  for (int i = 0; i < s.tenants; ++i) {
    // After the first tenant, so that the model's template exists.
    if (!s.schemas() && i > 0 && (i - 1) % bareEvery == 0 && bareDone < bareRuns) {
      bare.runOnce(side, s);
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
    (void)tenant->Close();  // timed; a close has no error worth stopping for
    closeMs += msSince(step);
  }
  const long long diskAfter = diskBytes(side, s);
  for (; !s.schemas() && bareDone < bareRuns; ++bareDone) bare.runOnce(side, s);
  std::fprintf(stderr, "create steps per tenant: GetTenant %.3f ms, Open %.3f ms, Close %.3f ms\n",
               getTenantMs / s.tenants, openMs / s.tenants, closeMs / s.tenants);

  Figures f;
  const double perTenant = (getTenantMs + openMs + closeMs) / s.tenants;
  f["create_ms_per_tenant"] = fixed(perTenant);
  for (const auto* kind : {&bare.createDb, &bare.fileCopy, &bare.walLog}) {
    if (kind->runs) f[kind->name] = fixed(kind->mean());
  }
  if (bare.createDb.runs) f["create_ratio"] = fixed(perTenant / bare.createDb.mean());
  f["disk_kb_per_tenant"] = fixed((diskAfter - diskBefore) / 1024.0 / s.tenants, 1);
  return f;
}

// MariaDB: the statements the server counts for a reopen of a known tenant
// without any query of the caller's (its Questions, which count the quit a
// session ends with, and its prepares, which Questions leaves out; the quit
// is taken off): zelk's GetTenant + Open + Close against the bare client's
// connect and close, each over the same tenants. zelk's session settings
// travel in front of the fingerprint check's text, so its two statements are
// one round trip. Read in this process, where nothing else sends statements
// meanwhile (the count's own is taken off too); no handle holds the tenants,
// so this process knows of them what a new one would.
Figures commandsPerReopen(zelk::ZELK& server, BareConnection& side, const Settings& s) {
  auto commands = [&] {
    return std::atoll(firstRow(side,
                               "SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS "
                               "WHERE VARIABLE_NAME IN ('QUESTIONS', 'COM_STMT_PREPARE')")[0]
                          .c_str());
  };
  const int runs = std::min(s.tenants, 20);
  long long start = commands();
  for (int i = 0; i < runs; ++i) {
    auto [tenant, err] = server.GetTenant(tenantName(s, i));
    if (err) die("GetTenant " + tenantName(s, i), err);
    if (zelk::Error e = tenant->Open()) die("Open", e);
    (void)tenant->Close();  // nothing to stop for
  }
  const long long zelk = commands() - start - 1 - runs;
  start = commands();
  for (int i = 0; i < runs; ++i) {
    BareConnection bare;
    if (std::string err = bare.Connect(s.cfg, tenantName(s, i)); !err.empty()) die("connect", err);
  }
  const long long raw = commands() - start - 1 - runs;
  return {{"reopen_statements_zelk", fixed(double(zelk) / runs)},
          {"reopen_statements_raw", fixed(double(raw) / runs)}};
}

// ---------------------------------------------------------------------------
// Sessions the server counts, sampled beside the work.

class SessionSampler {
 public:
  explicit SessionSampler(const Settings& s) : side_(sideConnection(s)) {
    query_ = s.postgres() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type = 'client "
                            "backend' AND pid <> pg_backend_pid()"
                          : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE COMMAND "
                            "<> 'Daemon' AND ID <> CONNECTION_ID()";
    thread_ = std::thread([this] { sample(); });
  }
  ~SessionSampler() {
    stop_ = true;
    thread_.join();
  }
  // The most sessions seen since the last call.
  long long TakeMax() { return max_.exchange(0); }

 private:
  void sample() {
    std::vector<std::string> row;
    while (!stop_.load()) {
      if (side_->FirstRow(query_, row).empty()) {
        const long long n = std::atoll(row[0].c_str());
        long long seen = max_.load();
        while (n > seen && !max_.compare_exchange_weak(seen, n)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::unique_ptr<BareConnection> side_;
  std::string query_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> max_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Reopen and load, in a new process.

const char* countQuery() {
  return "SELECT COUNT(*) FROM Departments";
}

// GetTenant + Open + one query + Close of a known tenant, in milliseconds.
double zelkReopenMs(zelk::ZELK& server, const Settings& s, int i) {
  auto start = Clock::now();
  auto [tenant, err] = server.GetTenant(tenantName(s, i));
  if (err) die("GetTenant " + tenantName(s, i), err);
  if (zelk::Error e = tenant->Open()) die("Open", e);
  long long n = -1;
  if (zelk::Error e = tenant->QueryRow(countQuery()).Scan(&n)) die("reopen query", e);
  (void)tenant->Close();  // timed; a close has no error worth stopping for
  return msSince(start);
}

// The bare client's reopen of the same tenant, with the same query as the
// server's own text: its connection to the tenant's database and its
// disconnect; with tenants as schemas, on the one connection to the shared
// database that such an application keeps (`shared`), the table qualified
// by the tenant's schema.
double rawReopenMs(const Settings& s, int i, BareConnection* shared) {
  const std::string table = quoted(s, "Departments");
  auto start = Clock::now();
  std::string err;
  if (shared) {
    std::vector<std::string> row;
    err =
        shared->FirstRow("SELECT COUNT(*) FROM " + quoted(s, tenantName(s, i)) + "." + table, row);
  } else {
    err = tenants_bench::bareConnectQuery(s.cfg, tenantName(s, i), "SELECT COUNT(*) FROM " + table);
  }
  if (!err.empty()) die("bare reopen", err);
  return msSince(start);
}

Figures reopenPaired(zelk::ZELK& server, const Settings& s) {
  Figures f;
  f["first_reopen_ms"] = fixed(zelkReopenMs(server, s, 0));
  std::unique_ptr<BareConnection> shared;
  if (s.schemas()) {
    auto start = Clock::now();
    shared = std::make_unique<BareConnection>();
    if (std::string err = shared->Connect(s.cfg, s.cfg.SharedDatabaseName()); !err.empty())
      die("bare connection to the shared database", err);
    f["raw_first_connect_ms"] = fixed(msSince(start));
  }
  double zelkMs = 0, rawMs = 0;
  for (int i = 1; i < s.tenants; ++i) {
    if (i % 2 == 0) rawMs += rawReopenMs(s, i, shared.get());
    zelkMs += zelkReopenMs(server, s, i);
    if (i % 2 == 1) rawMs += rawReopenMs(s, i, shared.get());
  }
  const int paired = s.tenants - 1;
  f["reopen_ms_per_tenant"] = fixed(zelkMs / paired, 3);
  f["raw_reopen_ms_per_tenant"] = fixed(rawMs / paired, 3);
  f["reopen_ratio"] = fixed(zelkMs / rawMs);
  return f;
}

struct Latencies {
  std::vector<double> us;
  double at(double fraction) const {
    if (us.empty()) return -1;
    return us[std::min(us.size() - 1, static_cast<std::size_t>(us.size() * fraction))];
  }
};

// Find or Insert on tenants picked with a skew: half of the operations go
// to the hot tenants (--hot, by default the first 1%, at least one), the
// rest to any other.
Figures runLoad(std::vector<std::shared_ptr<zelk::ZELKTenant>>& tenants, const Settings& s,
                SessionSampler& sessions) {
  std::vector<std::unique_ptr<std::once_flag>> opened(tenants.size());
  for (auto& f : opened) f = std::make_unique<std::once_flag>();
  std::mutex mutex;
  Latencies hot, cold;
  long long errors = 0;
  std::string firstError;

  const int tenantCount = static_cast<int>(tenants.size());
  const int hotCount = std::clamp(s.hot > 0 ? s.hot : tenantCount / 100, 1, tenantCount);
  const std::size_t coldCount = tenants.size() - hotCount;
  (void)sessions.TakeMax();  // from here on, the load's
  const auto end = Clock::now() + std::chrono::seconds(s.seconds);
  std::vector<std::thread> workers;
  for (int w = 0; w < s.threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(1234 + w);
      Latencies myHot, myCold;
      long long myErrors = 0, inserted = 0;
      std::string myFirstError;
      while (Clock::now() < end) {
        const bool toHot = coldCount == 0 || random() % 2 == 0;
        const std::size_t i = toHot ? random() % hotCount : hotCount + random() % coldCount;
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
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        (toHot ? myHot : myCold).us.push_back(us);
        if (err) {
          ++myErrors;
          if (myFirstError.empty()) myFirstError = err.Message();
        }
      }
      std::lock_guard lock(mutex);
      hot.us.insert(hot.us.end(), myHot.us.begin(), myHot.us.end());
      cold.us.insert(cold.us.end(), myCold.us.begin(), myCold.us.end());
      errors += myErrors;
      if (firstError.empty()) firstError = myFirstError;
    });
  }
  for (auto& t : workers) t.join();
  const long long maxSessions = sessions.TakeMax();
  for (auto& t : tenants) (void)t->Close();  // the measured work is done
  if (!firstError.empty()) std::fprintf(stderr, "first error: %s\n", firstError.c_str());

  std::sort(hot.us.begin(), hot.us.end());
  std::sort(cold.us.begin(), cold.us.end());
  Figures f;
  f["ops"] = std::to_string(hot.us.size() + cold.us.size());
  f["errors"] = std::to_string(errors);
  f["hot_ops"] = std::to_string(hot.us.size());
  f["hot_p50_us"] = fixed(hot.at(0.50), 0);
  f["hot_p99_us"] = fixed(hot.at(0.99), 0);
  f["cold_ops"] = std::to_string(cold.us.size());
  f["cold_p50_us"] = fixed(cold.at(0.50), 0);
  f["cold_p99_us"] = fixed(cold.at(0.99), 0);
  f["cold_hot_p50_ratio"] = fixed(cold.at(0.50) / hot.at(0.50));
  f["max_server_sessions"] = std::to_string(maxSessions);
  return f;
}

// The CPU time this process has used, user and system, in microseconds.
double processCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

// MariaDB's own counts of what it did, for the load's figures per
// operation: the client's statements and prepares, its changes of database
// (a reset of the session goes with each),
// the tables it had to open (the open-table cache and the table
// definition cache at the server's default sizes) and the pages InnoDB had
// to read from disk (its buffer pool at its default size).
constexpr const char* kServerCounts[] = {
    "QUESTIONS",     "COM_STMT_PREPARE",         "COM_STMT_EXECUTE",         "COM_CHANGE_DB",
    "OPENED_TABLES", "TABLE_OPEN_CACHE_MISSES",  "OPENED_TABLE_DEFINITIONS", "HANDLER_READ_KEY",
    "CONNECTIONS",   "INNODB_BUFFER_POOL_READS",
};

std::map<std::string, double> serverCounts(BareConnection& side) {
  std::string in;
  for (const char* name : kServerCounts) in += std::string(in.empty() ? "'" : ", '") + name + "'";
  const auto row = firstRow(side,
                            "SELECT GROUP_CONCAT(CONCAT(VARIABLE_NAME, '=', VARIABLE_VALUE)) FROM "
                            "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN (" +
                                in + ")");
  std::map<std::string, double> counts;
  std::stringstream list(row[0]);
  for (std::string item; std::getline(list, item, ',');) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) counts[item.substr(0, eq)] = std::atof(item.c_str() + eq + 1);
  }
  return counts;
}

// server_<count>_per_op: what the server counted between `before` and
// `after`, per operation of the load.
void addServerCountsPerOp(Figures& f, const std::map<std::string, double>& before,
                          const std::map<std::string, double>& after, double ops) {
  for (const auto& [name, value] : after) {
    auto was = before.find(name);
    if (was == before.end() || ops <= 0) continue;
    std::string key = "server_" + name + "_per_op";
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    f[key] = fixed((value - was->second) / ops, 3);
  }
}

void printFigures(const char* tag, const Figures& f) {
  std::printf("%s", tag);
  for (const auto& [key, value] : f) std::printf(" %s=%s", key.c_str(), value.c_str());
  std::printf("\n");
}

int reopenAndLoad(zelk::ZELK& server, const Settings& s) {
  SessionSampler sessions(s);
  Figures reopen = reopenPaired(server, s);
  reopen["max_server_sessions_reopen"] = std::to_string(sessions.TakeMax());
  printFigures("reopen", reopen);

  // Handles kept for later requests, as an application keeps them.
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  for (int i = 0; i < s.tenants; ++i) {
    auto [tenant, err] = server.GetTenant(tenantName(s, i));
    if (err) die("GetTenant " + tenantName(s, i), err);
    tenants.push_back(tenant);
  }
  std::unique_ptr<BareConnection> side;
  std::map<std::string, double> before;
  if (!s.postgres()) {
    side = sideConnection(s);
    before = serverCounts(*side);
  }
  const double cpuBefore = processCpuUs();
  Figures load = runLoad(tenants, s, sessions);
  load["client_cpu_us_per_op"] = fixed((processCpuUs() - cpuBefore) / number(load, "ops"), 1);
  if (side) addServerCountsPerOp(load, before, serverCounts(*side), number(load, "ops"));
  load["budget"] = std::to_string(server.Budget()->Limit());
  printFigures("load", load);
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Memory, in a new process.

// The heap bytes in use: small chunks and the large ones glibc maps apart.
double heapKib() {
  const struct mallinfo2 m = mallinfo2();
  return (m.uordblks + m.hblkhd) / 1024.0;
}

std::shared_ptr<zelk::ZELKTenant> usedTenant(zelk::ZELK& server, const Settings& s, int i) {
  auto [tenant, err] = server.GetTenant(tenantName(s, i));
  if (err) die("GetTenant " + tenantName(s, i), err);
  if (zelk::Error e = tenant->Open()) die("Open", e);
  demo::Departments d;
  // Unique per table: the process clock (a run again meets the rows of the last).
  d.Code = "memory_" + std::to_string(Clock::now().time_since_epoch().count());
  d.Name = "memory";
  if (zelk::Error e = tenant->Insert(d)) die("Insert", e);
  if (zelk::Error e = zelk::Find<demo::Departments>("code = ?", d.Code)(*tenant).err)
    die("Find", e);
  return tenant;
}

int memory(zelk::ZELK& server, const Settings& s) {
  (void)usedTenant(server, s, 0)->Close();  // what a process sets up once
  const double before = heapKib();
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  for (int i = 1; i < s.tenants; ++i) tenants.push_back(usedTenant(server, s, i));
  const double open = heapKib();
  for (auto& t : tenants) (void)t->Close();  // nothing to do about a failed close here
  tenants.clear();
  tenants.shrink_to_fit();
  // Connections are closed by a thread of the library's; given a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double after = heapKib();
  // What is left then is what the server handle keeps (with tenants as
  // schemas, the shared pool's connections and their bounded caches of
  // prepared statements): gone with its Close.
  (void)server.Close();  // the measured work is done
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double afterServer = heapKib();
  Figures f;
  f["heap_before_kib"] = fixed(before, 0);
  f["heap_open_kib"] = fixed(open, 0);
  f["heap_kib_per_tenant"] = fixed((open - before) / (s.tenants - 1), 2);
  f["heap_after_close_kib"] = fixed(after, 0);
  f["heap_after_server_close_kib"] = fixed(afterServer, 0);
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  f["malloc_tcache"] = tunables && std::strstr(tunables, "tcache_count=0") ? "off" : "on";
  printFigures("memory", f);
  std::fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// The parent.

// This executable again with --phase `phase`; the figures of its lines.
Figures runPhase(const char* self, const Settings& s, const std::string& phase) {
  const std::string tunables =
      phase == "memory" ? "GLIBC_TUNABLES=glibc.malloc.tcache_count=0 " : "";
  std::string cmd = tunables + "'" + self + "' --driver " + s.cfg.Driver + " --tenants " +
                    std::to_string(s.tenants) + " --seconds " + std::to_string(s.seconds) +
                    " --threads " + std::to_string(s.threads) + " --hot " + std::to_string(s.hot) +
                    " --prefix " + s.prefix + " --placement " + s.placement() + " --phase " + phase;
  Figures f;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) die("phase " + phase, "cannot start");
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) readFigures(buf, f);
  if (pclose(pipe) != 0) die("phase " + phase, "failed");
  return f;
}

struct Target {
  const char* name;
  const char* figure;
  double limit;
};

void printTargets(const Figures& f) {
  const double budget = number(f, "budget");
  const double before = number(f, "heap_before_kib");
  const Target targets[] = {
      {"errors", "errors", 0},
      {"max_server_sessions", "max_server_sessions", budget + 1},
      {"cold_hot_p50_ratio", "cold_hot_p50_ratio", 3},
      {"create_ms_per_tenant", "create_ms_per_tenant", 25},
      {"create_ratio", "create_ratio", 1.5},
      {"disk_kb_per_tenant", "disk_kb_per_tenant", 400},
      {"reopen_ms_per_tenant", "reopen_ms_per_tenant", 1},
      {"heap_kib_per_tenant", "heap_kib_per_tenant", 16},
      {"heap_after_close_kib", "heap_after_close_kib", before * 1.1},
  };
  for (const Target& t : targets) {
    if (!f.count(t.figure)) continue;
    const double measured = number(f, t.figure);
    std::printf("tenants_target name=%s measured=%s limit=%s met=%s\n", t.name,
                f.at(t.figure).c_str(),
                fixed(t.limit, t.limit == std::floor(t.limit) ? 0 : 2).c_str(),
                measured >= 0 && measured <= t.limit ? "yes" : "no");
  }
}

std::string join(const Figures& f, std::initializer_list<const char*> keys) {
  std::string out;
  for (const char* key : keys) {
    auto it = f.find(key);
    if (it != f.end()) out += std::string(" ") + key + "=" + it->second;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--driver postgres|mysql] [--placement database|schema] "
                 "[--tenants N>=2] [--seconds S] [--threads N] [--hot N] [--prefix P] "
                 "[--phase all|reopen|memory]\n",
                 argv[0]);
    return 2;
  }
  registerModel();
  auto server = zelk::NewZELK(s.cfg);
  if (zelk::Error err = server->Open()) die("Open", err);
  if (s.phase == "reopen") return reopenAndLoad(*server, s);
  if (s.phase == "memory") return memory(*server, s);

  auto side = sideConnection(s);
  const std::string settings = serverSettings(*side, s);
  Figures f = createTenants(*server, *side, s);
  if (!s.postgres()) f.merge(commandsPerReopen(*server, *side, s));
  side.reset();
  // The later phases count the server's sessions: this process keeps none.
  (void)server->Close();
  for (const char* phase : {"reopen", "memory"}) {
    for (auto& [key, value] : runPhase(argv[0], s, phase)) f[key] = value;
  }

  const std::string head = " driver=" + s.cfg.Driver + " placement=" + s.placement() +
                           " tenants=" + std::to_string(s.tenants);
  std::printf("tenants%s build=%s %s budget=%s%s\n", head.c_str(), ZELK_BENCH_BUILD_TYPE,
              settings.c_str(), f["budget"].c_str(),
              join(f, {"create_ms_per_tenant", "bare_create_db_ms", "create_ratio",
                       "copy_file_copy_ms", "copy_wal_log_ms", "disk_kb_per_tenant"})
                  .c_str());
  std::printf("tenants_reopen%s%s raw=%s\n", head.c_str(),
              join(f, {"first_reopen_ms", "reopen_ms_per_tenant", "raw_first_connect_ms",
                       "raw_reopen_ms_per_tenant", "reopen_ratio", "max_server_sessions_reopen",
                       "reopen_statements_zelk", "reopen_statements_raw"})
                  .c_str(),
              s.schemas() ? "query-on-kept-connection" : "connect+query");
  std::printf(
      "tenants_load%s threads=%d seconds=%d%s budget=%s\n", head.c_str(), s.threads, s.seconds,
      join(f, {"ops", "errors", "hot_ops", "hot_p50_us", "hot_p99_us", "cold_ops", "cold_p50_us",
               "cold_p99_us", "cold_hot_p50_ratio", "max_server_sessions", "client_cpu_us_per_op",
               "server_questions_per_op", "server_com_stmt_prepare_per_op",
               "server_com_change_db_per_op", "server_opened_tables_per_op",
               "server_table_open_cache_misses_per_op", "server_opened_table_definitions_per_op",
               "server_innodb_buffer_pool_reads_per_op"})
          .c_str(),
      f["budget"].c_str());
  std::printf("tenants_memory%s%s\n", head.c_str(),
              join(f, {"heap_before_kib", "heap_open_kib", "heap_kib_per_tenant",
                       "heap_after_close_kib", "heap_after_server_close_kib", "malloc_tcache"})
                  .c_str());
  printTargets(f);
  return 0;
}
