// A fleet of servers: opening it, placing new tenants, and the tenant handles
// it hands out.
#include "zelk/fleet.h"

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "data/registered_model.h"
#include "data/tenant_gate.h"
#include "fleet_state.h"
#include "zelk/entities.h"
#include "zelk/types.h"

namespace zelk {

namespace {

Error checkMembers(const FleetOptions& options, const std::vector<FleetMember>& members) {
  if (!options.Control) return Error("fleet: no control server for the tenant directory");
  if (options.ControlDb.empty()) return Error("fleet: the control database has no name");
  if (members.empty()) return Error("fleet: no servers");
  std::set<std::string> names;
  for (const auto& m : members) {
    if (m.Name.empty() || m.Name.size() > 255) {
      return Error("fleet: a server's name must be 1 to 255 bytes long");
    }
    if (!m.Server) return Error("fleet: server \"" + m.Name + "\" has no handle");
    if (m.Weight < 0) return Error("fleet: server \"" + m.Name + "\" has a negative weight");
    if (!names.insert(m.Name).second)
      return Error("fleet: server name \"" + m.Name + "\" is used twice");
  }
  return Error();
}

// Members that take new tenants, best first by the policy. Under Weighted,
// the next tenant goes where (tenants + 1) / weight is lowest, which spreads
// tenants in proportion to the weights from the first one on.
std::vector<const FleetMember*> placementOrder(const std::vector<FleetMember>& members,
                                               const std::map<std::string, std::size_t>& counts,
                                               PlacementPolicy policy) {
  struct Candidate {
    const FleetMember* member;
    std::size_t tenants;
    std::size_t index;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].Weight == 0) continue;
    auto it = counts.find(members[i].Name);
    candidates.push_back({&members[i], it == counts.end() ? 0 : it->second, i});
  }
  auto before = [policy](const Candidate& a, const Candidate& b) {
    if (policy == PlacementPolicy::Weighted) {
      auto left = (a.tenants + 1) * static_cast<std::size_t>(b.member->Weight);
      auto right = (b.tenants + 1) * static_cast<std::size_t>(a.member->Weight);
      if (left != right) return left < right;
    } else if (a.tenants != b.tenants) {
      return a.tenants < b.tenants;
    }
    return a.index < b.index;
  };
  std::sort(candidates.begin(), candidates.end(), before);
  std::vector<const FleetMember*> order;
  for (const auto& c : candidates) order.push_back(c.member);
  return order;
}

}  // namespace

namespace fleet {

Error onServer(const Error& err, const std::string& tenant, const std::string& server) {
  return err.WithMessage("tenant \"" + tenant + "\" on server \"" + server +
                         "\": " + err.Message());
}

}  // namespace fleet

std::string_view TenantStateName(TenantState state) {
  switch (state) {
    case TenantState::Creating:
      return "creating";
    case TenantState::Ready:
      return "ready";
    case TenantState::Failed:
      return "failed";
    case TenantState::Moving:
      return "moving";
    case TenantState::Suspended:
      return "suspended";
    case TenantState::WritesSuspended:
      return "writes-suspended";
    case TenantState::Dropping:
      return "dropping";
  }
  return "failed";
}

std::string Fleet::ModelFingerprint(std::string_view driver) {
  const IExecutor* executor = executorForDriver(driver);
  if (!executor) return {};
  // The fingerprint that migrating a tenant stores in the tenant's own
  // database, so that the directory and the tenants agree on it.
  auto [model, err] = executor->tenantModel(detail::registeredEntities());
  return err ? std::string() : model.fingerprint;
}

Result<std::shared_ptr<Fleet>> Fleet::Open(FleetOptions options, std::vector<FleetMember> members) {
  if (Error err = checkMembers(options, members)) return {nullptr, err};
  auto state = std::make_shared<State>();
  auto [directory, dirErr] = fleet::Directory::Open(*options.Control, options.ControlDb);
  if (dirErr) return {nullptr, dirErr};
  state->directory = std::move(directory);
  state->options = std::move(options);
  state->members = std::move(members);
  for (auto& m : state->members) {
    bool open = !m.Server->Pool().valid();
    // Opening a pool does not connect, so a member that is down now still
    // joins the fleet; its tenants fail until it is back.
    if (open) {
      if (Error err = m.Server->Open()) {
        state->directory.Close();
        return {nullptr, err};
      }
    }
    state->openedByFleet.push_back(open);
  }
  return {std::make_shared<Fleet>(std::move(state)), Error()};
}

