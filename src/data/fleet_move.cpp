// Moving a tenant between the fleet's servers (Fleet::MoveTenant), and its
// export and import through the fleet.
//
// The steps, each recorded in zelk_fleet_moves before it begins:
//   copying   the target tenant is made and migrated; every table is copied
//             from one snapshot of the source while writes go on there, and
//             the copy's counts and digests are compared with the snapshot's
//   copied    (the first copy is verified)
//   frozen    the directory says "moving" (reads go on at the source, new
//             handles included); the source's writes stop on its server;
//             tables whose digest changed since the snapshot are copied
//             again and verified
//   verified  (every table equal on both servers)
//   flipped   the directory names the target: the one statement that moves
//             the tenant. This process's handles on the source refuse every
//             call from then on and the fleet's is closed; the source's
//             sessions end
//   source-dropped, done
// Where the stop of writes goes with its session (MySQL, tenants as
// schemas) it ends only after the source is dropped (the drop is queued
// behind it), or, for a kept source, once every process has had the time
// to read the switch in the directory.
// A rerun after a crash reads the record and the directory: once the
// directory names the target the move is finished, before that it is
// rolled back (target dropped, source's writes let go).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "data/fleet_state.h"
#include "data/server_state.h"
#include "data/servers.h"
#include "data/tenant_gate.h"
#include "data/tenant_rows.h"
#include "data/transfer_model.h"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCopying = "copying";
constexpr const char* kCopied = "copied";
constexpr const char* kFrozen = "frozen";
constexpr const char* kVerified = "verified";
constexpr const char* kFlipped = "flipped";
constexpr const char* kSourceDropped = "source-dropped";
constexpr const char* kDone = "done";
constexpr std::size_t kProgressEvery = 5000;
// Sessions that digest a database's tables side by side.
constexpr std::size_t kDigestSessions = 4;
// How long ending a stop of writes waits for the sessions it ends.
constexpr std::chrono::milliseconds kThawLimit{30000};
// Sessions that load a table's rows into the target side by side.
constexpr std::size_t kLoadSessions = 4;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// One server of a move: the member, what copying needs of its kind of
// server, and a pool on the tenant's database there.
struct Side {
  const FleetMember* member = nullptr;
  const detail::TransferServer* server = nullptr;
  std::string tenant;
  sql::DB rows;

  Side() = default;
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() { (void)rows.Close(); }  // used by the move only

  const IExecutor& names() const { return *member->Server->GetExecutor(); }
  detail::TableAccess access() const {
    return detail::tableAccess(*member->Server, *server, tenant);
  }
  std::string quotedDb(const std::string& tenant) const { return names().quote({tenant}); }
  Error openRows(const std::string& tenant) {
    if (rows.valid()) return Error();
    auto [pool, err] = detail::openRowsPool(*member->Server, tenant);
    if (err) return err;
    rows = std::move(pool);
    // The sessions that load and digest side by side are used again from
    // one table to the next.
    rows.SetMaxIdleConns(int(std::max(kLoadSessions, kDigestSessions)) + 1);
    return Error();
  }
  // The database goes, or its sessions end: a later openRows opens anew.
  void closeRows() {
    (void)rows.Close();  // nothing of it is wanted any more
    rows = sql::DB();
  }
  // Drops the tenant here as the server handle drops a tenant: its calls
  // in this process refused, its pools closed, its database and own login
  // dropped, what this process knew of it forgotten.
  Error dropTenant(const std::string& tenant) {
    closeRows();
    return member->Server->DropTenant(tenant);
  }
  detail::WriteFreeze freezeOf(const std::string& tenant, const detail::TransferModel& model,
                               std::chrono::milliseconds limit) {
    detail::WriteFreeze f;
    f.server = &member->Server->Pool();
    f.tenant = &rows;
    f.db = detail::rowsDatabase(*member->Server, tenant);
    f.quotedDb = quotedDb(tenant);
    const detail::TableAccess tables = access();
    if (!tables.schema.empty()) f.schema = tables.schema;
    for (const auto& t : model.tables) {
      f.quotedTables.push_back(tables.schema.empty() ? names().quote({t.name})
                                                     : names().quote({tables.schema, t.name}));
    }
    f.limit = limit;
    return f;
  }
};

