// Four throwaway servers for the fleet tests (two PostgreSQL, two MariaDB),
// started by tests/reliability/private_server.sh on free loopback ports, and
// shut down or brought back on demand with their data kept.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reliability/private_server.h"
#include "zelk/cfg.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace fleettest {

class TestServer {
 public:
  TestServer(std::string name, std::string driver)
      : name_(std::move(name)), driver_(std::move(driver)) {
    auto here = sourceDir();
    startScript_ = (here.parent_path() / "reliability" / "private_server.sh").string();
    downScript_ = (here / "server_down.sh").string();
    dir_ = "/tmp/zelk-fleet-" + name_ + "." + std::to_string(getpid());
    password_ = "pw" + std::to_string(std::random_device{}());
  }
  ~TestServer() {
    run(startScript_, "stop " + dir_);
    // The log stays only when the server did not start, to say why.
    if (started_) std::filesystem::remove(LogPath());
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Tried again on another port when the start fails: the free port may
  // have been taken before the server bound it.
  bool Start() {
    const char* how = driver_ == "mysql" ? "start-mysql " : "start ";
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      if (attempt > 0) run(startScript_, "stop " + dir_);
      port_ = reltest::FreePort();
      started_ = port_ > 0 &&
                 run(startScript_, how + dir_ + " " + std::to_string(port_) + " " + password_);
    }
    return started_;
  }
  // Shuts the server down; its data stays for Up.
  bool Down() { return run(downScript_, dir_); }
  bool Up() { return run(startScript_, "restart " + dir_); }

  const std::string& Name() const { return name_; }
  bool Started() const { return started_; }
  zelk::Cfg Cfg() const {
    return {.Driver = driver_,
            .Host = "127.0.0.1",
            .Port = port_,
            .User = "zelk",
            .Password = password_};
  }
  std::string LogPath() const { return dir_ + ".log"; }

  // Whether tenant database `db` stores model fingerprint `fingerprint`.
  bool StoresFingerprint(const std::string& db, const std::string& fingerprint) const {
    auto [pool, err] = zelk::sql::DB::Open(driver_, Cfg().dns(db));
    if (err) return false;
    std::string table(zelk::kModelFingerprintTable);
    std::string sql = driver_ == "postgres"
                          ? "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"Fingerprint\" = $1"
                          : "SELECT COUNT(*) FROM `" + table + "` WHERE `Fingerprint` = ?";
    long long n = 0;
    bool found = !pool.QueryRow(sql, {fingerprint}).Scan(&n) && n == 1;
    pool.Close();
    return found;
  }

  // Whether database `db` exists on this server (asked of its catalogue).
  bool HasDatabase(const std::string& db) const {
    auto [pool, err] = zelk::sql::DB::Open(driver_, Cfg().dns(""));
    if (err) return false;
    std::string sql =
        driver_ == "postgres"
            ? "SELECT COUNT(*) FROM pg_database WHERE datname = $1"
            : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
    long long n = 0;
    bool found = !pool.QueryRow(sql, {db}).Scan(&n) && n == 1;
    pool.Close();
    return found;
  }

 private:
  static std::filesystem::path sourceDir() {
    return std::filesystem::path(ZELK_TESTS_SOURCE_DIR) / "fleet";
  }
  bool run(const std::string& script, const std::string& args) {
    std::string command = "bash " + script + " " + args + " >>" + dir_ + ".log 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string name_, driver_, startScript_, downScript_, dir_, password_;
  int port_ = 0;
  bool started_ = false;
};

// pg1, pg2 (PostgreSQL) and my1, my2 (MariaDB), started side by side.
struct FourServers {
  std::vector<std::unique_ptr<TestServer>> servers;

  FourServers() {
    for (auto [name, driver] :
         {std::pair{"pg1", "postgres"}, {"pg2", "postgres"}, {"my1", "mysql"}, {"my2", "mysql"}}) {
      servers.push_back(std::make_unique<TestServer>(name, driver));
    }
    std::vector<std::future<bool>> starts;
    for (auto& s : servers)
      starts.push_back(std::async(std::launch::async, [&s] { return s->Start(); }));
    for (auto& f : starts) f.get();
  }
  // The name of a server that did not start, or empty.
  std::string NotStarted() const {
    for (const auto& s : servers) {
      if (!s->Started()) return s->Name() + " (see " + s->LogPath() + ")";
    }
    return {};
  }
  TestServer& operator[](const std::string& name) {
    for (auto& s : servers) {
      if (s->Name() == name) return *s;
    }
    std::abort();
  }
};

}  // namespace fleettest
