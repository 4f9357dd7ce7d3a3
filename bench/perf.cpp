// zelk-perf: zelk's Find and Insert against the bare client library doing
// the same work, on one server per run, in one process.
//
// It seeds the tenant database "zelkperf" with 1000 employees whose code
// lengths make the filter "len(code)>=?" select 0, 10, 100 or 1000 rows,
// checks that both sides read the same records, then prints one line per
// measurement:
//   find_vs_raw DRIVER ROWS zelk_us=X raw_us=Y ratio=Z   (medians per query)
// (on PostgreSQL the bare client runs twice, with text and with binary
// results; raw_us is the faster, and both are printed after the ratio)
//   insert_vs_raw DRIVER zelk_per_s=X raw_per_s=Y ratio=Z  (from median inserts)
//   rss DRIVER after_100_kib=A after_10000_kib=B growth_kib=C
// Ratios are zelk's cost over the bare client's.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "demo/model.h"
#include "options.h"
#include "perf_raw.h"
#ifdef ZELK_PERF_PEERS
#include "peers.h"
#endif
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

namespace {

constexpr const char* kTenant = "zelkperf";
constexpr const char* kFilter = "len(code)>=?";
constexpr const char* kSelect = "SELECT * FROM Employees WHERE len(code)>=?";
constexpr int kSeedRows = 1000;
constexpr int kInserts = 1000;
constexpr int kWarmup = 20;

// A filter argument and the rows it selects from the seeded table. The run
// counts are high enough for steady medians on a machine whose other users
// come and go (one invocation stays well under a minute).
struct FindCase {
  long long minLength;
  std::size_t rows;
  int runs;
};
constexpr std::array<FindCase, 4> kCases{
    {{6, 0, 600}, {5, 10, 600}, {4, 100, 600}, {3, 1000, 120}}};

const char* usage() {
  return "usage: zelk-perf --driver postgres|mysql [--host HOST] [--port PORT] [--user USER]\n"
         "                 [--password-file FILE]\n"
         "       zelk-perf ... --profile zelk|raw|raw-binary|zelk-insert|raw-insert\n"
         "                 (zelk-peers also: pqxx|soci|pqxx-insert|soci-insert)\n"
         "                 [--profile-rows 0|10|100|1000]\n"
         "                 [--profile-runs N]\n"
         "       zelk-perf ... --transaction-pooler --raw-port PORT\n"
         "                 (PostgreSQL through a pooler in transaction mode, which the\n"
         "                 bare client's named statements cannot go through: it connects\n"
         "                 to PORT, the server itself)\n"
         "       zelk-perf ... --statement-timeout MS\n"
         "                 (the tenant's statements under the server's time limit MS)\n"
         "Compares zelk's Find and Insert with libpq / MariaDB Connector/C doing the same\n"
         "statements, in the tenant database \"zelkperf\" (created when missing; its\n"
         "Employees table is refilled with 1000 rows). Settings not given as flags come\n"
         "from ZELK_HOST, ZELK_PORT, ZELK_USER and ZELK_PASSWORD; the password is read\n"
         "from a file or the environment only.\n"
         "--profile runs only one side's Find (default 10 rows, 2000 times) or Insert and\n"
         "prints its mean, for a profiler (raw-binary: the bare PostgreSQL client with\n"
         "binary results; zelk-peers: libpqxx, PostgreSQL only, and SOCI reading\n"
         "soci::row); the table is seeded only when it does not hold the rows.\n";
}

[[noreturn]] void fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "zelk-perf: %s\n", what.c_str());
  std::exit(1);
}