class Mover {
 public:
  Mover(Fleet::State& s, std::string tenant, const MoveOptions& options)
      : s_(s), tenant_(std::move(tenant)), options_(options) {}

  Result<MoveReport> run(const std::string& targetName);

 private:
  Error fail(const std::string& text) const {
    return Error("move: tenant \"" + tenant_ + "\": " + text);
  }
  Error fail(const Error& err) const {
    return err.WithMessage("move: tenant \"" + tenant_ + "\": " + err.Message());
  }
  Error resolve(Side& side, const std::string& memberName) const;
  void report(const std::string& step, const std::string& table = {}, std::size_t done = 0) {
    if (options_.OnProgress) options_.OnProgress({step, table, done, totalRows_});
    // Observers hear of the steps, told by the server the tenant goes to.
    if (!table.empty()) return;
    if (const FleetMember* to = s_.member(report_.To)) {
      to->Server->TellFleetProgress({"move", tenant_, report_.To, step, Error(), done, totalRows_});
    }
  }
  // Records `step` as begun, then reports it.
  Error begin(const std::string& step) {
    if (Error err = s_.moves.SetStep(tenant_, step)) return fail(err);
    report(step);
    return Error();
  }

  Error recover(const fleet::MoveRecord& record);
  Error rollBack(const fleet::MoveRecord& record, bool thaw);
  // Drops the source unless the move keeps it, and ends the record. With
  // `stop`, the source's stop of writes that goes with its session (MySQL)
  // ends only once the source can take no write any more.
  Error finish(const fleet::MoveRecord& record, Side& source, detail::WriteFreeze* stop = nullptr);
  void endStop(Side& source, detail::WriteFreeze& stop);
  Error dropBehindStop(Side& source, detail::WriteFreeze& stop);
  void evictHandle(const Side& source, const std::string& to);

  Result<bool> targetHoldsRows(Side& target);
  Result<std::vector<TableDigest>> copy(Side& from, Side& to, const std::vector<bool>& which,
                                        const std::string& step);
  Result<std::vector<TableDigest>> digests(Side& side, const std::vector<bool>& which);
  // Index of the first table of `which` whose digests differ, or npos.
  std::size_t firstDifference(const std::vector<TableDigest>& a, const std::vector<TableDigest>& b,
                              const std::vector<bool>& which) const;
  // `changed` with every table that refers to one in it, directly or not.
  std::vector<bool> withReferringTables(std::vector<bool> changed) const;

  Fleet::State& s_;
  std::string tenant_;
  const MoveOptions& options_;
  detail::TransferModel model_;
  std::size_t totalRows_ = 0;
  MoveReport report_;
  // When the directory began to say "moving".
  Clock::time_point movingSince_;
};

Error Mover::resolve(Side& side, const std::string& memberName) const {
  side.member = s_.member(memberName);
  if (!side.member) return fail("server \"" + memberName + "\" is not in this fleet");
  if (Error err = detail::checkRowsAccess(*side.member->Server)) {
    return fail("server \"" + memberName + "\": " + err.Message());
  }
  side.tenant = tenant_;
  side.server = detail::findTransferServer(side.member->Server->Driver(),
                                           side.member->Server->Config().Placement);
  if (!side.server) {
    return fail("server \"" + memberName + "\" is a " + side.member->Server->Driver() +
                " server; moves work between PostgreSQL and MySQL/MariaDB servers");
  }
  return Error();
}

