// Test helper shared by every layer's tests: the settings of the throwaway
// servers that scripts/dbservers.sh starts, and uniquely named scratch
// databases.
//
//   auto cfg = zelk::testenv::PostgresCfg();
//   if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
//   zelk::testenv::ScratchDb db(*cfg);          // CREATE DATABASE zt_<unique>
//   auto [pool, err] = zelk::sql::DB::Open("postgres", cfg->dns(db.Name()));
//   ...                                          // dropped when db goes away
//
// Settings come from ZELK_PG_HOST/PORT/USER/PASSWORD and
// ZELK_MYSQL_HOST/PORT/USER/PASSWORD; SQL Server from ZELK_MSSQL_URL only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "zelk/cfg.h"
#include "zelk/sql/sql.h"

namespace zelk::testenv {

inline constexpr const char* kNoServer =
    "database server not configured: run the tests through scripts/test.sh, or eval "
    "\"$(scripts/dbservers.sh start)\" first";

inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// ZELK_REQUIRE_SERVERS=1 (set by scripts/test.sh, which starts the servers):
// a database test that skips for want of a PostgreSQL or MariaDB server fails
// instead, so that a suite whose servers are missing cannot pass as green.
// Tests that skip for want of SQL Server (ZELK_MSSQL_URL) stay skipped.
inline bool ServersRequired() { return Env("ZELK_REQUIRE_SERVERS") == "1"; }

namespace detail {

// Turns a skip whose message is kNoServer into a failure of that test.
class NoServerSkipFails : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.skipped() && std::string_view(r.message()).find(kNoServer) != std::string_view::npos) {
      skippedForServer_ = true;
    }
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!skippedForServer_) return;
    skippedForServer_ = false;
    ADD_FAILURE() << "ZELK_REQUIRE_SERVERS=1: this test needs the PostgreSQL and MariaDB test "
                     "servers, and they are not configured";
  }

 private:
  bool skippedForServer_ = false;
};

inline const bool noServerSkipFailsInstalled = [] {
  if (ServersRequired()) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new NoServerSkipFails);
  }
  return true;
}();

}  // namespace detail

inline std::optional<Cfg> CfgFromEnv(const char* driver, const char* prefix) {
  std::string p = prefix;
  auto host = Env((p + "_HOST").c_str());
  auto port = Env((p + "_PORT").c_str());
  auto user = Env((p + "_USER").c_str());
  auto pass = Env((p + "_PASSWORD").c_str());
  if (!host || !port || !user || !pass) return std::nullopt;
  Cfg c;
  c.Driver = driver;
  c.Host = *host;
  c.Port = std::atoll(port->c_str());
  c.User = *user;
  c.Password = *pass;
  c.SSL = false;
  return c;
}

// The PostgreSQL / MariaDB test server, or nullopt when not configured.
inline std::optional<Cfg> PostgresCfg() { return CfgFromEnv("postgres", "ZELK_PG"); }
inline std::optional<Cfg> MysqlCfg() { return CfgFromEnv("mysql", "ZELK_MYSQL"); }
// Settings for `driver` ("postgres" or "mysql").
inline std::optional<Cfg> ServerCfg(const std::string& driver) {
  if (driver == "postgres") return PostgresCfg();
  if (driver == "mysql") return MysqlCfg();
  return std::nullopt;
}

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
      server_.Exec("DROP DATABASE IF EXISTS " + Quoted() + " WITH (FORCE)");
    } else {
      server_.Exec("DROP DATABASE IF EXISTS " + Quoted());
    }
    server_.Close();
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