void check(const zelk::Error& err, const char* doing) {
  if (err) fail(std::string(doing) + ": " + err.Message());
}

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Runs both sides of a comparison, each going first half of the time, so
// that drift in the machine's load and cache state falls on both alike.
template <class First, class Second>
void interleaved(int run, First& first, Second& second) {
  if (run % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

double median(std::vector<double> values) {
  auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

struct PerfOptions : bench::Options {
  // "zelk", "raw" or "raw-binary": run only that side's Find; "zelk-insert" or
  // "raw-insert": only that side's Insert. zelk-peers also takes "pqxx" and
  // "soci", and their "-insert" forms.
  std::string profileSide;
  std::size_t profileRows = 10;
  long long profileRuns = 2000;
  bool transactionPooler = false;
  long long rawPort = 0;             // 0: the port zelk connects to
  long long statementTimeoutMs = 0;  // the tenant's server time limit; 0: none
};

#ifdef ZELK_PERF_PEERS
constexpr bool kPeers = true;
#else
constexpr bool kPeers = false;
#endif

// A side of zelk-peers' own: libpqxx or SOCI, Find or Insert.
bool peerSide(const std::string& side) {
  return kPeers &&
         (side == "pqxx" || side == "soci" || side == "pqxx-insert" || side == "soci-insert");
}

// Takes zelk-perf's own flags out of `args`; the rest are zelk-bench's
// connection flags.
bool takeOwnFlags(std::vector<std::string>& args, PerfOptions& o, std::string& error) {
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--transaction-pooler") {
      o.transactionPooler = true;
      continue;
    }
    bool own = flag == "--profile" || flag == "--profile-rows" || flag == "--profile-runs" ||
               flag == "--raw-port" || flag == "--statement-timeout";
    if (!own) {
      rest.push_back(flag);
      if (i + 1 < args.size()) rest.push_back(args[++i]);
      continue;
    }
    if (i + 1 >= args.size()) {
      error = "missing value after " + flag;
      return false;
    }
    const std::string& value = args[++i];
    long long n = 0;
    if (flag == "--profile") {
      if (value != "zelk" && value != "raw" && value != "raw-binary" && value != "zelk-insert" &&
          value != "raw-insert" && !peerSide(value)) {
        error = kPeers ? "--profile must be zelk, raw, raw-binary, pqxx or soci, or zelk, raw, "
                         "pqxx or soci followed by -insert"
                       : "--profile must be zelk, raw, raw-binary, zelk-insert or raw-insert";
        return false;
      }
      o.profileSide = value;
    } else if (std::sscanf(value.c_str(), "%lld", &n) != 1 || n < 0) {
      error = flag + " is not a number: " + value;
      return false;
    } else if (flag == "--raw-port") {
      o.rawPort = n;
    } else if (flag == "--statement-timeout") {
      o.statementTimeoutMs = n;
    } else if (flag == "--profile-rows") {
      o.profileRows = std::size_t(n);
    } else {
      o.profileRuns = n;
    }
  }
  args = std::move(rest);
  return true;
}

// ---------------------------------------------------------------------------
// Data

zelk::TimePoint at(int year, unsigned month, unsigned day, int seconds) {
  using namespace std::chrono;
  return zelk::TimePoint(sys_days{std::chrono::year{year} / month / day} +
                         std::chrono::seconds(seconds));
}

// The key of the login account of employee `i` (every fifth has one).
std::string userId(int i) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "6f1c2a3e-0000-4000-8000-%012d", i);
  return uuid;
}

// An employee as a personnel system would hold one; `i` varies every column
// (the optional ones are set on some rows only). Times are whole seconds so
// that both servers store them exactly.
demo::Employees makeEmployee(int i, std::string code) {
  static const char* first[] = {"Anna", "Bruno", "Chloé", "Dmitri",
                                "Eva",  "Farid", "Greta", "Hugo"};
  static const char* last[] = {"Keller", "Nowak", "Rossi", "Dubois", "Silva", "Jansen", "Ortega"};
  static const char* titles[] = {"Engineer", "Accountant", "Sales Manager", "Technician",
                                 "Analyst"};
  static const char* streets[] = {"Lindenstraße", "Rue de la Paix", "Via Roma", "Main Street"};
  demo::Employees e;
  e.CreatedOn = at(2023, 1, 1, i * 3607);
  e.CreatedBy = i % 2 ? "import" : "hr.admin";
  if (i % 3 == 0) {
    e.UpdatedOn = at(2024, 6, 1, i * 61);
    e.UpdatedBy = "hr.admin";
  }
  if (i % 4 == 0) e.Description = "Transferred from the branch office, badge " + std::to_string(i);
  e.Code = std::move(code);
  e.FirstName = first[i % 8];
  e.LastName = last[i % 7];
  e.Gender = i % 2 == 0;
  e.BirthDate = at(1960 + i % 40, unsigned(1 + i % 12), unsigned(1 + i % 28), 0);
  e.Address = std::to_string(1 + i % 120) + " " + streets[i % 4] + ", apt. " + std::to_string(i);
  e.Phone = "+41 44 " + std::to_string(2000000 + i * 7);
  e.Email = std::string(first[i % 8]) + "." + last[i % 7] + std::to_string(i) + "@example.com";
  e.Title = titles[i % 5];
  e.BasicSalary = 3000.0f + float(i % 80) * 37.5f;
  // DepartmentId stays NULL: it refers to Departments, which the benchmark leaves empty.
  if (i % 5 == 0 && i < kSeedRows) e.UserId = userId(i);
  return e;
}

