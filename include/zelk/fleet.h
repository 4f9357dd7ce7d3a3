// A fleet: several database servers that look like one place to put tenants.
//
//   auto control = zelk::NewZELK(controlCfg);            // holds the tenant directory
//   auto [fleet, err] = zelk::Fleet::Open(
//       {.Control = control, .ControlDb = "app_fleet"},
//       {{.Name = "pg1", .Server = zelk::NewZELK(pg1Cfg)},
//        {.Name = "my1", .Server = zelk::NewZELK(my1Cfg), .Weight = 2}});
//   auto [tenant, err2] = fleet->GetTenant("acme");      // placed, created, migrated, open
//   auto summary = fleet->MigrateAll({.OnProgress = show});
//   auto result = fleet->Query("SELECT COUNT(*) AS n FROM Employees");
//   for (auto& row : result.Rows) use(row.Tenant, row.Values);
//   if (result.Partial()) for (auto& f : result.Failures) report(f.Tenant, f.Err);
//
// The tenant directory is one table, zelk_fleet_directory, in the control
// database (created when missing). It holds one row per tenant:
//   tenant       the tenant database's name (primary key)
//   server       the Name of the fleet member that holds it
//   state        "creating", "ready", "failed", "moving", "suspended",
//                "writes-suspended" or "dropping" (TenantState)
//   fingerprint  digest of the model the tenant was last migrated to
//   last_error   why the last creation or migration failed, else NULL
//   updated_at   when the row last changed
// The server names are the fleet's own: keep a member's Name when its host
// or port changes, and the directory stays valid. Backing up the control
// database backs up the placement of every tenant.
//
// A new tenant is placed by the policy and recorded in the directory before
// its database is created; a second process that asks for the same tenant at
// the same moment finds the row (the tenant name is the key) and uses the
// same server, waiting for the first to finish creating it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/dbcontext.h"
#include "zelk/error.h"
#include "zelk/transfer.h"

namespace zelk {

// One server of the fleet.
struct FleetMember {
  // The server's name in the directory: short, stable, unique in the fleet.
  std::string Name{};
  // A server handle (NewZELK); the fleet opens it when it has no pool yet.
  std::shared_ptr<ZELK> Server{};
  // The server's share of new tenants under PlacementPolicy::Weighted; a
  // weight of 0 takes no new tenants under either policy (a server being
  // drained). Negative weights are refused.
  int Weight = 1;
  // Tenants migrated at once on this server by MigrateAll; each migration
  // holds up to two connections of the server while it runs.
  int MaxParallel = 4;
};

enum class PlacementPolicy {
  // The server holding the fewest tenants; ties go to the earlier member.
  FewestTenants,
  // The server whose tenant count divided by its weight is the lowest.
  Weighted,
};

struct FleetOptions {
  // The server that holds the directory (it may also be a member).
  std::shared_ptr<ZELK> Control{};
  // The directory's database on it, created when missing.
  std::string ControlDb = "zelk_fleet";
  PlacementPolicy Placement = PlacementPolicy::FewestTenants;
  // How long GetTenant waits for another process that is creating the same
  // tenant before it completes the creation itself (a creation is
  // idempotent, so a creator that died leaves nothing to undo).
  std::chrono::milliseconds CreateWait{60000};
  // How old this process's knowledge of a tenant's directory state may get
  // while its handle is used: a suspension, resumption or drop that another
  // process records is followed here within this time (a handle's call
  // reads the tenant's row again once it is this old).
  std::chrono::milliseconds StateRecheck{1000};
};

enum class TenantState { Creating, Ready, Failed, Moving, Suspended, WritesSuspended, Dropping };
// "creating", "ready", "failed", "moving", "suspended", "writes-suspended",
// "dropping": the texts in the directory.
std::string_view TenantStateName(TenantState state);

// One row of the directory.
struct FleetTenant {
  std::string Tenant;
  std::string Server;
  TenantState State = TenantState::Creating;
  std::string Fingerprint;  // empty when never recorded
  std::string LastError;    // empty when the last attempt succeeded
};

enum class MigrateOutcome { Migrated, Unchanged, Failed };

// What MigrateAll reports after each tenant.
struct MigrateProgress {
  std::string Tenant;
  std::string Server;
  MigrateOutcome Outcome = MigrateOutcome::Unchanged;
  Error Err;              // set when Outcome is Failed
  std::size_t Done = 0;   // tenants finished so far, this one included
  std::size_t Total = 0;  // tenants in this run
};

struct MigrateOptions {
  // Called once per tenant, from MigrateAll's worker threads but never from
  // two at once.
  std::function<void(const MigrateProgress&)> OnProgress{};
  // Overrides every member's MaxParallel when above 0.
  int MaxParallelPerServer = 0;
};

struct MigrateFailure {
  std::string Tenant;
  std::string Server;
  Error Err;
};

struct MigrateSummary {
  std::size_t Migrated = 0;   // brought up to the model and recorded
  std::size_t Unchanged = 0;  // already recorded at the model's fingerprint
  std::size_t Failed = 0;
  std::vector<MigrateFailure> Failures;  // in directory order
};

struct FleetQueryOptions {
  // The tenants to query; empty means every tenant in the directory. A
  // tenant not in the directory is reported as a failure, never created.
  std::vector<std::string> Tenants{};
  // Tenants queried at once over the whole fleet.
  int MaxConcurrency = 8;
};

struct FleetRow {
  std::string Tenant;
  RowMap Values;
};

struct FleetFailure {
  std::string Tenant;
  std::string Server;  // empty when the tenant is not in the directory
  Error Err;
};

// The rows of every tenant that answered, tenant by tenant in the order the
// tenants were asked for, and the tenants that did not answer.
struct FleetResult {
  std::vector<FleetRow> Rows;
  std::vector<FleetFailure> Failures;
  // Set when the directory itself could not be read: no tenant was queried.
  Error Err;

