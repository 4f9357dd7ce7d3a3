// zelk-noisy: the noisy neighbour under one connection budget. Quiet tenants
// run Finds on a few threads, first alone, then while one noisy tenant keeps
// its whole share of the budget busy (threads that each hold a transaction
// open most of the time, and more threads of it waiting for its
// connections). Prints two lines:
//
//   budget_noisy driver=D budget=B share=S quiet_tenants=N quiet_threads=T
//     alone_ops=N alone_p50_us=X alone_p99_us=X noisy_ops=N noisy_p50_us=X
//     noisy_p99_us=X p99_ratio=X errors=N noisy_ops_done=N share_waits=N
//   budget_noisy_target name=quiet_p99_within_2x measured=X limit=2 met=yes|no
//
//   alone_*, noisy_*  latencies of the quiet tenants' Finds without and with
//                     the noisy tenant
//   p99_ratio         noisy_p99_us / alone_p99_us
//   errors            failed quiet Finds (a quiet tenant that waited for the
//                     noisy one past its pool's wait limit fails)
//   noisy_ops_done    transactions and Finds the noisy tenant got through
//   share_waits       calls that waited because their tenant held its share
//
// Settings: --driver postgres|mysql, --tenants N (quiet ones, default 19),
// --budget B (default 8), --threads T (quiet threads, default 4), --seconds S
// (each phase, default 5), and the environment ZELK_HOST, ZELK_PORT,
// ZELK_USER, ZELK_PASSWORD (scripts/bench.sh noisy sets them to the test
// servers'). Its tenants (zn_quiet_*, zn_noisy) are dropped at the end.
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

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  zelk::Cfg cfg;
  int tenants = 19;
  int budget = 8;
  int threads = 4;
  int seconds = 5;
};

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool parse(int argc, char** argv, Settings& s) {
  s.cfg.Driver = "postgres";
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--driver")
      s.cfg.Driver = value;
    else if (flag == "--tenants")
      s.tenants = std::atoi(value);
    else if (flag == "--budget")
      s.budget = std::atoi(value);
    else if (flag == "--threads")
      s.threads = std::atoi(value);
    else if (flag == "--seconds")
      s.seconds = std::atoi(value);
    else
      return false;
  }
  if (s.cfg.Driver != "postgres" && s.cfg.Driver != "mysql") return false;
  if (s.tenants < 1 || s.budget < 2 || s.threads < 1 || s.seconds < 1) return false;
  s.cfg.Host = env("ZELK_HOST", "127.0.0.1");
  s.cfg.Port = std::atoll(env("ZELK_PORT", "0").c_str());
  s.cfg.User = env("ZELK_USER");
  s.cfg.Password = env("ZELK_PASSWORD");
  return true;
}

[[noreturn]] void die(const std::string& what, const zelk::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

std::shared_ptr<zelk::ZELKTenant> openTenant(zelk::ZELK& server, const std::string& name) {
  auto [tenant, err] = server.GetTenant(name);
  if (err) die("GetTenant " + name, err);
  if (zelk::Error e = tenant->Open()) die("Open " + name, e);
  auto [rows, findErr] = zelk::Find<demo::Departments>("code = ?", std::string("first"))(*tenant);
  if (findErr) die("Find " + name, findErr);
  if (rows.empty()) {
    demo::Departments d;
    d.Code = "first";
    d.Name = "first";
    if (zelk::Error e = tenant->Insert(d)) die("Insert " + name, e);
  }
  return tenant;
}

struct Latencies {
  std::vector<double> us;
  long long errors = 0;
  double at(double fraction) const {
    if (us.empty()) return 0;
    return us[std::min(us.size() - 1, static_cast<std::size_t>(us.size() * fraction))];
  }
};

// The quiet tenants' Finds on `threads` threads for `seconds`, each on a
// tenant picked at random.
Latencies quietLoad(std::vector<std::shared_ptr<zelk::ZELKTenant>>& quiet, const Settings& s) {
  Latencies all;
  std::mutex mutex;
  const auto end = Clock::now() + std::chrono::seconds(s.seconds);
  std::vector<std::thread> workers;
  for (int w = 0; w < s.threads; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(77 + w);
      Latencies mine;
      while (Clock::now() < end) {
        auto& tenant = *quiet[random() % quiet.size()];
        const auto start = Clock::now();
        auto [rows, err] = zelk::Find<demo::Departments>("name = ?", std::string("first"))(tenant);
        mine.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (err || rows.empty()) ++mine.errors;
      }
      std::lock_guard lock(mutex);
      all.us.insert(all.us.end(), mine.us.begin(), mine.us.end());
      all.errors += mine.errors;
    });
  }
  for (auto& t : workers) t.join();
  std::sort(all.us.begin(), all.us.end());
  return all;
}