std::string digits(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(std::size_t(std::max(0, width - int(s.size()))), '0') + s;
}

// 10 codes of length 5, 90 of length 4, 900 of length 3, all distinct.
std::string seedCode(int i) {
  if (i < 10) return "M" + digits(i, 4);
  if (i < 100) return "E" + digits(i, 3);
  return digits(i, 3);
}

bool sameEmployee(const demo::Employees& a, const demo::Employees& b) {
  return a.CreatedOn == b.CreatedOn && a.CreatedBy == b.CreatedBy && a.UpdatedOn == b.UpdatedOn &&
         a.UpdatedBy == b.UpdatedBy && a.Description == b.Description &&
         a.EmployeeId == b.EmployeeId && a.Code == b.Code && a.FirstName == b.FirstName &&
         a.LastName == b.LastName && a.Gender == b.Gender && a.BirthDate == b.BirthDate &&
         a.Address == b.Address && a.Phone == b.Phone && a.Email == b.Email && a.Title == b.Title &&
         a.BasicSalary == b.BasicSalary && a.DepartmentId == b.DepartmentId && a.UserId == b.UserId;
}

// ---------------------------------------------------------------------------
// The two sides

std::vector<demo::Employees> zelkFind(zelk::ZELKTenant& tenant, long long minLength) {
  auto [list, err] = zelk::Find<demo::Employees>(kFilter, minLength)(tenant);
  check(err, "zelk Find");
  return std::move(list);
}

std::vector<demo::Employees> rawFind(perf::RawClient& raw, long long minLength) {
  bool ok = false;
  auto list = raw.Select(minLength, ok);
  if (!ok) fail("raw query: " + raw.Error());
  return list;
}

// The portable INSERT of every column but the generated key.
std::string portableInsert() {
  std::string cols, marks;
  for (perf::Column c : perf::InsertColumns()) {
    if (!cols.empty()) {
      cols += ',';
      marks += ',';
    }
    cols += perf::ColumnName(c);
    marks += '?';
  }
  return "INSERT INTO Employees (" + cols + ") VALUES (" + marks + ")";
}

std::string compile(zelk::ZELKTenant& tenant, const std::string& portable) {
  auto [text, err] = tenant.GetCompiler()->Parse(portable);
  check(err, ("compiling " + portable).c_str());
  return text;
}

// ---------------------------------------------------------------------------
// Measurements

void seed(zelk::ZELKTenant& tenant, perf::RawClient& raw) {
  check(tenant.Exec("DELETE FROM WorkingDays").err, "emptying WorkingDays");
  check(tenant.Exec("DELETE FROM Employees").err, "emptying Employees");
  check(tenant.Exec("DELETE FROM Users").err, "emptying Users");
  for (int i = 0; i < kSeedRows; i += 5) {
    auto [res, err] = tenant.Exec("INSERT INTO Users (Id, Username, HashPassword) VALUES (?, ?, ?)",
                                  {userId(i), "user" + std::to_string(i),
                                   "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$" + digits(i, 8)});
    check(err, "seeding Users");
  }
  if (!raw.Exec("START TRANSACTION")) fail("seeding: " + raw.Error());
  for (int i = 0; i < kSeedRows; ++i) {
    demo::Employees e = makeEmployee(i, seedCode(i));
    if (!raw.Insert(e)) fail("seeding: " + raw.Error());
  }
  if (!raw.Exec("COMMIT")) fail("seeding: " + raw.Error());
}

