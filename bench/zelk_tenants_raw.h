// zelk-tenants' reference and side channel: a bare client (libpq or
// Connector/C, nothing of zelk) connecting to a database and running text
// statements, as an application without zelk would use it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelk/cfg.h"

namespace tenants_bench {

// One connection of the bare client. Threads: one thread at a time.
class BareConnection {
 public:
  BareConnection();
  ~BareConnection();
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // Connects to database `dbName` (empty: the server as a whole, which is
  // database "postgres" on PostgreSQL) with the settings of `cfg`. Returns
  // an empty text on success, the client's message otherwise.
  std::string Connect(const zelk::Cfg& cfg, const std::string& dbName);
  // Runs `query`, a text statement that returns at least one row, and reads
  // its first row into `row` (every column as text, NULL as empty).
  std::string FirstRow(const std::string& query, std::vector<std::string>& row);
  // Runs `statement`, which returns no rows.
  std::string Exec(const std::string& statement);
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Connects to database `dbName`, runs `query` (one row), reads the row and
// disconnects: what a reopen costs an application without zelk.
std::string bareConnectQuery(const zelk::Cfg& cfg, const std::string& dbName,
                             const std::string& query);

}  // namespace tenants_bench
