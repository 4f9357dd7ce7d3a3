// Migrating every tenant of a fleet: unchanged tenants are skipped by their
// recorded fingerprint, the others run on a few worker threads per server,
// and each outcome is written back to the directory.
#include <algorithm>
#include <atomic>
#include <thread>

#include "fleet_state.h"

namespace zelk {

namespace {

// One tenant's outcome, written where the summary expects it.
struct Outcome {
  MigrateOutcome outcome = MigrateOutcome::Unchanged;
  Error err;
};

std::string_view outcomeName(MigrateOutcome outcome) {
  switch (outcome) {
    case MigrateOutcome::Migrated:
      return "migrated";
    case MigrateOutcome::Unchanged:
      return "unchanged";
    case MigrateOutcome::Failed:
      return "failed";
  }
  return "failed";
}

// Serialises the progress callback and the observers' progress events, and
// counts finished tenants.
class ProgressReporter {
 public:
  ProgressReporter(const MigrateOptions& options, std::size_t total)
      : options_(options), total_(total) {}

  // `member` is the tenant's server, null when it is not in the fleet.
  void report(const FleetTenant& row, const Outcome& outcome, const FleetMember* member) {
    std::lock_guard lock(mu_);
    ++done_;
    if (member)
      member->Server->TellFleetProgress({"migrate", row.Tenant, row.Server,
                                         outcomeName(outcome.outcome), outcome.err, done_, total_});
    if (!options_.OnProgress) return;
    options_.OnProgress({row.Tenant, row.Server, outcome.outcome, outcome.err, done_, total_});
  }

 private:
  const MigrateOptions& options_;
  std::size_t total_;
  std::size_t done_ = 0;
  std::mutex mu_;
};

Outcome migrateOne(Fleet::State& s, const FleetMember& member, const FleetTenant& row,
                   const std::string& fingerprint) {
  auto [handle, err] = member.Server->GetTenant(row.Tenant);
  if (err) {
    Error recorded = fleet::onServer(err, row.Tenant, member.Name);
    // When the directory cannot be written either, the summary still holds
    // the tenant's own error; the row keeps its old state and is retried.
    (void)s.directory.MarkFailed(row.Tenant, recorded.Message());
    return {MigrateOutcome::Failed, recorded};
  }
  if (Error e = s.directory.MarkReady(row.Tenant, fingerprint)) {
    return {MigrateOutcome::Failed, e};
  }
  return {MigrateOutcome::Migrated, Error()};
}

}  // namespace

Result<MigrateSummary> Fleet::MigrateAll(const MigrateOptions& options) {
  if (!s_) return {{}, Error("fleet: closed")};
  auto [rows, err] = s_->directory.All();
  if (err) return {{}, err};

  std::map<std::string, std::string> fingerprints;  // by driver
  for (const auto& m : s_->members) {
    auto& fp = fingerprints[m.Server->Driver()];
    if (fp.empty()) fp = ModelFingerprint(m.Server->Driver());
  }

  std::vector<Outcome> outcomes(rows.size());
  ProgressReporter progress(options, rows.size());
  // Per member, the indexes of the tenants that need work.
  std::vector<std::vector<std::size_t>> work(s_->members.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FleetTenant& row = rows[i];
    const FleetMember* m = s_->member(row.Server);
    if (!m) {
      outcomes[i] = {MigrateOutcome::Failed, Error("tenant \"" + row.Tenant + "\" is on server \"" +
                                                   row.Server + "\", which is not in this fleet")};
    } else if (row.State == TenantState::Moving) {
      outcomes[i] = {
          MigrateOutcome::Failed,
          Error("tenant \"" + row.Tenant + "\" is being moved from server \"" + row.Server + "\"")};
    } else if (Error refused = fleet::stateRefusal(row.Tenant, row.State, /*write=*/true)) {
      // A migration writes: not while the tenant is suspended or dropped.
      outcomes[i] = {MigrateOutcome::Failed, refused};
    } else {
      const std::string& fp = fingerprints[m->Server->Driver()];
      bool unchanged = row.State == TenantState::Ready && !fp.empty() && row.Fingerprint == fp;
      if (!unchanged) {
        work[static_cast<std::size_t>(m - s_->members.data())].push_back(i);
        continue;
      }
    }
    // Failures found here and unchanged tenants are reported before any
    // migration starts.
    progress.report(row, outcomes[i], m);
  }

  // Every member's counter exists before the first worker starts: a vector
  // that grew while workers read it would move their counters away.
  std::vector<std::unique_ptr<std::atomic<std::size_t>>> next;
  for (std::size_t mi = 0; mi < s_->members.size(); ++mi) {
    next.push_back(std::make_unique<std::atomic<std::size_t>>(0));
  }
  std::vector<std::thread> workers;
  for (std::size_t mi = 0; mi < s_->members.size(); ++mi) {
    const FleetMember& member = s_->members[mi];
    int parallel = options.MaxParallelPerServer > 0 ? options.MaxParallelPerServer
                                                    : std::max(1, member.MaxParallel);
    std::size_t threads =
        std::min<std::size_t>(static_cast<std::size_t>(parallel), work[mi].size());
    const std::string& fp = fingerprints[member.Server->Driver()];
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, mi, fp] {
        const auto& mine = work[mi];
        for (std::size_t k; (k = next[mi]->fetch_add(1)) < mine.size();) {
          std::size_t i = mine[k];
          outcomes[i] = migrateOne(*s_, s_->members[mi], rows[i], fp);
          progress.report(rows[i], outcomes[i], &s_->members[mi]);
        }
      });
    }
  }
  for (auto& w : workers) w.join();

  MigrateSummary summary;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    switch (outcomes[i].outcome) {
      case MigrateOutcome::Migrated:
        ++summary.Migrated;
        break;
      case MigrateOutcome::Unchanged:
        ++summary.Unchanged;
        break;
      case MigrateOutcome::Failed:
        ++summary.Failed;
        summary.Failures.push_back({rows[i].Tenant, rows[i].Server, outcomes[i].err});
        break;
    }
  }
  return {std::move(summary), Error()};
}

}  // namespace zelk
