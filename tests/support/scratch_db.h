// Uniquely named scratch databases on the test servers:
//
//   zelk::testenv::ScratchDb db(*cfg);          // CREATE DATABASE zt_<unique>
//   auto [pool, err] = zelk::sql::DB::Open("postgres", cfg->dns(db.Name()));
//   ...                                          // dropped when db goes away
#pragma once

#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "support/test_servers.h"
#include "zelk/cfg.h"
#include "zelk/sql/sql.h"

namespace zelk::testenv {

// "zt_<pid>_<n>_<random>": unique per process and call, valid unquoted on
// every server.
inline std::string UniqueDbName(const std::string& prefix = "zt") {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(salt % 100000);
}

// A database that exists for the life of the object. With create = false only
// the name is reserved (for code under test that creates it); it is dropped at
// the end all the same.
class ScratchDb {
 public:
  explicit ScratchDb(const Cfg& cfg, bool create = true, const std::string& prefix = "zt")
      : cfg_(cfg), name_(UniqueDbName(prefix)) {
    auto [db, err] = sql::DB::Open(cfg_.Driver, cfg_.dns(""));
    if (err) {
      err_ = err;
      return;
    }
    server_ = db;
    if (create) err_ = server_.Exec("CREATE DATABASE " + Quoted()).err;
  }
  ~ScratchDb() {
    if (!server_.valid()) return;
    if (cfg_.Driver == "postgres") {
      (void)server_.Exec("DROP DATABASE IF EXISTS " + Quoted() + " WITH (FORCE)");  // tear-down
    } else {
      (void)server_.Exec("DROP DATABASE IF EXISTS " + Quoted());  // tear-down
    }
    (void)server_.Close();  // done with it
  }
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  const std::string& Name() const { return name_; }
  // The error of creating it (empty on success).
  const Error& Err() const { return err_; }
  // The database-level connection string.
  std::string Dsn() const { return cfg_.dns(name_); }
  // A pool on the scratch database (the caller closes it).
  sql::DB Open() const { return sql::DB::Open(cfg_.Driver, Dsn()).value; }
  // A pool on the server as a whole, kept by this object.
  sql::DB& Server() { return server_; }

 private:
  std::string Quoted() const {
    return cfg_.Driver == "mysql" ? "`" + name_ + "`" : "\"" + name_ + "\"";
  }
  Cfg cfg_;
  std::string name_;
  sql::DB server_;
  Error err_;
};

}  // namespace zelk::testenv