// The noisy tenant at its share until `stop`: `share` threads that each
// hold a transaction open for 50 ms at a time, and as many again that run
// Finds on it and so wait for its connections. Counts what it got through.
std::vector<std::thread> noisyLoad(zelk::ZELKTenant& noisy, int share, std::atomic<bool>& stop,
                                   std::atomic<long long>& done) {
  std::vector<std::thread> threads;
  for (int i = 0; i < share; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto [tx, err] = noisy.Begin();
        if (err) continue;
        (void)tx.Exec("SELECT 1");  // a transaction that did something
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!tx.Commit()) ++done;
      }
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (!zelk::Find<demo::Departments>()(noisy).err) ++done;
      }
    });
  }
  return threads;
}

std::string fixed(double v, int digits = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--driver postgres|mysql] [--tenants N] [--budget B] [--threads T] "
                 "[--seconds S]\n",
                 argv[0]);
    return 2;
  }
  if (zelk::Error err = zelk::AddEntities(
          std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
          std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>())) {
    die("model", err);
  }
  auto server = zelk::NewZELK(s.cfg);
  server->SetConnBudget(s.budget);
  if (zelk::Error err = server->Open()) die("Open", err);

  std::vector<std::string> names;
  std::vector<std::shared_ptr<zelk::ZELKTenant>> quiet;
  for (int i = 0; i < s.tenants; ++i) {
    names.push_back("zn_quiet_" + std::to_string(i));
    quiet.push_back(openTenant(*server, names.back()));
  }
  names.push_back("zn_noisy");
  auto noisy = openTenant(*server, names.back());
  (void)quietLoad(quiet, {s.cfg, s.tenants, s.budget, s.threads, 1});  // warm-up, not counted

  const Latencies alone = quietLoad(quiet, s);
  const int share = server->Budget()->TenantShare();
  const long long waitsBefore = server->Budget()->ShareWaits();
  std::atomic<bool> stop{false};
  std::atomic<long long> noisyDone{0};
  auto noisyThreads = noisyLoad(*noisy, share, stop, noisyDone);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // at its share before timing
  const Latencies withNoisy = quietLoad(quiet, s);
  stop = true;
  for (auto& t : noisyThreads) t.join();
  const long long shareWaits = server->Budget()->ShareWaits() - waitsBefore;

  for (auto& t : quiet) (void)t->Close();  // measured
  (void)noisy->Close();                    // measured
  const bool pg = s.cfg.Driver == "postgres";
  for (const auto& name : names) {
    const std::string quoted = pg ? "\"" + name + "\"" : "`" + name + "`";
    (void)server->Exec("DROP DATABASE IF EXISTS " + quoted + (pg ? " WITH (FORCE)" : ""));
  }
  (void)server->Close();  // done

  const double ratio = alone.at(0.99) > 0 ? withNoisy.at(0.99) / alone.at(0.99) : 0;
  std::printf(
      "budget_noisy driver=%s budget=%d share=%d quiet_tenants=%d quiet_threads=%d "
      "alone_ops=%zu alone_p50_us=%s alone_p99_us=%s noisy_ops=%zu noisy_p50_us=%s "
      "noisy_p99_us=%s p99_ratio=%s errors=%lld noisy_ops_done=%lld share_waits=%lld\n",
      s.cfg.Driver.c_str(), s.budget, share, s.tenants, s.threads, alone.us.size(),
      fixed(alone.at(0.50), 0).c_str(), fixed(alone.at(0.99), 0).c_str(), withNoisy.us.size(),
      fixed(withNoisy.at(0.50), 0).c_str(), fixed(withNoisy.at(0.99), 0).c_str(),
      fixed(ratio).c_str(), alone.errors + withNoisy.errors, noisyDone.load(), shareWaits);
  std::printf("budget_noisy_target name=quiet_p99_within_2x measured=%s limit=2 met=%s\n",
              fixed(ratio).c_str(), ratio <= 2.0 && withNoisy.errors == 0 ? "yes" : "no");
  return 0;
}
