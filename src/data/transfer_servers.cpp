#include "data/transfer_servers.h"

#include <algorithm>
#include <thread>

namespace zelk::detail {

namespace {

// A text literal of PostgreSQL (standard_conforming_strings is on in every
// session: only the quote is doubled).
std::string pgLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string pgOrderTerm(const std::string& quoted, Kind kind) {
  // citext compares without regard to case; the "C" collation compares the
  // bytes.
  return kind == Kind::String ? quoted + "::text COLLATE \"C\"" : quoted;
}

std::string pgCounterSql(const std::string& column, const std::string& quotedTable,
                         long long next) {
  // pg_get_serial_sequence reads its first argument as a name that may be
  // quoted, its second as a column's name exactly as it is spelt.
  return "SELECT setval(pg_get_serial_sequence(" + pgLiteral(quotedTable) + ", " +
         pgLiteral(column) + "), " + std::to_string(next) + ", false)";
}

std::string myOrderTerm(const std::string& quoted, Kind kind) {
  // UUIDs are stored as their canonical text, whose byte order is that of
  // their 16 bytes.
  return kind == Kind::String || kind == Kind::Uuid ? "CAST(" + quoted + " AS BINARY)" : quoted;
}

// Every client session of the database ends (PostgreSQL runs what it was
// running to the next point where it can stop), then the call waits until
// none is left: afterwards every session there is a new one. Autovacuum's
// workers write no rows and come back as soon as they are ended: they are
// left alone.
Error pgEndSessions(WriteFreeze& f) {
  if (Error err = f.server
                      ->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                             "datname = $1 AND pid <> pg_backend_pid() AND backend_type = "
                             "'client backend'",
                             {f.db})
                      .err) {
    return err;
  }
  const auto deadline = std::chrono::steady_clock::now() + f.limit;
  for (;;) {
    long long left = 0;
    if (Error err = f.server
                        ->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                   "pid <> pg_backend_pid() AND backend_type = 'client backend'",
                                   {f.db})
                        .Scan(&left)) {
      return err;
    }
    if (left == 0) return Error();
    if (std::chrono::steady_clock::now() > deadline) {
      return Error("sessions of database \"" + f.db + "\" did not end within " +
                   std::to_string(f.limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// New sessions of the database are read-only by default, and the sessions
// it has end: every write afterwards fails with read_only_sql_transaction.
Error pgFreezeWrites(WriteFreeze& f) {
  if (Error err =
          f.server->Exec("ALTER DATABASE " + f.quotedDb + " SET default_transaction_read_only = on")
              .err) {
    return err;
  }
  return pgEndSessions(f);
}

Error pgThawWrites(WriteFreeze& f) {
  if (Error err =
          f.server->Exec("ALTER DATABASE " + f.quotedDb + " RESET default_transaction_read_only")
              .err) {
    return err;
  }
  // Sessions opened meanwhile keep the read-only default of their start.
  return pgEndSessions(f);
}

std::string pgDropDatabaseSql(const std::string& quotedDb) {
  return "DROP DATABASE IF EXISTS " + quotedDb + " WITH (FORCE)";
}

// One session holds a read lock on every table: other sessions read on,
// and their writes wait for the lock. Taking it waits for the transactions
// that wrote to the tables, no longer than `f.limit`.
Error myFreezeWrites(WriteFreeze& f) {
  auto [conn, err] = f.tenant->AcquireConn();
  if (err) return err;
  f.holder = std::move(conn);
  const long long seconds = std::max<long long>(1, (f.limit.count() + 999) / 1000);
  if (Error e = f.holder.QueryRow("SELECT CONNECTION_ID()").Scan(&f.holderId)) return e;
  if (Error e = f.holder.Exec("SET SESSION lock_wait_timeout = " + std::to_string(seconds)).err)
    return e;
  std::string lock = "LOCK TABLES ";
  for (std::size_t i = 0; i < f.quotedTables.size(); ++i) {
    if (i) lock += ", ";
    lock += f.quotedTables[i] + " READ";
  }
  return f.holder.Exec(lock).err;
}

Error myThawWrites(WriteFreeze& f) {
  Error err = f.holder.Exec("UNLOCK TABLES").err;
  (void)f.holder.Close();  // a session of its own; UNLOCK's error is the one to report
  return err;
}

// Writers waiting for the read lock are ended with their sessions, before
// the lock goes: none of them writes to the database afterwards.
Error myEndSessions(WriteFreeze& f) {
  auto [rows, err] = f.server->Query(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> ? AND ID <> "
      "CONNECTION_ID()",
      {f.db, f.holderId});
  if (err) return err;
  std::vector<long long> ids;
  while (rows.Next()) {
    long long id = 0;
    if (Error e = rows.Scan(&id)) return e;
    ids.push_back(id);
  }
  if (Error e = rows.Err()) return e;
  for (long long id : ids) {
    Error e = f.server->Exec("KILL CONNECTION " + std::to_string(id)).err;
    // 1094: the session ended on its own meanwhile.
    if (e && e.Number() != 1094) return e;
  }
  return Error();
}

std::string myDropDatabaseSql(const std::string& quotedDb) {
  return "DROP DATABASE IF EXISTS " + quotedDb;
}

Result<bool> myDropWaitsForStop(WriteFreeze& f) {
  long long waiting = 0;
  Error err = f.server
                  ->QueryRow(
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                      "COMMAND = 'Query' AND STATE LIKE 'Waiting for%lock%' AND INFO LIKE "
                      "'DROP DATABASE%' AND LOCATE(?, INFO) > 0",
                      {f.quotedDb})
                  .Scan(&waiting);
  return {waiting > 0, err};
}

// Tenants as schemas share their database: the stop is one session that
// holds an EXCLUSIVE lock on each of the tenant's tables (reads go on,
// writes wait), taken within `f.limit`, and goes with that session.
Error pgSchemaFreezeWrites(WriteFreeze& f) {
  auto [conn, err] = f.tenant->AcquireConn();
  if (err) return err;
  f.holder = std::move(conn);
  if (Error e = f.holder.QueryRow("SELECT pg_backend_pid()").Scan(&f.holderId)) return e;
  auto [tx, beginErr] = f.holder.Begin();
  if (beginErr) return beginErr;
  f.holderTx = std::move(tx);
  const long long ms = std::max<long long>(1, f.limit.count());
  if (Error e = f.holderTx.Exec("SET LOCAL lock_timeout = " + std::to_string(ms)).err) return e;
  std::string lock = "LOCK TABLE ";
  for (std::size_t i = 0; i < f.quotedTables.size(); ++i) {
    if (i) lock += ", ";
    lock += f.quotedTables[i];
  }
  return f.holderTx.Exec(lock + " IN EXCLUSIVE MODE").err;
}

Error pgSchemaThawWrites(WriteFreeze& f) {
  Error err = f.holderTx.Rollback();  // it wrote nothing
  (void)f.holder.Close();             // a session of its own; the rollback's error is the one
  return err;
}

// The sessions waiting for the stop's locks end (each is running one
// statement of this tenant; the shared database's other sessions are other
// tenants'), but a drop of the schema.
Error pgSchemaEndSessions(WriteFreeze& f) {
  return f.tenant
      ->Exec(
          "SELECT pg_terminate_backend(a.pid) FROM pg_stat_activity a WHERE a.pid <> "
          "pg_backend_pid() AND a.pid <> $1 AND a.query NOT LIKE 'DROP SCHEMA%' AND EXISTS "
          "(SELECT 1 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN pg_namespace n "
          "ON n.oid = c.relnamespace WHERE l.pid = a.pid AND NOT l.granted AND n.nspname = $2)",
          {f.holderId, f.schema})
      .err;
}

Result<bool> pgSchemaDropWaitsForStop(WriteFreeze& f) {
  long long waiting = 0;
  Error err = f.tenant
                  ->QueryRow(
                      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                      "current_database() AND wait_event_type = 'Lock' AND query LIKE "
                      "'DROP SCHEMA%' AND position($1 in query) > 0",
                      {f.quotedDb})
                  .Scan(&waiting);
  return {waiting > 0, err};
}

constexpr const char* kNoAutoValueOnZero =
    "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_AUTO_VALUE_ON_ZERO')";

const TransferServer kServers[] = {
    {.driver = "postgres",
     .numberedPlaceholders = true,
     .orderTerm = pgOrderTerm,
     .serverCursor = true,
     .loadSession = {},
     .counterSql = pgCounterSql,
     .stopOutlivesSession = true,
     .freezeWrites = pgFreezeWrites,
     .thawWrites = pgThawWrites,
     .endSessions = pgEndSessions,
     .dropDatabaseSql = pgDropDatabaseSql,
     .dropWaitsForStop = nullptr},
    // A key of 0 loaded into an AUTO_INCREMENT column would otherwise be
    // replaced by the next value of the counter. InnoDB moves the counter
    // past every key inserted with its value (and keeps it over a restart),
    // and ALTER TABLE would commit the load's transaction half-way: no
    // counter statement.
    {.driver = "mysql",
     .numberedPlaceholders = false,
     .orderTerm = myOrderTerm,
     .serverCursor = false,
     .loadSession = {kNoAutoValueOnZero},
     .counterSql = nullptr,
     .stopOutlivesSession = false,
     .freezeWrites = myFreezeWrites,
     .thawWrites = myThawWrites,
     .endSessions = myEndSessions,
     .dropDatabaseSql = myDropDatabaseSql,
     .dropWaitsForStop = myDropWaitsForStop},
};

// PostgreSQL with tenants as schemas of a shared database: rows as on
// PostgreSQL, the stop and the end of sessions the schema's alone.
const TransferServer kPostgresSchemas = {.driver = "postgres",
                                         .numberedPlaceholders = true,
                                         .orderTerm = pgOrderTerm,
                                         .serverCursor = true,
                                         .loadSession = {},
                                         .counterSql = pgCounterSql,
                                         .stopOutlivesSession = false,
                                         .freezeWrites = pgSchemaFreezeWrites,
                                         .thawWrites = pgSchemaThawWrites,
                                         .endSessions = pgSchemaEndSessions,
                                         .dropDatabaseSql = pgDropDatabaseSql,
                                         .dropWaitsForStop = pgSchemaDropWaitsForStop};

}  // namespace

const TransferServer* findTransferServer(std::string_view driver, Placement placement) {
  if (placement == Placement::Schema) return driver == "postgres" ? &kPostgresSchemas : nullptr;
  for (const auto& s : kServers) {
    if (s.driver == driver) return &s;
  }
  return nullptr;
}

}  // namespace zelk::detail
