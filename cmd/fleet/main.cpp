// zelk-fleet: the demo model on a fleet of servers.
//
//   zelk-fleet [--release 1|2] [--control-db NAME] [--prefix P] place N   create tenants P0000..
//   zelk-fleet [--release 1|2] [--control-db NAME] migrate   bring every tenant up to the model
//   zelk-fleet [--release 1|2] [--control-db NAME] count     employees of every tenant
//   zelk-fleet [...] export TENANT FILE        the tenant's rows to an export file
//   zelk-fleet [...] import TENANT FILE        an export file into a new tenant
//   zelk-fleet [...] [--keep-source] move TENANT SERVER   the tenant to another server
//   zelk-fleet [...] [--writes] suspend TENANT...   refuse the tenants' work (--writes: their
//                                            writes only) in every process of the fleet
//   zelk-fleet [...] resume TENANT...          let it go on again
//   zelk-fleet [...] drop TENANT...            drop the tenants' databases and logins
//   zelk-fleet [...] stats                    a count on every tenant, then every
//                                            server's metrics in the Prometheus text format
//
// The servers come from the environment (see fleet_setup.h). `migrate`,
// `suspend`, `resume` and `drop` show a progress bar on a terminal, plain
// lines otherwise, and a summary.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fleet_setup.h"
#include "progress.h"

namespace {

const char* kUsage =
    "usage: zelk-fleet [--release 1|2] [--control-db NAME] [--prefix P] [--keep-source] place N "
    "| migrate | count | stats | export TENANT FILE | import TENANT FILE | move TENANT SERVER\n"
    "       zelk-fleet [options] [--writes] suspend TENANT... | resume TENANT... | drop TENANT...\n"
    "servers: ZELK_FLEET_SERVERS=NAME=DRIVER@HOST:PORT,... ZELK_FLEET_USER, ZELK_FLEET_PASSWORD\n";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int place(zelk::Fleet& fleet, const std::string& prefix, long n) {
  auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (long i = 0; i < n; ++i) {
    char number[24];  // any long, in at least four digits
    std::snprintf(number, sizeof number, "%04ld", i);
    const std::string name = prefix + number;
    if (auto err = fleet.GetTenant(name).err) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), err.Message().c_str());
      ++failed;
    }
  }
  std::printf("placed %ld tenants in %.2f s, %d failed\n", n - failed, secondsSince(start), failed);
  return failed ? 1 : 0;
}

int migrate(zelk::Fleet& fleet) {
  fleetdemo::ProgressDisplay display(stdout, isatty(fileno(stdout)) == 1);
  auto start = std::chrono::steady_clock::now();
  auto [summary, err] =
      fleet.MigrateAll({.OnProgress = [&](const zelk::MigrateProgress& p) { display.Update(p); }});
  if (err) {
    std::fprintf(stderr, "zelk-fleet: the directory cannot be read: %s\n", err.Message().c_str());
    return 1;
  }
  display.Summary(summary, secondsSince(start));
  return summary.Failed ? 1 : 0;
}

int count(zelk::Fleet& fleet) {
  auto result = fleet.Query("SELECT COUNT(*) AS n FROM Employees");
  if (result.Err) {
    std::fprintf(stderr, "zelk-fleet: %s\n", result.Err.Message().c_str());
    return 1;
  }
  for (const auto& row : result.Rows) {
    std::printf("%s %s\n", row.Tenant.c_str(), row.Values.at("n").ToString().c_str());
  }
  for (const auto& f : result.Failures) {
    std::printf("%s failed: %s\n", f.Tenant.c_str(), f.Err.Message().c_str());
  }
  if (result.Partial())
    std::printf("partial: %zu tenants did not answer\n", result.Failures.size());
  return result.Partial() ? 1 : 0;
}