void Mover::evictHandle(const Side& source, const std::string& to) {
  // Every handle of this process on the source refuses its calls from now
  // on (TenantUnavailable, naming the new server); reads under way end
  // before the pool they run on is closed.
  const auto gate = fleet::gateNow(*source.member, tenant_);
  gate->MarkMoved(to);
  (void)gate->Drain(options_.MaxFreeze);  // past it, the pool closes under them
  std::shared_ptr<ZELKTenant> old;
  {
    auto slot = s_.entry(tenant_);
    std::lock_guard lock(slot->mu);
    // Only a handle on the source: one got since the switch is the new
    // home's, and stays open.
    if (slot->server == source.member->Name) {
      old = std::move(slot->handle);
      slot->handle.reset();
      slot->server.clear();
      slot->gate.reset();
    }
  }
  // The next GetTenant opens the tenant where the directory says.
  if (old) (void)old->Close();  // its calls are refused already: nobody to tell
}

Error Mover::finish(const fleet::MoveRecord& record, Side& source, detail::WriteFreeze* stop) {
  if (!record.keepSource) {
    if (Error err = begin(kSourceDropped)) {
      if (stop) endStop(source, *stop);
      return err;
    }
    if (Error err = stop ? dropBehindStop(source, *stop) : source.dropTenant(tenant_)) {
      return fail(err);
    }
  } else if (stop) {
    // A process that has not read the directory since the tenant became
    // "moving" reads it again before its next call once StateRecheck has
    // passed (every process is taken to recheck as often as this one):
    // the stop holds its writes until then.
    std::this_thread::sleep_until(movingSince_ + s_.options.StateRecheck);
    endStop(source, *stop);
  }
  if (Error err = s_.moves.Remove(tenant_)) return fail(err);
  report(kDone);
  return Error();
}

void Mover::endStop(Side& source, detail::WriteFreeze& stop) {
  // The writers held by the stop end with their sessions before it goes,
  // so that none of them writes to the source afterwards.
  (void)source.server->endSessions(stop);  // best effort: the source is dropped or kept
  (void)source.server->thawWrites(stop);   // its session goes with it
  source.closeRows();
}