// Both sides must read the same records, and as many as the case says.
void verify(zelk::ZELKTenant& tenant, perf::RawClient& raw, const FindCase& c) {
  auto mine = zelkFind(tenant, c.minLength);
  auto theirs = rawFind(raw, c.minLength);
  if (mine.size() != c.rows || theirs.size() != c.rows) {
    fail("len(code)>=" + std::to_string(c.minLength) + " gave " + std::to_string(mine.size()) +
         " rows with zelk and " + std::to_string(theirs.size()) + " raw; expected " +
         std::to_string(c.rows));
  }
  auto byKey = [](const demo::Employees& a, const demo::Employees& b) {
    return a.EmployeeId < b.EmployeeId;
  };
  std::sort(mine.begin(), mine.end(), byKey);
  std::sort(theirs.begin(), theirs.end(), byKey);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (!sameEmployee(mine[i], theirs[i])) {
      fail("zelk and the raw client read employee " + mine[i].Code + " differently");
    }
  }
}

// `rawBinary`, when given, is a second bare client (PostgreSQL with binary
// results): zelk is compared with the faster of the two.
void compareFind(const std::string& driver, zelk::ZELKTenant& tenant, perf::RawClient& raw,
                 perf::RawClient* rawBinary, const FindCase& c) {
  verify(tenant, raw, c);
  if (rawBinary) verify(tenant, *rawBinary, c);
  for (int i = 0; i < kWarmup; ++i) {
    zelkFind(tenant, c.minLength);
    rawFind(raw, c.minLength);
    if (rawBinary) rawFind(*rawBinary, c.minLength);
  }
  std::vector<double> zelkTimes, rawTimes, binaryTimes;
  zelkTimes.reserve(std::size_t(c.runs));
  rawTimes.reserve(std::size_t(c.runs));
  binaryTimes.reserve(std::size_t(c.runs));
  auto timeZelk = [&] {
    auto start = Clock::now();
    std::size_t n = zelkFind(tenant, c.minLength).size();
    zelkTimes.push_back(microsSince(start));
    if (n != c.rows) fail("zelk Find returned " + std::to_string(n) + " rows");
  };
  auto timeRaw = [&] {
    auto start = Clock::now();
    std::size_t n = rawFind(raw, c.minLength).size();
    rawTimes.push_back(microsSince(start));
    if (n != c.rows) fail("raw query returned " + std::to_string(n) + " rows");
    if (!rawBinary) return;
    start = Clock::now();
    n = rawFind(*rawBinary, c.minLength).size();
    binaryTimes.push_back(microsSince(start));
    if (n != c.rows) fail("raw binary query returned " + std::to_string(n) + " rows");
  };
  for (int i = 0; i < c.runs; ++i) interleaved(i, timeZelk, timeRaw);
  double z = median(zelkTimes), r = median(rawTimes);
  if (!rawBinary) {
    std::printf("find_vs_raw %s %zu zelk_us=%.1f raw_us=%.1f ratio=%.2f\n", driver.c_str(), c.rows,
                z, r, z / r);
  } else {
    double b = median(binaryTimes), best = std::min(r, b);
    std::printf(
        "find_vs_raw %s %zu zelk_us=%.1f raw_us=%.1f ratio=%.2f raw_text_us=%.1f "
        "raw_binary_us=%.1f\n",
        driver.c_str(), c.rows, z, best, z / best, r, b);
  }
  std::fflush(stdout);
}

