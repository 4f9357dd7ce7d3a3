// zelk-fleet-move-bench: a tenant of the demo model moved between the
// servers of a fleet (ZELK_FLEET_SERVERS, see cmd/fleet/fleet_setup.h; it
// needs pg1, pg2, my1 and my2), PostgreSQL to MariaDB, PostgreSQL to
// PostgreSQL and MariaDB to MariaDB, while a writer keeps inserting into one
// of its tables. Prints one line per move:
//
//   fleet_move rows=N seconds=X rows_per_s=Y freeze_ms=Z verified=1 from=pg1 to=my1
//
//   rows        rows of the tenant when its writes stopped (the writer's included)
//   seconds     the whole move: copy, verification, stop, switch, source dropped
//   rows_per_s  rows over seconds
//   freeze_ms   how long the tenant's writes were stopped
//   verified    1 when the move verified every table on both servers and every
//               insert the writer saw succeed is on the new server
//
// The tenant: 100 departments, then employees and working days (half the
// rows each), written with multi-row INSERTs. The writer adds working days.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "demo/model.h"
#include "fleet_setup.h"
#include "zelk/find.h"

namespace {

constexpr const char* kControlDb = "zelk_fleet_move_bench";
constexpr int kDepartments = 100;
constexpr int kRowsPerInsert = 500;

void die(const std::string& what, const zelk::Error& err) {
  std::fprintf(stderr, "zelk-fleet-move-bench: %s: %s\n", what.c_str(), err.Message().c_str());
  std::exit(1);
}

// `rows` rows of `columns` placeholders each, in INSERTs of kRowsPerInsert
// rows; `row(i, args)` appends row i's values.
template <class RowValues>
void insertRows(zelk::ZELKTenant& tenant, const std::string& head, int columns, long rows,
                RowValues row) {
  std::string one = "(";
  for (int c = 0; c < columns; ++c) one += c ? ",?" : "?";
  one += ")";
  for (long first = 0; first < rows; first += kRowsPerInsert) {
    long n = std::min<long>(kRowsPerInsert, rows - first);
    std::string sql = head + " VALUES ";
    zelk::sql::Args args;
    for (long i = 0; i < n; ++i) {
      sql += i ? "," + one : one;
      row(first + i, args);
    }
    if (auto err = tenant.Exec(sql, args).err) die("filling the tenant", err);
  }
}

void fill(zelk::ZELKTenant& tenant, long rows) {
  const zelk::TimePoint when(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6});
  insertRows(tenant, "INSERT INTO Departments (Code, Name, CreatedOn, CreatedBy)", 4, kDepartments,
             [&](long i, zelk::sql::Args& a) {
               a.insert(a.end(), {"D" + std::to_string(i), "Department " + std::to_string(i), when,
                                  std::string("bench")});
             });
  const long employees = (rows - kDepartments) / 2;
  const long days = rows - kDepartments - employees;
  insertRows(tenant,
             "INSERT INTO Employees (CreatedOn, CreatedBy, Code, FirstName, LastName, Gender, "
             "BirthDate, Address, Phone, Email, Title, BasicSalary, DepartmentId)",
             13, employees, [&](long i, zelk::sql::Args& a) {
               a.insert(a.end(),
                        {when, std::string("bench"), "E" + std::to_string(i), std::string("First"),
                         "Last " + std::to_string(i), i % 2 == 0, when,
                         std::string("1 Main Street"), std::string("555-0100"),
                         "e" + std::to_string(i) + "@example.com", std::string("Engineer"),
                         1000.5 + double(i % 100), static_cast<long long>(1 + i % kDepartments)});
             });
  insertRows(tenant, "INSERT INTO WorkingDays (Day, StartTime, EndTime, EmployeeId)", 4, days,
             [&](long i, zelk::sql::Args& a) {
               a.insert(a.end(), {"Day " + std::to_string(i % 7), when, when,
                                  static_cast<long long>(1 + i % employees)});
             });
}