Fleet::~Fleet() {
  Close();
}

void Fleet::SetObserver(std::shared_ptr<Observer> observer) {
  if (!s_) return;
  for (auto& m : s_->members) m.Server->SetObserver(observer);
  if (s_->options.Control) s_->options.Control->SetObserver(std::move(observer));
}

void Fleet::EnableMetrics(const MetricsOptions& options) {
  if (!s_) return;
  for (auto& m : s_->members) m.Server->EnableMetrics(options);
  if (s_->options.Control) s_->options.Control->EnableMetrics(options);
}

std::vector<MetricsSnapshot> Fleet::Metrics() const {
  std::vector<MetricsSnapshot> snapshots;
  if (!s_) return snapshots;
  for (const auto& m : s_->members) {
    snapshots.push_back(m.Server->Metrics());
    snapshots.back().Server = m.Name;
  }
  return snapshots;
}

void Fleet::Close() {
  if (!s_) return;
  std::map<std::string, std::shared_ptr<State::TenantEntry>> tenants;
  {
    std::lock_guard lock(s_->mu);
    tenants.swap(s_->tenants);
  }
  for (auto& [name, entry] : tenants) {
    std::lock_guard lock(entry->mu);
    if (entry->handle) (void)entry->handle->Close();  // the fleet is going: nobody to tell
  }
  s_->directory.Close();
  s_->moves.Close();
  for (std::size_t i = 0; i < s_->members.size(); ++i) {
    if (s_->openedByFleet[i]) (void)s_->members[i].Server->Close();
  }
  s_.reset();
}