// Interleaved like Find, each side first half of the time; rates are from
// the median insert of each side.
void compareInsert(const std::string& driver, zelk::ZELKTenant& tenant, perf::RawClient& raw) {
  std::vector<double> zelkTimes, rawTimes;
  zelkTimes.reserve(kInserts);
  rawTimes.reserve(kInserts);
  for (int i = 0; i < kInserts; ++i) {
    // Codes of length 7, which no seeded row has, so the rows can be found again.
    demo::Employees mine = makeEmployee(i, "Z0" + digits(i, 5));
    demo::Employees theirs = makeEmployee(i, "Z1" + digits(i, 5));
    auto timeZelk = [&] {
      auto start = Clock::now();
      check(tenant.Insert(mine), "zelk Insert");
      zelkTimes.push_back(microsSince(start));
    };
    auto timeRaw = [&] {
      auto start = Clock::now();
      if (!raw.Insert(theirs)) fail("raw insert: " + raw.Error());
      rawTimes.push_back(microsSince(start));
    };
    interleaved(i, timeZelk, timeRaw);
    if (mine.EmployeeId <= 0 || theirs.EmployeeId <= 0) fail("an insert returned no key");
  }
  double z = 1e6 / median(zelkTimes), r = 1e6 / median(rawTimes);
  std::printf("insert_vs_raw %s zelk_per_s=%.1f raw_per_s=%.1f ratio=%.2f\n", driver.c_str(), z, r,
              r / z);
  std::fflush(stdout);

  auto [result, err] = tenant.Exec("DELETE FROM Employees WHERE len(code)>=?", {7});
  check(err, "deleting the inserted rows");
  if (result.RowsAffected().value != 2 * kInserts) {
    fail("deleted " + std::to_string(result.RowsAffected().value) + " inserted rows, expected " +
         std::to_string(2 * kInserts));
  }
}

long long residentKib() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void measureMemory(const std::string& driver, zelk::ZELKTenant& tenant) {
  const FindCase& tenRows = kCases[1];
  for (int i = 0; i < 100; ++i) zelkFind(tenant, tenRows.minLength);
  long long early = residentKib();
  for (int i = 100; i < 10000; ++i) zelkFind(tenant, tenRows.minLength);
  long long late = residentKib();
  std::printf("rss %s after_100_kib=%lld after_10000_kib=%lld growth_kib=%lld\n", driver.c_str(),
              early, late, late - early);
  std::fflush(stdout);
}

// Closes a handle's pool when the program leaves the scope that opened it.
struct ClosePool {
  zelk::ZELK& handle;
  ~ClosePool() { (void)handle.Close(); }  // the program is done with it
};

// The seeded table answers every case with the right number of rows.
bool alreadySeeded(perf::RawClient& raw) {
  for (const FindCase& c : kCases) {
    bool ok = false;
    if (raw.Select(c.minLength, ok).size() != c.rows || !ok) return false;
  }
  return true;
}

// One side's Find alone, repeated, for a profiler to look at.
// `peer`: the library of a zelk-peers side, which runs in the bare client's place.
int profile(const PerfOptions& options, zelk::ZELKTenant& tenant, perf::RawClient& bare,
            perf::RawClient* rawBinary, perf::RawClient* peer) {
  perf::RawClient& raw = peer ? *peer : bare;
  if (options.profileSide.ends_with("-insert")) {
    bool mine = options.profileSide == "zelk-insert";
    auto start = Clock::now();
    for (long long i = 0; i < options.profileRuns; ++i) {
      demo::Employees e = makeEmployee(int(i % kSeedRows), "Z" + digits(int(i), 6));
      if (mine)
        check(tenant.Insert(e), "zelk Insert");
      else if (!raw.Insert(e))
        fail("raw insert: " + raw.Error());
    }
    std::printf("profile %s %s runs=%lld mean_us=%.1f\n", options.cfg.Driver.c_str(),
                options.profileSide.c_str(), options.profileRuns,
                microsSince(start) / double(options.profileRuns));
    check(tenant.Exec("DELETE FROM Employees WHERE len(code)>=?", {7}).err,
          "deleting the inserted rows");
    return 0;
  }
  const FindCase* found = nullptr;
  for (const FindCase& c : kCases) {
    if (c.rows == options.profileRows) found = &c;
  }
  if (found == nullptr) fail("--profile-rows must be 0, 10, 100 or 1000");
  if (options.profileSide == "raw-binary" && !rawBinary) fail("raw-binary is PostgreSQL's");
  perf::RawClient& side = options.profileSide == "raw-binary" ? *rawBinary : raw;
  // A library's records must be zelk's too, field for field (outside the
  // counts, which are differences between runs).
  if (peer) verify(tenant, *peer, *found);
  auto start = Clock::now();
  for (long long i = 0; i < options.profileRuns; ++i) {
    std::size_t n = options.profileSide == "zelk" ? zelkFind(tenant, found->minLength).size()
                                                  : rawFind(side, found->minLength).size();
    if (n != found->rows) fail("wrong row count " + std::to_string(n));
  }
  std::printf("profile %s %s %zu runs=%lld mean_us=%.1f\n", options.cfg.Driver.c_str(),
              options.profileSide.c_str(), found->rows, options.profileRuns,
              microsSince(start) / double(options.profileRuns));
  return 0;
}

