// Watching what a server handle and its tenants do: every statement, the
// connection pool and budget, migrations, and fleet operations.
//
//   struct SlowStatements : zelk::Observer {
//     void OnStatementEnd(const zelk::StatementInfo& s, const zelk::StatementResult& r) override {
//       if (r.duration > std::chrono::milliseconds(200)) log(s.tenant, s.text, r.duration);
//     }
//   };
//   server->SetObserver(std::make_shared<SlowStatements>());
//   auto [tenant, err] = server->GetTenant("acme");   // tells the same observer
//
// Where it is set. An observer set on a server handle (ZELK::SetObserver) is
// told of the statements and pools of that handle, of every tenant handle it
// gives (before or after it is set), and of the pools those open; a fleet
// (Fleet::SetObserver) sets it on its members and control server. Setting
// another one replaces it for all of them at once; nullptr stops the events.
// A replaced observer is kept alive until the last handle that shares the
// server's events goes, since a call begun on another thread may still be
// in it.
//
// Threads. Observers are called from many threads at once: from every thread
// that runs a statement or takes a connection, from a fleet's worker threads,
// and from the thread that closes a cursor. Every method must be safe to run
// concurrently with itself and the others, and should return quickly: it runs
// on the caller's path (a slow observer slows the statement it is told
// about). No zelk lock is held during a call, so an observer may call into
// zelk (ZELK::Metrics, another statement), though a statement it runs is
// itself told to the observer. OnFleetProgress alone is called under the
// fleet operation's own lock: its steps come one at a time, in order.
//
// Views. The text fields are views into zelk's own strings, valid only
// during the call: copy what is kept. A statement's text is the text the
// caller gave (portable text for a tenant statement), never its arguments.
//
// Cost. With no observer set, a statement reads the hub's pointer and finds
// it empty (a few instructions, once for the statement and once for each
// connection it takes and gives back); with one set, each event is a
// virtual call and a statement reads the clock twice (bench/bench_observer.cpp
// prints the cost of one event).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelk/error.h"

namespace zelk {

// How a statement was asked for.
enum class StatementKind {
  Query,     // Query: the rows are read by the caller
  QueryRow,  // QueryRow
  Exec,      // Exec
  Insert,    // Insert of a record (the key read back)
  Find,      // Find: every row read into records
};

// "Query", "QueryRow", "Exec", "Insert", "Find".
std::string_view StatementKindName(StatementKind kind) noexcept;

// What a statement is, told at its start and again at its end.
struct StatementInfo {
  // The tenant database; empty for a statement of a server handle.
  std::string_view tenant{};
  // The server as "driver://host:port" (never a login or password).
  std::string_view server{};
  StatementKind kind = StatementKind::Query;
  // True for text written in the portable dialect and compiled for the
  // server (a tenant's statements, Insert, Find); false for text sent as
  // written (a server handle's Exec, Query, QueryRow).
  bool compiled = false;
  // The statement as the caller wrote it (Insert: the record type's name).
  std::string_view text{};
  // Numbers the statements of a process: the same at start and end.
  std::uint64_t id = 0;
};

// How a statement ended.
struct StatementResult {
  // From the call's start to its end; for Query, to the close of its rows
  // (read to the end, closed, or destroyed), so that reading is included.
  std::chrono::nanoseconds duration{0};
  // Rows read (Query, QueryRow, Find), changed (Exec) or stored (Insert);
  // 0 when the statement failed before any was.
  long long rows = 0;
  // Success, or the error the caller got (for Query, also an error met
  // while reading its rows).
  Error error{};
  // error.Category(): None on success.
  ErrorCategory category = ErrorCategory::None;
  // error.OutcomeUnknown(): the server may or may not have carried it out.
  bool outcomeUnknown = false;
};

enum class PoolEventKind {
  // A connection was handed to a caller. `duration` is how long the caller
  // waited for it, connecting included (next to nothing for an idle one);
  // `waited` is set when the caller had to wait for room (the pool's limit
  // or the server's connection budget).
  Acquired,
  // A caller gave its connection back; `duration` is how long it held it.
  Released,
  // A caller gave up waiting for room after `duration` (its error is the
  // pool-timeout error).
  TimedOut,
  // An idle connection of `tenant` was closed to make room in the budget for
  // a connection of `other`.
  Evicted,
  // `tenant` holds its share of the server's connection budget while other
  // tenants wait: its caller waits for one of its own connections.
  CapReached,
};

// "Acquired", "Released", "TimedOut", "Evicted", "CapReached".
std::string_view PoolEventKindName(PoolEventKind kind) noexcept;

struct PoolEvent {
  PoolEventKind kind = PoolEventKind::Acquired;
  // The database of the pool (a tenant's name); empty for a server handle's
  // own pool.
  std::string_view tenant{};
  std::string_view server{};
  std::chrono::nanoseconds duration{0};
  bool waited = false;
  // Evicted: the tenant the room was made for.
  std::string_view other{};
};

enum class MigrationPhase {
  // GetTenant found the tenant database missing or not at the model and
  // starts creating and migrating it.
  Started,
  // Done: `error` says whether it succeeded, `duration` how long it took.
  Finished,
};

struct MigrationEvent {
  MigrationPhase phase = MigrationPhase::Started;
  std::string_view tenant{};
  std::string_view server{};
  std::chrono::nanoseconds duration{0};
  Error error{};
};

// One step of a fleet operation over many tenants (MigrateAll): told after
// each tenant; or one step of a move (Fleet::MoveTenant), told as it begins.
struct FleetProgressEvent {
  // "migrate", or "move" (then `outcome` is the step: "copying", ...,
  // "done", and `server` the server the tenant goes to).
  std::string_view operation{};
  std::string_view tenant{};
  // The fleet's name of the tenant's server.
  std::string_view server{};
  // "migrated", "unchanged" or "failed".
  std::string_view outcome{};
  Error error{};
  std::size_t done = 0;   // tenants finished so far, this one included
  std::size_t total = 0;  // tenants in this run
};

// The events; every method does nothing unless overridden.
class Observer {
 public:
  virtual ~Observer() = default;

  virtual void OnStatementStart(const StatementInfo&) {}
  virtual void OnStatementEnd(const StatementInfo&, const StatementResult&) {}
  virtual void OnPoolEvent(const PoolEvent&) {}
  virtual void OnMigration(const MigrationEvent&) {}
  virtual void OnFleetProgress(const FleetProgressEvent&) {}
};

}  // namespace zelk