  // True when some tenant's rows are missing from Rows.
  bool Partial() const { return !Failures.empty() || static_cast<bool>(Err); }
};

struct MoveOptions {
  // Keep the source database after the move (refused by this process's
  // handles, and read-only on PostgreSQL; the directory no longer names it)
  // instead of dropping it as DropTenant does.
  bool KeepSource = false;
  // Called with each step as it begins, and with the rows copied while a
  // step copies; from the thread that runs the move.
  std::function<void(const TransferProgress&)> OnProgress{};
  // The longest the tenant's writes may stay stopped. A move that would
  // keep them stopped longer gives up, lets them go on and rolls back.
  std::chrono::milliseconds MaxFreeze{5000};
};

// What a move did.
struct MoveReport {
  std::string Tenant, From, To;
  std::size_t Rows = 0;                 // rows of the tenant when writes stopped
  std::vector<TableDigest> Tables;      // per table, as both servers held it at the flip
  std::size_t TablesCopiedAgain = 0;    // changed while the first copy ran
  std::chrono::milliseconds Freeze{0};  // how long writes were stopped
  double Seconds = 0;
  bool Verified = false;  // every table's count and digest equal on both servers
  // An earlier run of a move of this tenant had stopped half-way: it was
  // finished (it had flipped) or rolled back (it had not) first.
  bool FinishedEarlierMove = false;
  bool RolledBackEarlierMove = false;
};

// Threads: every method may run on many threads at once, Close excepted.
// Lifetime: the tenant handles it gives are closed by its Close.
class Fleet {
 public:
  // Opens the control server and the members that have no pool yet, and
  // creates the control database and the directory table when missing.
  // Refuses an empty fleet, members without a server handle, empty or
  // duplicate names, names longer than 255 bytes and negative weights.
  static Result<std::shared_ptr<Fleet>> Open(FleetOptions options,
                                             std::vector<FleetMember> members);

  // The open handle of tenant `name`: its server comes from the directory
  // (read once per process and remembered); a tenant not in the directory
  // is placed by the policy on a server that answers, recorded, then
  // created and migrated there. The handle is kept by the fleet and shared
  // by every caller; Close closes it. A tenant whose server is down fails
  // with an error naming the server; other tenants are not affected.
  Result<std::shared_ptr<ZELKTenant>> GetTenant(const std::string& name);

  // The member name of tenant `name` as the directory records it; an error
  // when the tenant is not in the directory.
  Result<std::string> ServerOf(const std::string& name);

  // Every row of the directory, ordered by tenant name.
  Result<std::vector<FleetTenant>> Tenants();

  // Brings every tenant in the directory up to the registered model: a
  // tenant recorded as ready at the model's fingerprint is left alone, the
  // others are migrated (at most MaxParallel at once per server) and
  // recorded as ready, or as failed with the error, while the rest go on.
  // The returned error is set only when the directory could not be read.
  Result<MigrateSummary> MigrateAll(const MigrateOptions& options = {});

  // Runs one portable statement on every tenant (or the chosen ones), each
  // compiled for its own server, and returns the rows tagged with their
  // tenant. Tenants that fail are listed in Failures; the result is then
  // Partial().
  FleetResult Query(std::string_view query, sql::Args args = {},
                    const FleetQueryOptions& options = {});