int exportTenant(zelk::Fleet& fleet, const std::string& tenant, const std::string& file) {
  fleetdemo::TransferDisplay display(stdout, isatty(fileno(stdout)) == 1);
  auto start = std::chrono::steady_clock::now();
  auto [summary, err] = fleet.ExportTenant(
      tenant, file, {.OnProgress = [&](const zelk::TransferProgress& p) { display.Update(p); }});
  display.Done();
  if (err) {
    std::fprintf(stderr, "zelk-fleet: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("exported %zu rows of %zu tables in %.2f s to %s\n", summary.Rows,
              summary.Tables.size(), secondsSince(start), file.c_str());
  return 0;
}

int importTenant(zelk::Fleet& fleet, const std::string& tenant, const std::string& file) {
  fleetdemo::TransferDisplay display(stdout, isatty(fileno(stdout)) == 1);
  auto start = std::chrono::steady_clock::now();
  auto [summary, err] = fleet.ImportTenant(
      tenant, file, {.OnProgress = [&](const zelk::TransferProgress& p) { display.Update(p); }});
  display.Done();
  if (err) {
    std::fprintf(stderr, "zelk-fleet: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("imported %zu rows of %zu tables in %.2f s into %s on %s\n", summary.Rows,
              summary.Tables.size(), secondsSince(start), tenant.c_str(),
              fleet.ServerOf(tenant).value.c_str());
  return 0;
}

int moveTenant(zelk::Fleet& fleet, const std::string& tenant, const std::string& server,
               bool keepSource) {
  fleetdemo::TransferDisplay display(stdout, isatty(fileno(stdout)) == 1);
  auto [report, err] =
      fleet.MoveTenant(tenant, server,
                       {.KeepSource = keepSource,
                        .OnProgress = [&](const zelk::TransferProgress& p) { display.Update(p); }});
  display.Done();
  if (report.FinishedEarlierMove) std::printf("finished an earlier move of %s\n", tenant.c_str());
  if (report.RolledBackEarlierMove) {
    std::printf("rolled back an earlier move of %s\n", tenant.c_str());
  }
  if (err) {
    std::fprintf(stderr, "zelk-fleet: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf(
      "moved %s from %s to %s: %zu rows in %.2f s, writes stopped %lld ms, %zu tables "
      "copied again, verified=%d\n",
      tenant.c_str(), report.From.c_str(), report.To.c_str(), report.Rows, report.Seconds,
      static_cast<long long>(report.Freeze.count()), report.TablesCopiedAgain,
      report.Verified ? 1 : 0);
  return 0;
}

// One of suspend, resume, drop on each of `tenants` in turn, with the
// migration's progress bar and summary.
int eachTenant(zelk::Fleet& fleet, const std::string& command,
               const std::vector<std::string>& tenants, bool writesOnly) {
  const char* done = command == "suspend"  ? "suspended"
                     : command == "resume" ? "resumed"
                                           : "dropped";
  fleetdemo::ProgressDisplay display(stdout, isatty(fileno(stdout)) == 1, done);
  auto start = std::chrono::steady_clock::now();
  zelk::MigrateSummary summary;
  for (const std::string& tenant : tenants) {
    auto server = fleet.ServerOf(tenant);
    zelk::Error err;
    if (command == "suspend") {
      err = fleet.SuspendTenant(tenant, {.Level = writesOnly ? zelk::TenantSuspension::Writes
                                                             : zelk::TenantSuspension::All});
    } else if (command == "resume") {
      err = fleet.ResumeTenant(tenant);
    } else {
      err = fleet.DropTenant(tenant);
    }
    zelk::MigrateProgress p{tenant,
                            server.value,
                            err ? zelk::MigrateOutcome::Failed : zelk::MigrateOutcome::Migrated,
                            err,
                            0,
                            tenants.size()};
    if (err) {
      ++summary.Failed;
      summary.Failures.push_back({tenant, server.value, err});
    } else {
      ++summary.Migrated;
    }
    p.Done = summary.Migrated + summary.Failed;
    display.Update(p);
  }
  display.Summary(summary, secondsSince(start));
  return summary.Failed ? 1 : 0;
}

// A known workload (a count on every tenant), then the metrics of every
// server it ran on: the pools' gauges, the histograms, the busiest tenants.
int stats(zelk::Fleet& fleet) {
  fleet.EnableMetrics();
  auto result = fleet.Query("SELECT COUNT(*) AS n FROM Employees");
  if (result.Err) {
    std::fprintf(stderr, "zelk-fleet: %s\n", result.Err.Message().c_str());
    return 1;
  }
  for (const auto& f : result.Failures) {
    std::fprintf(stderr, "%s failed: %s\n", f.Tenant.c_str(), f.Err.Message().c_str());
  }
  const std::vector<zelk::MetricsSnapshot> snapshots = fleet.Metrics();
  std::fputs(zelk::PrometheusText(snapshots).c_str(), stdout);
  return result.Partial() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int release = 1;
  std::string controlDb = "zelk_fleet";
  std::string prefix = "t";
  bool keepSource = false, writesOnly = false;
  std::size_t i = 0;
  for (; i + 1 < args.size() && args[i].rfind("--", 0) == 0; i += 2) {
    if (args[i] == "--keep-source" || args[i] == "--writes") {
      (args[i] == "--writes" ? writesOnly : keepSource) = true;
      --i;  // takes no value
    } else if (args[i] == "--release" && (args[i + 1] == "1" || args[i + 1] == "2")) {
      release = std::stoi(args[i + 1]);
    } else if (args[i] == "--control-db") {
      controlDb = args[i + 1];
    } else if (args[i] == "--prefix") {
      prefix = args[i + 1];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (i >= args.size()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[i];
  long n = 0;
  if (command == "place") {
    if (i + 1 >= args.size() || args[i + 1].empty() ||
        args[i + 1].find_first_not_of("0123456789") != std::string::npos ||
        args[i + 1].size() > 6) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    n = std::stol(args[i + 1]);
  } else if (command == "export" || command == "import" || command == "move") {
    if (i + 2 >= args.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (command == "suspend" || command == "resume" || command == "drop") {
    if (i + 1 >= args.size()) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } else if (command != "migrate" && command != "count" && command != "stats") {
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::string error;
  auto setup = fleetdemo::SetupFromEnvironment(error);
  if (!setup) {
    std::fprintf(stderr, "zelk-fleet: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (zelk::Error err = fleetdemo::RegisterDemoModel(release)) {
    std::fprintf(stderr, "zelk-fleet: %s\n", err.Message().c_str());
    return 1;
  }
  auto [fleet, err] =
      zelk::Fleet::Open({.Control = setup->control, .ControlDb = controlDb}, setup->members);
  if (err) {
    std::fprintf(stderr, "zelk-fleet: %s\n", err.Message().c_str());
    return 1;
  }
  if (command == "place") return place(*fleet, prefix, n);
  if (command == "migrate") return migrate(*fleet);
  if (command == "export") return exportTenant(*fleet, args[i + 1], args[i + 2]);
  if (command == "import") return importTenant(*fleet, args[i + 1], args[i + 2]);
  if (command == "move") return moveTenant(*fleet, args[i + 1], args[i + 2], keepSource);
  if (command == "stats") return stats(*fleet);
  if (command == "suspend" || command == "resume" || command == "drop") {
    return eachTenant(*fleet, command, {args.begin() + long(i) + 1, args.end()}, writesOnly);
  }
  return count(*fleet);
}
