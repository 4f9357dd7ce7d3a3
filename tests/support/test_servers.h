// The settings of the shared throwaway test servers that
// scripts/dbservers.sh starts, and what a test does when they are missing:
//
//   auto cfg = zelk::testenv::PostgresCfg();
//   if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
//
// Settings come from ZELK_PG_HOST/PORT/USER/PASSWORD and
// ZELK_MYSQL_HOST/PORT/USER/PASSWORD; SQL Server from ZELK_MSSQL_URL only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/cfg.h"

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
inline bool ServersRequired() {
  return Env("ZELK_REQUIRE_SERVERS") == "1";
}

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
inline std::optional<Cfg> PostgresCfg() {
  return CfgFromEnv("postgres", "ZELK_PG");
}
inline std::optional<Cfg> MysqlCfg() {
  return CfgFromEnv("mysql", "ZELK_MYSQL");
}
// Settings for `driver` ("postgres" or "mysql").
inline std::optional<Cfg> ServerCfg(const std::string& driver) {
  if (driver == "postgres") return PostgresCfg();
  if (driver == "mysql") return MysqlCfg();
  return std::nullopt;
}

// Names the instances of a test run on each server ("postgres", "mysql")
// after their server.
inline std::string DriverName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace zelk::testenv
