// zelk-fleet-bench: the demo model over N tenants on a fleet of servers
// (ZELK_FLEET_SERVERS, see cmd/fleet/fleet_setup.h). Prints one line:
//
//   fleet servers=S tenants=N place_ms_per_tenant=X migrate_all_s=X unchanged_all_s=X failed=N
//   fanout_ms=X
//
//   place_ms_per_tenant  new tenants placed, created and migrated, 8 at a time:
//                        the wall time divided by N
//   migrate_all_s        a field added to the model, MigrateAll in a new process
//   unchanged_all_s      MigrateAll again in another new process: nothing to do
//   fanout_ms            a COUNT over every tenant through the fleet's Query
//   failed               tenants that failed in any of these steps
//
// The two migrations run in child processes of this program (the same
// executable, started with --migrate-release 2), as a deployment would run
// them; placement and the query run here.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fleet_setup.h"

namespace {

constexpr const char* kControlDb = "zelk_fleet_bench";
// New tenants are placed this many at a time, as an application's requests
// would create them; place_ms_per_tenant is the wall time over N.
constexpr int kPlaceThreads = 8;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::shared_ptr<zelk::Fleet> openFleet(const fleetdemo::Setup& setup) {
  auto [fleet, err] =
      zelk::Fleet::Open({.Control = setup.control, .ControlDb = kControlDb}, setup.members);
  if (err) {
    std::fprintf(stderr, "zelk-fleet-bench: %s\n", err.Message().c_str());
    std::exit(1);
  }
  return fleet;
}

// The child's side: one MigrateAll, printed as "<seconds> <failed>".
int migrateOnce(const fleetdemo::Setup& setup, int release) {
  if (zelk::Error err = fleetdemo::RegisterDemoModel(release)) {
    std::fprintf(stderr, "zelk-fleet-bench: %s\n", err.Message().c_str());
    return 1;
  }
  auto fleet = openFleet(setup);
  auto start = std::chrono::steady_clock::now();
  auto [summary, err] = fleet->MigrateAll();
  double seconds = secondsSince(start);
  if (err) {
    std::fprintf(stderr, "zelk-fleet-bench: %s\n", err.Message().c_str());
    return 1;
  }
  for (const auto& f : summary.Failures) {
    std::fprintf(stderr, "zelk-fleet-bench: %s: %s\n", f.Tenant.c_str(), f.Err.Message().c_str());
  }
  std::printf("%.3f %zu\n", seconds, summary.Failed);
  return 0;
}

// Runs this program again as a migration child; its seconds and failures.
bool migrateInChild(int release, double& seconds, std::size_t& failed) {
  // popen runs a shell, whose /proc/self/exe is the shell: resolve ours here.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::string command = "'" + self.string() + "' --migrate-release " + std::to_string(release);
  std::FILE* child = popen(command.c_str(), "r");
  if (!child) return false;
  bool read = std::fscanf(child, "%lf %zu", &seconds, &failed) == 2;
  return pclose(child) == 0 && read;
}

}  // namespace

int main(int argc, char** argv) {
  long tenants = 400;
  int migrateRelease = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tenants") {
      tenants = std::strtol(argv[i + 1], nullptr, 10);
    } else if (flag == "--migrate-release") {
      migrateRelease = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: zelk-fleet-bench [--tenants N]\n");
      return 2;
    }
  }
  if (tenants <= 0 || tenants > 100000) {
    std::fprintf(stderr, "zelk-fleet-bench: --tenants must be 1 to 100000\n");
    return 2;
  }
  std::string error;
  auto setup = fleetdemo::SetupFromEnvironment(error);
  if (!setup) {
    std::fprintf(stderr, "zelk-fleet-bench: %s\n", error.c_str());
    return 2;
  }
  if (migrateRelease) return migrateOnce(*setup, migrateRelease);

  if (zelk::Error err = fleetdemo::RegisterDemoModel(1)) {
    std::fprintf(stderr, "zelk-fleet-bench: %s\n", err.Message().c_str());
    return 1;
  }
  auto fleet = openFleet(*setup);
  std::size_t failed = 0;
  std::atomic<long> next{0};
  std::atomic<std::size_t> placeFailed{0};
  auto placeSome = [&] {
    for (long i; (i = next.fetch_add(1)) < tenants;) {
      char name[32];
      std::snprintf(name, sizeof name, "t%04ld", i);
      if (auto err = fleet->GetTenant(name).err) {
        std::fprintf(stderr, "zelk-fleet-bench: %s: %s\n", name, err.Message().c_str());
        ++placeFailed;
      }
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> placers;
  for (int t = 0; t < kPlaceThreads; ++t) placers.emplace_back(placeSome);
  for (auto& t : placers) t.join();
  failed += placeFailed;
  double placeMs = secondsSince(start) * 1000.0 / static_cast<double>(tenants);

  double migrateS = 0, unchangedS = 0;
  std::size_t migrateFailed = 0, unchangedFailed = 0;
  if (!migrateInChild(2, migrateS, migrateFailed) ||
      !migrateInChild(2, unchangedS, unchangedFailed)) {
    std::fprintf(stderr, "zelk-fleet-bench: a migration run did not finish\n");
    return 1;
  }
  failed += migrateFailed + unchangedFailed;

  start = std::chrono::steady_clock::now();
  auto result = fleet->Query("SELECT COUNT(*) AS n FROM Employees");
  double fanoutMs = secondsSince(start) * 1000.0;
  if (result.Err) {
    std::fprintf(stderr, "zelk-fleet-bench: %s\n", result.Err.Message().c_str());
    failed += static_cast<std::size_t>(tenants);
  }
  for (const auto& f : result.Failures) {
    std::fprintf(stderr, "zelk-fleet-bench: %s: %s\n", f.Tenant.c_str(), f.Err.Message().c_str());
  }
  failed += result.Failures.size();
  if (result.Rows.size() + result.Failures.size() != static_cast<std::size_t>(tenants) &&
      !result.Err) {
    std::fprintf(stderr, "zelk-fleet-bench: the query saw %zu tenants\n",
                 result.Rows.size() + result.Failures.size());
  }

  std::printf(
      "fleet servers=%zu tenants=%ld place_ms_per_tenant=%.1f migrate_all_s=%.2f "
      "unchanged_all_s=%.3f failed=%zu fanout_ms=%.1f\n",
      setup->members.size(), tenants, placeMs, migrateS, unchangedS, failed, fanoutMs);
  fleet->Close();
  return 0;
}