Error Mover::dropBehindStop(Side& source, detail::WriteFreeze& stop) {
  // The drop is sent while the stop holds, waits for it, and goes before
  // every write that waits there too once it ends: no write held by the
  // stop, nor any that comes later, reaches the source.
  std::atomic<bool> over{false};
  Error dropErr;
  std::thread dropper([&] {
    dropErr = source.member->Server->DropTenant(tenant_);
    over = true;
  });
  const auto deadline = Clock::now() + kThawLimit;
  while (!over && Clock::now() < deadline) {
    auto [waiting, err] = source.server->dropWaitsForStop(stop);
    if (err || waiting) break;  // an error: the stop ends, and the drop goes on as it can
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  endStop(source, stop);
  dropper.join();
  return dropErr;
}

Error Mover::rollBack(const fleet::MoveRecord& record, bool thaw) {
  Side source, target;
  if (Error err = resolve(source, record.source)) return err;
  if (Error err = resolve(target, record.target)) return err;
  if (thaw) {
    // A stop that outlived its session (PostgreSQL's) is ended here; one
    // that went with its session needs nothing.
    if (Error err = source.openRows(tenant_)) return fail(err);
    // Ending the stop waits for sessions as long as it must, whatever the
    // bound the stop had.
    detail::WriteFreeze f = source.freezeOf(tenant_, model_, kThawLimit);
    source.closeRows();
    if (source.server->stopOutlivesSession) {
      if (Error err = source.server->thawWrites(f)) return fail(err);
    }
  }
  // This process's handles of the source take writes again (a suspension
  // of another process went with it).
  if (Error err = source.member->Server->ResumeTenant(tenant_)) return fail(err);
  auto [ready, stateErr] = s_.moves.SetDirectoryState(tenant_, record.source, TenantState::Ready);
  if (stateErr) return fail(stateErr);
  // What this process read of the directory during the move is replaced.
  (void)fleet::followState(*source.member, tenant_, TenantState::Ready);
  if (Error err = target.dropTenant(tenant_)) return fail(err);
  if (Error err = s_.moves.Remove(tenant_)) return fail(err);
  return Error();
}

Error Mover::recover(const fleet::MoveRecord& record) {
  auto [row, err] = s_.directory.Find(tenant_);
  if (err) return fail(err);
  if (row && row->Server == record.target) {
    Side source;
    if (Error e = resolve(source, record.source)) return e;
    report_.FinishedEarlierMove = true;
    evictHandle(source, record.target);
    return finish(record, source);
  }
  report_.RolledBackEarlierMove = true;
  return rollBack(record, /*thaw=*/true);
}

Result<bool> Mover::targetHoldsRows(Side& target) {
  if (Error err = target.openRows(tenant_)) return {false, fail(err)};
  const auto* kind = detail::findServerKind(target.member->Server->Driver());
  // One transaction a table: on PostgreSQL a table that is missing (a
  // schema not made yet in a shared database) ends the one it is asked in.
  for (const auto& table : model_.tables) {
    auto [tx, err] = detail::beginSnapshot(target.rows);
    if (err) {
      target.closeRows();
      if (kind && kind->databaseMissing(err)) return {false, Error()};
      return {false, fail(err)};
    }
    auto [n, countErr] = detail::countRows(tx, target.access(), table);
    (void)tx.Rollback();  // read only
    if (countErr && countErr.Category() == ErrorCategory::UndefinedTable) continue;
    if (countErr) return {false, fail(countErr)};
    if (n > 0) return {true, Error()};
  }
  return {false, Error()};
}

Result<std::vector<TableDigest>> Mover::copy(Side& from, Side& to, const std::vector<bool>& which,
                                             const std::string& step) {
  auto [snapshot, err] = detail::beginSnapshot(from.rows);
  if (err) return {{}, fail(err)};
  const detail::TableAccess fromAccess = from.access(), toAccess = to.access();
  std::vector<TableDigest> out(model_.tables.size());
  if (totalRows_ == 0) {
    for (const auto& table : model_.tables) {
      auto [n, countErr] = detail::countRows(snapshot, fromAccess, table);
      if (countErr) return {{}, fail(countErr)};
      totalRows_ += n;
    }
  }
  {
    // Rows that refer to a table's rows go before them, and come back
    // after.
    auto [clear, clearErr] = detail::beginLoad(to.rows, *to.server);
    if (clearErr) return {{}, fail(clearErr)};
    for (std::size_t i = model_.tables.size(); i-- > 0;) {
      if (!which[i]) continue;
      if (Error e = detail::clearTable(clear.tx, toAccess, model_.tables[i])) return {{}, fail(e)};
    }
    if (Error e = clear.tx.Commit()) return {{}, fail(e)};
  }
  // Nobody uses the target before the flip: its tables are loaded by
  // several sessions at once, not in one transaction.
  detail::ParallelLoad load(to.rows, toAccess, kLoadSessions);
  std::size_t done = 0;
  for (std::size_t i = 0; i < model_.tables.size(); ++i) {
    if (!which[i]) continue;
    const auto& table = model_.tables[i];
    if (Error e = load.Begin(table)) return {{}, fail(e)};
    auto [digest, readErr] =
        detail::readTable(snapshot, fromAccess, table, [&](std::string_view row) {
          if (++done % kProgressEvery == 0) report(step, table.name, done);
          return load.Add(row);
        });
    if (readErr) return {{}, fail(readErr)};
    if (Error e = load.End()) return {{}, fail(e)};
    out[i] = std::move(digest);
    report(step, table.name, done);
  }
  (void)snapshot.Rollback();  // read only
  return {std::move(out), Error()};
}

Result<std::vector<TableDigest>> Mover::digests(Side& side, const std::vector<bool>& which) {
  // Only databases nobody writes are digested (the target before the flip,
  // the source while its writes are stopped): the tables may be read by
  // several sessions at once, each in a snapshot of its own.
  const detail::TableAccess access = side.access();
  std::vector<TableDigest> out(model_.tables.size());
  std::vector<Error> errors(kDigestSessions);
  std::atomic<std::size_t> next{0};
  auto work = [&](std::size_t session) {
    auto [snapshot, err] = detail::beginSnapshot(side.rows);
    if (err) {
      errors[session] = fail(err);
      return;
    }
    for (std::size_t i; (i = next.fetch_add(1)) < model_.tables.size();) {
      if (!which[i]) continue;
      auto [digest, readErr] = detail::readTable(snapshot, access, model_.tables[i], {});
      if (readErr) {
        errors[session] = fail(readErr);
        next = model_.tables.size();
        break;
      }
      out[i] = std::move(digest);
    }
    (void)snapshot.Rollback();  // read only
  };
  std::vector<std::thread> sessions;
  for (std::size_t n = 1; n < kDigestSessions; ++n) sessions.emplace_back(work, n);
  work(0);
  for (auto& t : sessions) t.join();
  for (const auto& err : errors) {
    if (err) return {{}, err};
  }
  return {std::move(out), Error()};
}

std::size_t Mover::firstDifference(const std::vector<TableDigest>& a,
                                   const std::vector<TableDigest>& b,
                                   const std::vector<bool>& which) const {
  for (std::size_t i = 0; i < model_.tables.size(); ++i) {
    if (which[i] && !(a[i] == b[i])) return i;
  }
  return std::string::npos;
}

std::vector<bool> Mover::withReferringTables(std::vector<bool> changed) const {
  // Owners come first in the model's order: one pass reaches every table
  // that refers to a changed one through any chain.
  for (std::size_t i = 0; i < model_.tables.size(); ++i) {
    for (const auto& owner : model_.tables[i].refersTo) {
      for (std::size_t j = 0; j < i; ++j) {
        if (changed[j] && model_.tables[j].name == owner) changed[i] = true;
      }
    }
  }
  return changed;
}

Result<MoveReport> Mover::run(const std::string& targetName) {
  const auto start = Clock::now();
  report_.Tenant = tenant_;
  auto [model, modelErr] = detail::registeredTransferModel();
  if (modelErr) return {{}, fail(modelErr)};
  model_ = std::move(model);
  if (!s_.member(targetName))
    return {{}, fail("server \"" + targetName + "\" is not in this fleet")};

  auto [earlier, findErr] = s_.moves.Find(tenant_);
  if (findErr) return {{}, fail(findErr)};
  if (earlier) {
    if (Error err = recover(*earlier)) return {report_, err};
  }
  auto [row, rowErr] = s_.directory.Find(tenant_);
  if (rowErr) return {report_, fail(rowErr)};
  if (!row) return {report_, fail("not in the fleet directory")};
  report_.From = row->Server;
  report_.To = targetName;
  if (row->Server == targetName) {
    if (report_.FinishedEarlierMove) return {report_, Error()};
    return {report_, fail("it is on server \"" + targetName + "\" already")};
  }
  if (row->State != TenantState::Ready) {
    return {report_, fail("it is " + std::string(TenantStateName(row->State)) +
                          "; only a ready tenant is moved")};
  }
  Side source, target;
  if (Error err = resolve(source, row->Server)) return {report_, err};
  if (Error err = resolve(target, targetName)) return {report_, err};

  // A database of the tenant's name with rows in it on the target is none
  // of this move's making: it is left alone, and the move does not start.
  auto [stray, strayErr] = targetHoldsRows(target);
  if (strayErr) return {report_, strayErr};
  if (stray) {
    return {report_, fail("server \"" + targetName + "\" holds a database \"" + tenant_ +
                          "\" with rows already; drop it first")};
  }
  const fleet::MoveRecord record{tenant_, row->Server, targetName, kCopying, options_.KeepSource};
  auto [recorded, recordErr] = s_.moves.Insert(record);
  if (recordErr) return {report_, fail(recordErr)};
  if (!recorded) return {report_, fail("another process is moving it")};
  report(kCopying);

  // Anything that fails before the flip leaves the tenant where it was.
  auto abandon = [&](const Error& err, bool thaw) -> Result<MoveReport> {
    source.closeRows();
    target.closeRows();
    if (Error undo = rollBack(record, thaw)) {
      return {report_, err.WithMessage(err.Message() + " (rolling back: " + undo.Message() +
                                       "; the next move of the tenant finishes the rollback)")};
    }
    return {report_, err};
  };

  auto [made, makeErr] = target.member->Server->GetTenant(tenant_);
  if (makeErr) return abandon(fail(makeErr), false);
  (void)made->Close();  // rows go in through a pool of the move's own
  if (Error err = source.openRows(tenant_)) return abandon(fail(err), false);
  if (Error err = target.openRows(tenant_)) return abandon(fail(err), false);

  const std::vector<bool> all(model_.tables.size(), true);
  auto [copied, copyErr] = copy(source, target, all, kCopying);
  if (copyErr) return abandon(copyErr, false);
  auto [onTarget, targetErr] = digests(target, all);
  if (targetErr) return abandon(targetErr, false);
  if (std::size_t i = firstDifference(copied, onTarget, all); i != std::string::npos) {
    return abandon(
        fail("table \"" + model_.tables[i].name + "\": the copy on server \"" + targetName +
             "\" differs from the source (" + std::to_string(onTarget[i].Rows) + " rows against " +
             std::to_string(copied[i].Rows) +
             ", or a value the target's column does not hold exactly)"),
        false);
  }
  if (Error err = begin(kCopied)) return abandon(err, false);

  // Writes stop. From here the stop is bounded: past MaxFreeze the move
  // gives up and the writes go on at the source.
  if (Error err = begin(kFrozen)) return abandon(err, false);
  auto [marked, markErr] = s_.moves.SetDirectoryState(tenant_, row->Server, TenantState::Moving);
  if (markErr) return abandon(fail(markErr), true);
  const auto frozenAt = Clock::now();
  movingSince_ = frozenAt;
  detail::WriteFreeze freeze = source.freezeOf(tenant_, model_, options_.MaxFreeze);
  auto thawAndAbandon = [&](const Error& err) {
    freeze.limit = kThawLimit;
    (void)source.server->thawWrites(freeze);  // rollBack ends a stop that outlives this
    return abandon(err, true);
  };
  // This process's handles refuse writes at once (TenantUnavailable) and
  // those under way drain; the server's stop then holds every other
  // session.
  if (Error err = source.member->Server->SuspendTenant(
          tenant_, {.Level = TenantSuspension::Writes, .Drain = options_.MaxFreeze})) {
    return thawAndAbandon(fail(err));
  }
  if (Error err = source.server->freezeWrites(freeze)) return thawAndAbandon(fail(err));
  auto overLimit = [&] {
    return fail("its writes could not be verified and switched within " +
                std::to_string(options_.MaxFreeze.count()) + " ms (MaxFreeze); the move gave up");
  };

  auto [now, nowErr] = digests(source, all);
  if (nowErr) return thawAndAbandon(nowErr);
  std::vector<bool> changed(model_.tables.size(), false);
  for (std::size_t i = 0; i < changed.size(); ++i) changed[i] = !(now[i] == copied[i]);
  changed = withReferringTables(std::move(changed));
  if (since(frozenAt) > options_.MaxFreeze) return thawAndAbandon(overLimit());
  if (std::any_of(changed.begin(), changed.end(), [](bool c) { return c; })) {
    auto [again, againErr] = copy(source, target, changed, kFrozen);
    if (againErr) return thawAndAbandon(againErr);
    auto [check, checkErr] = digests(target, changed);
    if (checkErr) return thawAndAbandon(checkErr);
    if (std::size_t i = firstDifference(again, check, changed); i != std::string::npos) {
      return thawAndAbandon(
          fail("table \"" + model_.tables[i].name + "\": the copy differs from the source"));
    }
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (!changed[i]) continue;
      now[i] = again[i];
      ++report_.TablesCopiedAgain;
    }
    if (since(frozenAt) > options_.MaxFreeze) return thawAndAbandon(overLimit());
  }
  if (Error err = begin(kVerified)) return thawAndAbandon(err);

  auto [flipped, flipErr] = s_.moves.Flip(tenant_, row->Server, targetName);
  if (flipErr) {
    // The statement may have taken effect: the directory says.
    auto [after, afterErr] = s_.directory.Find(tenant_);
    if (afterErr || !after || after->Server != targetName) return thawAndAbandon(fail(flipErr));
  } else if (!flipped) {
    return thawAndAbandon(fail("its directory row changed during the move"));
  }
  report_.Freeze = since(frozenAt);
  report_.Verified = true;
  for (std::size_t i = 0; i < now.size(); ++i) {
    report_.Rows += now[i].Rows;
    report_.Tables.push_back(now[i]);
  }

  // This process's handles go first, then the writers still on the
  // source end with their sessions. A stop that outlives its session
  // (PostgreSQL's read-only default) stays on the source; one that goes
  // with it ends only once the source is dropped or every process knows.
  (void)s_.moves.SetStep(tenant_, kFlipped);  // the directory is the record now
  evictHandle(source, targetName);
  report(kFlipped);
  freeze.limit = kThawLimit;
  target.closeRows();
  Error finishErr;
  if (source.server->stopOutlivesSession) {
    (void)source.server->endSessions(freeze);  // best effort: the source is dropped or kept stopped
    source.closeRows();
    finishErr = finish(record, source);
  } else {
    finishErr = finish(record, source, &freeze);
  }
  report_.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {report_, finishErr};
}

}  // namespace

