// Four private servers for the fleet tests (two PostgreSQL, two MariaDB),
// each with the name the fleet knows it by, and what a test asks of them.
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "support/private_server.h"
#include "zelk/cfg.h"
#include "zelk/sql/sql.h"
#include "zelk/types.h"

namespace fleettest {

class TestServer : public zelk::testenv::PrivateServer {
 public:
  TestServer(std::string name, std::string driver)
      : PrivateServer(std::move(driver)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Whether tenant database `db` stores model fingerprint `fingerprint`.
  bool StoresFingerprint(const std::string& db, const std::string& fingerprint) const {
    auto [pool, err] = zelk::sql::DB::Open(Driver(), Cfg().dns(db));
    if (err) return false;
    std::string table(zelk::kModelFingerprintTable);
    std::string sql = Driver() == "postgres"
                          ? "SELECT COUNT(*) FROM \"" + table + "\" WHERE \"Fingerprint\" = $1"
                          : "SELECT COUNT(*) FROM `" + table + "` WHERE `Fingerprint` = ?";
    long long n = 0;
    bool found = !pool.QueryRow(sql, {fingerprint}).Scan(&n) && n == 1;
    (void)pool.Close();  // done with it
    return found;
  }

  // Whether database `db` exists on this server (asked of its catalogue).
  bool HasDatabase(const std::string& db) const {
    auto [pool, err] = zelk::sql::DB::Open(Driver(), Cfg().dns(""));
    if (err) return false;
    std::string sql =
        Driver() == "postgres"
            ? "SELECT COUNT(*) FROM pg_database WHERE datname = $1"
            : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
    long long n = 0;
    bool found = !pool.QueryRow(sql, {db}).Scan(&n) && n == 1;
    (void)pool.Close();  // done with it
    return found;
  }

 private:
  std::string name_;
};

// pg1, pg2 (PostgreSQL) and my1, my2 (MariaDB), started side by side.
struct FourServers {
  std::vector<std::unique_ptr<TestServer>> servers;

  FourServers() {
    std::vector<std::future<std::unique_ptr<TestServer>>> starts;
    for (auto [name, driver] :
         {std::pair{"pg1", "postgres"}, {"pg2", "postgres"}, {"my1", "mysql"}, {"my2", "mysql"}}) {
      starts.push_back(std::async(std::launch::async, [name, driver] {
        return std::make_unique<TestServer>(name, driver);
      }));
    }
    for (auto& started : starts) servers.push_back(started.get());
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
