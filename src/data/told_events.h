// Telling a handle's observer of a statement or a migration while it runs:
// the start when the statement begins, the end (with its duration, rows and
// error) when it is done. Made only when someone listens (see
// core/observer_hub.h); a statement nobody listens to never gets here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/observer_hub.h"
#include "sql/pool_watch.h"
#include "zelk/sql/sql.h"

namespace zelk::detail {

class ToldStatement {
 public:
  // Tells the start of `info` (its id is set here).
  ToldStatement(Observer& listener, StatementInfo info);
  ToldStatement(const ToldStatement&) = delete;
  ToldStatement& operator=(const ToldStatement&) = delete;

  // Tells the end: `rows` rows, `err` the caller's error.
  void finish(long long rows, const Error& err);

  // A query's end comes when its rows are closed: `cursor` tells it then,
  // with the rows it stepped over. `hub` keeps the listener alive meanwhile
  // (the handle may be gone by then); the texts are copied.
  void finishAtClose(sql::Cursor& cursor, std::shared_ptr<ObserverHub> hub);

 private:
  Observer& listener_;
  StatementInfo info_;
  std::chrono::steady_clock::time_point start_;
};

// A tenant's creation and migration, told as Started when made and
// Finished by finish(); does nothing with no listener.
class ToldMigration {
 public:
  ToldMigration(Observer* listener, std::string_view tenant, std::string_view server);
  void finish(const Error& err);

 private:
  Observer* listener_;
  std::string_view tenant_, server_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zelk::detail
