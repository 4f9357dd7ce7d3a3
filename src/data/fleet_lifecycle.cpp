// Suspending, resuming and dropping a fleet's tenants: the directory is the
// record every process follows, and each process's handles follow it
// through their tenant's gate.
#include <functional>

#include "data/server_state.h"
#include "data/tenant_gate.h"
#include "fleet_state.h"

namespace zelk {

namespace fleet {

namespace {

detail::TenantGate& gateOf(const FleetMember& m, const std::string& tenant) {
  return *gateNow(m, tenant);
}

TenantSuspension suspensionOf(TenantState state) {
  switch (state) {
    case TenantState::Suspended:
    case TenantState::Dropping:
      return TenantSuspension::All;
    case TenantState::WritesSuspended:
    case TenantState::Moving:  // its writes are stopped while it moves
      return TenantSuspension::Writes;
    default:
      return TenantSuspension::None;
  }
}

// The tenant's row read again, and this process's gate set by it.
void recheck(const std::weak_ptr<Fleet::State>& weak, const std::string& memberName,
             const std::string& tenant) {
  auto s = weak.lock();
  if (!s) return;
  const FleetMember* m = s->member(memberName);
  if (!m) return;
  auto [row, err] = s->directory.Find(tenant);
  // A directory that does not answer leaves things as they were: the
  // tenant's own server decides whether its calls succeed.
  if (err) return;
  if (!row || row->Server != memberName) {
    // Dropped, or moved elsewhere, by another process: this handle's
    // database is not the tenant's any more.
    detail::TenantGate& gate = gateOf(*m, tenant);
    if (row) {
      gate.FollowMoved(row->Server);
    } else {
      gate.Follow(TenantSuspension::All);
    }
    return;
  }
  (void)followState(*m, tenant, row->State);
}

}  // namespace

Error stateRefusal(const std::string& tenant, TenantState state, bool write) {
  const std::string name = "tenant \"" + tenant + "\" ";
  switch (state) {
    case TenantState::Suspended:
      return Error(name + "is suspended", ErrorCategory::TenantUnavailable);
    case TenantState::WritesSuspended:
      if (!write) return Error();
      return Error(name + "is suspended for writes", ErrorCategory::TenantUnavailable);
    case TenantState::Dropping:
      return Error(name + "is being dropped: run DropTenant again to finish",
                   ErrorCategory::TenantUnavailable);
    case TenantState::Moving:
      if (!write) return Error();
      return Error(name + "is being moved: writes wait for the move (Fleet::MoveTenant)",
                   ErrorCategory::TenantUnavailable);
    default:
      return Error();
  }
}

Error followState(const FleetMember& m, const std::string& tenant, TenantState state) {
  detail::TenantGate& gate = gateOf(m, tenant);
  // A drop under way in this process keeps its own refusal.
  if (!gate.Dropping()) gate.Follow(suspensionOf(state));
  return stateRefusal(tenant, state, /*write=*/false);
}

void watchState(Fleet::State& s, const FleetMember& m, const std::string& tenant) {
  std::weak_ptr<Fleet::State> weak = s.weak_from_this();
  gateOf(m, tenant).Watch([weak, member = m.Name, tenant] { recheck(weak, member, tenant); },
                          s.options.StateRecheck);
}

std::shared_ptr<detail::TenantGate> gateNow(const FleetMember& m, const std::string& tenant) {
  return detail::tenantGate(*m.Server, tenant);
}

}  // namespace fleet

namespace {

const FleetMember* memberOf(Fleet::State& s, const FleetTenant& row, Error& err) {
  const FleetMember* m = s.member(row.Server);
  if (!m) {
    err = Error("tenant \"" + row.Tenant + "\" is on server \"" + row.Server +
                "\", which is not in this fleet");
  }
  return m;
}

Error notChanged(const std::string& tenant, Fleet::State& s, std::string_view operation) {
  auto [row, err] = s.directory.Find(tenant);
  if (err) return err;
  if (!row) return Error("tenant \"" + tenant + "\" is not in the fleet directory");
  return Error(std::string(operation) + ": tenant \"" + tenant + "\" is " +
               std::string(TenantStateName(row->State)));
}

}  // namespace

namespace {

// Records `to` for a ready or suspended tenant, then has this process's
// handles follow: the fleet's suspension and resumption.
Error recordSuspension(Fleet::State& s, const std::string& name, TenantState to,
                       std::string_view operation,
                       const std::function<Error(const FleetMember&)>& follow) {
  auto [row, err] = s.directory.Find(name);
  if (err) return err;
  if (!row) return Error("tenant \"" + name + "\" is not in the fleet directory");
  Error memberErr;
  const FleetMember* m = memberOf(s, *row, memberErr);
  if (!m) return memberErr;
  // The directory first: it is the record that outlives this process.
  auto [changed, changeErr] = s.directory.ChangeState(
      name, to, {TenantState::Ready, TenantState::Suspended, TenantState::WritesSuspended});
  if (changeErr) return changeErr;
  if (!changed) return notChanged(name, s, operation);
  // What this process read of the directory before is replaced by what it
  // wrote now.
  (void)fleet::followState(*m, name, to);
  if (Error localErr = follow(*m)) return fleet::onServer(localErr, name, m->Name);
  return Error();
}

}  // namespace

Error Fleet::SuspendTenant(const std::string& name, const SuspendOptions& options) {
  if (!s_) return Error("fleet: closed");
  const TenantState to = options.Level == TenantSuspension::Writes ? TenantState::WritesSuspended
                         : options.Level == TenantSuspension::All  ? TenantState::Suspended
                                                                   : TenantState::Ready;
  return recordSuspension(*s_, name, to, "SuspendTenant", [&](const FleetMember& m) {
    return m.Server->SuspendTenant(name, options);
  });
}

Error Fleet::ResumeTenant(const std::string& name) {
  if (!s_) return Error("fleet: closed");
  return recordSuspension(*s_, name, TenantState::Ready, "ResumeTenant",
                          [&](const FleetMember& m) { return m.Server->ResumeTenant(name); });
}

Error Fleet::DropTenant(const std::string& name, const DropOptions& options) {
  if (!s_) return Error("fleet: closed");
  auto [row, err] = s_->directory.Find(name);
  if (err) return err;
  if (!row) return Error();  // dropped already, or never placed
  Error memberErr;
  const FleetMember* m = memberOf(*s_, *row, memberErr);
  if (!m) return memberErr;
  // Recorded before anything goes: every process refuses the tenant from
  // now on, and a drop that stops half-way is finished by the next one.
  auto [changed, changeErr] = s_->directory.ChangeState(
      name, TenantState::Dropping,
      {TenantState::Creating, TenantState::Ready, TenantState::Failed, TenantState::Suspended,
       TenantState::WritesSuspended, TenantState::Dropping});
  if (changeErr) return changeErr;
  if (!changed) return notChanged(name, *s_, "DropTenant");
  {
    auto slot = s_->entry(name);
    std::lock_guard lock(slot->mu);
    slot->handle.reset();  // its pool is closed with the tenant's others
    slot->server.clear();
    slot->gate.reset();
  }
  if (Error dropErr = m->Server->DropTenant(name, options)) {
    return fleet::onServer(dropErr, name, m->Name);
  }
  return s_->directory.Remove(name);
}

}  // namespace zelk