const FleetMember* Fleet::State::member(const std::string& name) const {
  for (const auto& m : members) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

std::shared_ptr<Fleet::State::TenantEntry> Fleet::State::entry(const std::string& tenant) {
  std::lock_guard lock(mu);
  auto& slot = tenants[tenant];
  if (!slot) slot = std::make_shared<TenantEntry>();
  return slot;
}

namespace {

// Places a tenant that the directory does not hold: the first server in the
// policy's order that answers gets it, recorded as "creating". Returns the
// row that the directory holds afterwards (another process's, when it was
// faster) and whether this call inserted it.
Result<std::pair<FleetTenant, bool>> place(Fleet::State& s, const std::string& tenant) {
  auto [counts, countErr] = s.directory.CountByServer();
  if (countErr) return {{}, countErr};
  Error lastRefusal("fleet: no server takes new tenants (every weight is 0)");
  for (const FleetMember* m : placementOrder(s.members, counts, s.options.Placement)) {
    if (Error err = m->Server->Ping()) {
      lastRefusal = fleet::onServer(err, tenant, m->Name);
      continue;
    }
    auto [inserted, err] = s.directory.InsertCreating(tenant, m->Name);
    if (err) return {{}, err};
    if (inserted)
      return {{FleetTenant{tenant, m->Name, TenantState::Creating, {}, {}}, true}, Error()};
    auto [row, findErr] = s.directory.Find(tenant);
    if (findErr) return {{}, findErr};
    if (row) return {{*row, false}, Error()};
    // The other process's row went away again: try the next server.
  }
  return {{}, lastRefusal};
}

// Waits while another process creates the tenant; the row afterwards.
Result<FleetTenant> awaitCreation(Fleet::State& s, FleetTenant row) {
  auto deadline = std::chrono::steady_clock::now() + s.options.CreateWait;
  while (row.State == TenantState::Creating && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto [again, err] = s.directory.Find(row.Tenant);
    if (err) return {{}, err};
    if (!again) break;
    row = std::move(*again);
  }
  return {std::move(row), Error()};
}

}  // namespace

Result<std::shared_ptr<ZELKTenant>> Fleet::State::openTenant(const std::string& tenant,
                                                             bool mayCreate,
                                                             const FleetTenant* known) {
  auto slot = entry(tenant);
  std::lock_guard lock(slot->mu);
  std::optional<FleetTenant> current;
  if (slot->handle) {
    // Refused as its calls would be: the directory's state as this process
    // knows it (read again when StateRecheck old).
    // The handle's own gate, its directory row read again first when that
    // is due.
    Error refused = slot->gate->Admission(/*write=*/false);
    if (!refused) return {slot->handle, Error()};
    // A tenant moved (or dropped) since is got again where the directory
    // says now; the handle on its old database refuses every call.
    auto [found, err] = directory.Find(tenant);
    if (err || (found && found->Server == slot->server)) return {nullptr, refused};
    (void)slot->handle->Close();  // its database is not the tenant's any more
    slot->handle.reset();
    slot->server.clear();
    slot->gate.reset();
    current = std::move(found);
    known = current ? &*current : nullptr;
  }

  FleetTenant row;
  bool placedHere = false;
  if (known) {
    row = *known;
  } else {
    auto [found, err] = directory.Find(tenant);
    if (err) return {nullptr, err};
    if (found) {
      row = std::move(*found);
    } else if (!mayCreate) {
      return {nullptr, Error("tenant \"" + tenant + "\" is not in the fleet directory")};
    } else {
      auto [placed, placeErr] = place(*this, tenant);
      if (placeErr) return {nullptr, placeErr};
      std::tie(row, placedHere) = std::move(placed);
    }
  }
  if (row.State == TenantState::Creating && !placedHere) {
    auto [settled, err] = awaitCreation(*this, std::move(row));
    if (err) return {nullptr, err};
    row = std::move(settled);
  }
  const FleetMember* m = member(row.Server);
  if (!m) {
    return {nullptr, Error("tenant \"" + tenant + "\" is on server \"" + row.Server +
                           "\", which is not in this fleet")};
  }
  // A tenant being moved is read where it is until the switch; its writes
  // are refused.
  if (Error refused = fleet::followState(*m, tenant, row.State)) return {nullptr, refused};

  auto [handle, err] = m->Server->GetTenant(tenant);
  if (!err) err = handle->Open();
  if (err) {
    // A tenant that never became ready says why in the directory; a ready
    // tenant whose server is down for a while stays ready.
    // The tenant's own error is the caller's; a directory that cannot be
    // written is tried again next time.
    if (row.State != TenantState::Ready) (void)directory.MarkFailed(tenant, err.Message());
    return {nullptr, fleet::onServer(err, tenant, m->Name)};
  }
  std::string fingerprint = Fleet::ModelFingerprint(m->Server->Driver());
  if (row.State != TenantState::Ready || row.Fingerprint != fingerprint) {
    // The tenant works; a directory that could not be told so is read
    // again next time, so this error is not the caller's.
    (void)directory.MarkReady(tenant, fingerprint);
  }
  fleet::watchState(*this, *m, tenant);
  slot->handle = handle;
  slot->server = m->Name;
  slot->gate = fleet::gateNow(*m, tenant);
  return {handle, Error()};
}

Result<std::shared_ptr<ZELKTenant>> Fleet::GetTenant(const std::string& name) {
  if (!s_) return {nullptr, Error("fleet: closed")};
  return s_->openTenant(name, true);
}

Result<std::string> Fleet::ServerOf(const std::string& name) {
  if (!s_) return {{}, Error("fleet: closed")};
  auto slot = s_->entry(name);
  {
    std::lock_guard lock(slot->mu);
    if (!slot->server.empty()) return {slot->server, Error()};
  }
  auto [row, err] = s_->directory.Find(name);
  if (err) return {{}, err};
  if (!row) return {{}, Error("tenant \"" + name + "\" is not in the fleet directory")};
  return {row->Server, Error()};
}

Result<std::vector<FleetTenant>> Fleet::Tenants() {
  if (!s_) return {{}, Error("fleet: closed")};
  return s_->directory.All();
}

}  // namespace zelk