int run(const PerfOptions& options) {
  const std::string& driver = options.cfg.Driver;
  check(
      zelk::AddEntities(std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
                        std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>()),
      "registering the model");

  auto server = zelk::NewZELK(options.cfg);
  server->SetStatementTimeout(std::chrono::milliseconds(options.statementTimeoutMs));
  check(server->Open(), "opening the server");
  ClosePool closeServer{*server};
  auto [tenant, err] = server->GetTenant(kTenant);
  check(err, "creating the tenant database");
  check(tenant->Open(), "opening the tenant");
  ClosePool closeTenant{*tenant};

  perf::RawSettings settings{options.cfg.Host,
                             options.rawPort > 0 ? options.rawPort : options.cfg.Port,
                             options.cfg.User, options.cfg.Password, kTenant};
  std::string connectError;
  auto raw = driver == "postgres" ? perf::ConnectPostgres(settings, connectError)
                                  : perf::ConnectMysql(settings, connectError);
  if (!raw) fail("raw connection: " + connectError);
  if (!raw->Prepare(compile(*tenant, kSelect), compile(*tenant, portableInsert()))) {
    fail("preparing the raw statements: " + raw->Error());
  }
  std::unique_ptr<perf::RawClient> peer;
#ifdef ZELK_PERF_PEERS
  if (peerSide(options.profileSide)) {
    const bool pqxx = options.profileSide.starts_with("pqxx");
    if (pqxx && driver != "postgres") fail("pqxx is PostgreSQL's");
    peer = pqxx ? perf::ConnectPqxx(settings, connectError)
                : perf::ConnectSoci(driver, settings, connectError);
    if (!peer) fail(options.profileSide + " connection: " + connectError);
    if (!peer->Prepare(compile(*tenant, kSelect), compile(*tenant, portableInsert()))) {
      fail("preparing the " + options.profileSide + " statements: " + peer->Error());
    }
  }
#endif
  std::unique_ptr<perf::RawClient> rawBinary;
  if (driver == "postgres") {
    rawBinary = perf::ConnectPostgres(settings, connectError, /*binaryResults=*/true);
    if (!rawBinary) fail("raw connection: " + connectError);
    if (!rawBinary->Prepare(compile(*tenant, kSelect), compile(*tenant, portableInsert()))) {
      fail("preparing the raw statements: " + rawBinary->Error());
    }
  }

  if (options.profileSide.empty()) {
    seed(*tenant, *raw);
  } else {
    if (!alreadySeeded(*raw)) seed(*tenant, *raw);
    return profile(options, *tenant, *raw, rawBinary.get(), peer.get());
  }
  for (const FindCase& c : kCases) compareFind(driver, *tenant, *raw, rawBinary.get(), c);
  compareInsert(driver, *tenant, *raw);
  measureMemory(driver, *tenant);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(usage(), stdout);
      return 0;
    }
    if (a == "--runs" || a == "--tenant") {
      std::fprintf(stderr, "zelk-perf: %s is not an option of zelk-perf\n%s", a.c_str(), usage());
      return 2;
    }
  }
  std::string error;
  PerfOptions options;
  auto connection =
      takeOwnFlags(args, options, error) ? bench::ParseOptions(args, error) : std::nullopt;
  if (!connection) {
    std::fprintf(stderr, "zelk-perf: %s\n%s", error.c_str(), usage());
    return 2;
  }
  static_cast<bench::Options&>(options) = std::move(*connection);
  options.cfg.TransactionPooler = options.transactionPooler;
  const std::string& driver = options.cfg.Driver;
  if (driver != "postgres" && driver != "mysql") {
    std::fprintf(stderr, "zelk-perf: --driver must be postgres or mysql, not \"%s\"\n%s",
                 driver.c_str(), usage());
    return 2;
  }
  try {
    return run(options);
  } catch (const zelk::Failure& failure) {
    fail(std::string("panic: ") + failure.what());
  }
}