  // Suspends tenant `name` on every process of the fleet: the directory
  // records it ("suspended", or "writes-suspended" for
  // TenantSuspension::Writes), then this process's handles refuse the calls
  // the level refuses with ErrorCategory::TenantUnavailable and drain (see
  // ZELK::SuspendTenant). Other processes follow the directory within
  // FleetOptions::StateRecheck: their handles refuse from then on and
  // GetTenant refuses a suspended tenant. Refused for a tenant not ready
  // (being created, moved or dropped). Suspending again at another level
  // changes the level. The directory keeps the suspension when the process
  // dies; a drain that timed out (a Timeout error) leaves it in force.
  Error SuspendTenant(const std::string& name, const SuspendOptions& options = {});
  // Lifts the suspension: the directory says "ready" again, and every
  // process follows within StateRecheck.
  Error ResumeTenant(const std::string& name);
  // Drops tenant `name`: the directory says "dropping" (every process
  // refuses it from then on), this process's handle is closed, its database
  // and own login are dropped on its server (see ZELK::DropTenant), and its
  // row is removed. A tenant not in the directory is dropped already. A drop
  // that stopped half-way leaves the row "dropping": GetTenant refuses it,
  // and running DropTenant again finishes it; the next GetTenant after a
  // drop places and creates a new, empty tenant.
  Error DropTenant(const std::string& name, const DropOptions& options = {});

  // Writes tenant `name`'s rows to export file `path` (see
  // ZELK::ExportTenant), from the server the directory names.
  Result<TransferSummary> ExportTenant(const std::string& name, const std::string& path,
                                       const TransferOptions& options = {});
  // Places tenant `name` as GetTenant does (it must not hold rows) and
  // loads export file `path` into it (see ZELK::ImportTenant).
  Result<TransferSummary> ImportTenant(const std::string& name, const std::string& path,
                                       const TransferOptions& options = {});

  // Moves tenant `name` to member `server`, of the same kind of server or
  // another (PostgreSQL and MySQL/MariaDB; tenants as databases or as
  // schemas of a shared PostgreSQL database). Its rows are copied while
  // writes go on, under one snapshot; then its writes stop (reads go on),
  // the tables that changed meanwhile are copied again, every table's count
  // and digest are compared on both servers, and the directory is switched
  // to the new server in one statement, which ends the stop. The source is
  // dropped afterwards unless KeepSource.
  //
  // Each step is recorded (zelk_fleet_moves) before it begins. A move that
  // stopped half-way (the process died) is finished or rolled back by the
  // next MoveTenant of that tenant, before it does anything else: finished
  // when the directory names the new server, rolled back (the copy dropped,
  // writes going on at the source) when it does not. The directory names
  // exactly one server at every moment. While a move's writes are stopped
  // the directory says "moving": the tenant's handles, new ones included,
  // read the source and refuse writes (TenantUnavailable; other processes'
  // handles within StateRecheck), and the source's server stops every
  // other session's writes (PostgreSQL fails them, MySQL and a schema's
  // lock hold them). At the switch every handle of this process on the
  // source refuses its calls (TenantUnavailable, naming the new server),
  // and the next GetTenant opens the tenant on its new server; another
  // process's do the same once it reads the directory. Where the stop goes
  // with its session (MySQL, schemas), the source is dropped before the
  // stop ends, so that no write held by it reaches the source; a kept
  // source stays stopped until StateRecheck has passed since "moving".
  Result<MoveReport> MoveTenant(const std::string& name, const std::string& server,
                                const MoveOptions& options = {});

  // The fingerprint of the registered model as migrated by `driver`'s
  // executor, the one a migrated tenant database stores: a digest of the DDL
  // texts of every registered entity type.
  // Empty when a type's DDL cannot be built.
  static std::string ModelFingerprint(std::string_view driver);

  // Events and metrics of every member and of the control server (see
  // ZELK::SetObserver and ZELK::EnableMetrics); MigrateAll tells its
  // progress to the observer of each tenant's server as well
  // (Observer::OnFleetProgress).
  void SetObserver(std::shared_ptr<Observer> observer);
  void EnableMetrics(const MetricsOptions& options = {});
  // One snapshot per member, in the fleet's order, each named by the
  // member's Name.
  std::vector<MetricsSnapshot> Metrics() const;

  // Closes the pools of the tenant handles the fleet gave out and of the
  // directory. Member and control handles stay as the application left them
  // (pools the fleet opened for them are closed).
  void Close();

  struct State;
  explicit Fleet(std::shared_ptr<State> state) : s_(std::move(state)) {}
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zelk