struct Writer {
  std::atomic<bool> stop{false};
  std::vector<long long> acknowledged;
  std::thread thread;

  void start(zelk::Fleet& fleet, const std::string& tenant) {
    thread = std::thread([this, &fleet, tenant] {
      while (!stop) {
        auto [handle, err] = fleet.GetTenant(tenant);
        demo::WorkingDays day{.Day = "written during the move", .EmployeeId = 1};
        if (err || handle->Insert(day)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        acknowledged.push_back(day.Id);
      }
    });
  }
  void finish() {
    stop = true;
    thread.join();
  }
};

// Whether every row the writer saw inserted is on the tenant.
bool allAcknowledgedStored(zelk::ZELKTenant& tenant, const std::vector<long long>& ids) {
  for (long long id : ids) {
    long long n = 0;
    if (tenant.QueryRow("SELECT COUNT(*) FROM WorkingDays WHERE Id = ?", {id}).Scan(&n) || n != 1)
      return false;
  }
  return true;
}

int moveOnce(const fleetdemo::Setup& setup, const std::string& from, const std::string& to,
             long rows) {
  // Handles of its own: closing a fleet closes the pools it opened.
  std::vector<zelk::FleetMember> members = setup.members;
  for (auto& m : members) {
    m.Server = zelk::NewZELK(m.Server->Config());
    m.Weight = m.Name == from ? 1 : 0;
  }
  auto [fleet, err] = zelk::Fleet::Open(
      {.Control = zelk::NewZELK(setup.control->Config()), .ControlDb = kControlDb}, members);
  if (err) die("opening the fleet", err);
  const std::string tenant = "move_" + from + "_" + to + "_" + std::to_string(getpid());
  auto [handle, tenantErr] = fleet->GetTenant(tenant);
  if (tenantErr) die("placing the tenant", tenantErr);
  fill(*handle, rows);

  Writer writer;
  writer.start(*fleet, tenant);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto moveStart = std::chrono::steady_clock::now();
  auto [report, moveErr] = fleet->MoveTenant(
      tenant, to, {.OnProgress = [&](const zelk::TransferProgress& p) {
        if (!std::getenv("ZELK_BENCH_STEPS") || !p.Table.empty()) return;
        std::fprintf(
            stderr, "  %s at %.3f s\n", p.Step.c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - moveStart).count());
      }});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  writer.finish();
  if (moveErr) die("moving " + tenant, moveErr);
  auto [moved, movedErr] = fleet->GetTenant(tenant);
  if (movedErr) die("opening the moved tenant", movedErr);
  bool verified = report.Verified && !writer.acknowledged.empty() &&
                  allAcknowledgedStored(*moved, writer.acknowledged);
  std::printf(
      "fleet_move rows=%zu seconds=%.2f rows_per_s=%.0f freeze_ms=%lld verified=%d "
      "from=%s to=%s\n",
      report.Rows, report.Seconds, double(report.Rows) / report.Seconds,
      static_cast<long long>(report.Freeze.count()), verified ? 1 : 0, from.c_str(), to.c_str());
  std::fflush(stdout);
  fleet->Close();
  return verified ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rows") {
      rows = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: zelk-fleet-move-bench [--rows N]\n");
      return 2;
    }
  }
  if (rows < 1000 || rows > 100000000) {
    std::fprintf(stderr, "zelk-fleet-move-bench: --rows must be 1000 to 100000000\n");
    return 2;
  }
  std::string error;
  auto setup = fleetdemo::SetupFromEnvironment(error);
  if (!setup) {
    std::fprintf(stderr, "zelk-fleet-move-bench: %s\n", error.c_str());
    return 2;
  }
  if (zelk::Error err = fleetdemo::RegisterDemoModel(1)) die("the model", err);
  int failed = moveOnce(*setup, "pg1", "my1", rows);
  failed += moveOnce(*setup, "pg1", "pg2", rows);
  failed += moveOnce(*setup, "my1", "my2", rows);
  return failed ? 1 : 0;
}