Result<MoveReport> Fleet::MoveTenant(const std::string& name, const std::string& server,
                                     const MoveOptions& options) {
  if (!s_) return {{}, Error("fleet: closed")};
  {
    std::lock_guard lock(s_->movesMu);
    if (!s_->movesOpen) {
      auto [log, err] = fleet::MoveLog::Open(*s_->options.Control, s_->options.ControlDb);
      if (err) return {{}, err};
      s_->moves = std::move(log);
      s_->movesOpen = true;
    }
    if (!s_->moving.insert(name).second) {
      return {{}, Error("move: tenant \"" + name + "\": this process is moving it already")};
    }
  }
  auto result = Mover(*s_, name, options).run(server);
  std::lock_guard lock(s_->movesMu);
  s_->moving.erase(name);
  return result;
}

Result<TransferSummary> Fleet::ExportTenant(const std::string& name, const std::string& path,
                                            const TransferOptions& options) {
  auto [server, err] = ServerOf(name);
  if (err) return {{}, err};
  const FleetMember* m = s_->member(server);
  if (!m)
    return {{},
            Error("tenant \"" + name + "\" is on server \"" + server +
                  "\", which is not in this fleet")};
  return m->Server->ExportTenant(name, path, options);
}

Result<TransferSummary> Fleet::ImportTenant(const std::string& name, const std::string& path,
                                            const TransferOptions& options) {
  auto [tenant, err] = GetTenant(name);
  if (err) return {{}, err};
  auto [server, serverErr] = ServerOf(name);
  if (serverErr) return {{}, serverErr};
  const FleetMember* m = s_->member(server);
  if (!m)
    return {{},
            Error("tenant \"" + name + "\" is on server \"" + server +
                  "\", which is not in this fleet")};
  return m->Server->ImportTenant(name, path, options);
}

}  // namespace zelk
