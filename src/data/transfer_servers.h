// What copying rows in and out of a tenant database needs of each kind of
// server, in one table: how it orders keys in byte order, how it streams a
// large result, how a loading session is set up, and how a generated key's
// counter is moved past the keys that were loaded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/cfg.h"
#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"

namespace zelk::detail {

// A stop of the writes to one tenant database, made on the server so that
// it holds for every process: reads go on, a write fails (PostgreSQL) or
// waits (MySQL) until the stop ends.
struct WriteFreeze {
  sql::DB* server = nullptr;  // a pool on the server's maintenance database
  sql::DB* tenant = nullptr;  // a pool on the tenant database
  std::string db;
  std::string quotedDb;
  std::vector<std::string> quotedTables;
  // How long taking the stop may wait for writes under way.
  std::chrono::milliseconds limit{5000};
  // Tenants as schemas: the tenant's schema (`db` is the shared database).
  std::string schema;
  // MySQL, and tenants as schemas: the session that holds the tables'
  // locks, its id, and (schemas) the transaction they are held in.
  sql::Conn holder;
  long long holderId = 0;
  sql::Tx holderTx;
};

struct TransferServer {
  std::string_view driver;
  // "$1".."$n" (true) or "?" placeholders.
  bool numberedPlaceholders;
  // The ORDER BY term of key column `quoted` of kind `kind`: text in the
  // byte order of its UTF-8 form, every other kind in its natural order, so
  // that both servers list a table's rows in the same order whatever their
  // collations.
  std::string (*orderTerm)(const std::string& quoted, Kind kind);
  // PostgreSQL's client holds a whole result in memory: a table is read
  // through a cursor of the server, a batch at a time. Elsewhere the result
  // is streamed, and read through a prepared statement (MySQL's text results
  // round FLOAT values; its binary ones are exact).
  bool serverCursor;
  // Statements that a loading session runs before its transaction begins.
  std::vector<std::string_view> loadSession;
  // The statement that makes the counter behind generated column `column`
  // of table `quotedTable` (quoted for the server) give `next` as its next
  // value; null where loading a key moves the counter by itself.
  std::string (*counterSql)(const std::string& column, const std::string& quotedTable,
                            long long next);

  // Whether a stop of writes outlives the session that made it (then a
  // crash leaves it in place until thawWrites ends it).
  bool stopOutlivesSession;
  // Stops the writes to `f.db` once every write under way has ended, and
  // ends the stop again; a stop that a crash leaves is ended by thawWrites
  // (PostgreSQL) or went with its session (MySQL).
  Error (*freezeWrites)(WriteFreeze& f);
  Error (*thawWrites)(WriteFreeze& f);
  // Ends every session on `f.db` but the stop's own, and waits (up to
  // `f.limit`) until they are gone.
  Error (*endSessions)(WriteFreeze& f);
  // Drops database `quotedDb`, if it exists, whatever sessions it has.
  std::string (*dropDatabaseSql)(const std::string& quotedDb);
  // Where the stop goes with its session: whether a statement dropping
  // `f.db` waits for the stop's locks now. The server lets such a drop go
  // before the writes that wait there too, so that once the stop ends none
  // of them reaches the database. Null elsewhere.
  Result<bool> (*dropWaitsForStop)(WriteFreeze& f);
};

// The entry of `driver` with tenants placed as `placement`, or null where
// copying rows is not supported.
const TransferServer* findTransferServer(std::string_view driver,
                                         Placement placement = Placement::Database);

}  // namespace zelk::detail
