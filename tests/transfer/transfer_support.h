// What the transfer tests share: a server handle on each test server,
// tenants made under unique names and dropped afterwards, the ledger rows
// written into a tenant, and the rows read back in a form that compares
// across servers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/test_servers.h"
#include "transfer_model.h"
#include "zelk/dbcontext.h"
#include "zelk/find.h"

namespace transfertest {

// "12.50" and "12.5" are one number: MySQL's DECIMAL(10,2) writes two
// places, PostgreSQL's numeric the places it was given.
inline zelk::Decimal withoutTrailingZeros(zelk::Decimal d) {
  if (d.text.find('.') == std::string::npos) return d;
  while (d.text.back() == '0') d.text.pop_back();
  if (d.text.back() == '.') d.text.pop_back();
  return d;
}

inline Ledger comparable(Ledger row) {
  row.Amount = withoutTrailingZeros(row.Amount);
  if (row.MaybeAmount) row.MaybeAmount = withoutTrailingZeros(*row.MaybeAmount);
  return row;
}

// Whether the server of `cfg` holds tenant `name`: its database, or its
// schema of the shared database where tenants are schemas.
inline bool Holds(const zelk::Cfg& cfg, const std::string& name) {
  const bool schemas = cfg.Placement == zelk::Placement::Schema;
  auto [pool, err] =
      zelk::sql::DB::Open(cfg.Driver, cfg.dns(schemas ? cfg.SharedDatabaseName() : ""));
  if (err) return false;
  std::string sql = schemas
                        ? "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = $1"
                    : cfg.Driver == "postgres"
                        ? "SELECT COUNT(*) FROM pg_database WHERE datname = $1"
                        : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
  long long n = 0;
  bool found = !pool.QueryRow(sql, {name}).Scan(&n) && n == 1;
  (void)pool.Close();  // done with it
  return found;
}

// The settings of a test server by kind: "postgres", "mysql", or
// "postgres-schema", PostgreSQL with tenants as schemas of the shared
// database `sharedDb`.
inline std::optional<zelk::Cfg> CfgOf(const std::string& kind, const std::string& sharedDb = "") {
  const bool schemas = kind == "postgres-schema";
  auto cfg = zelk::testenv::ServerCfg(schemas ? "postgres" : kind);
  if (cfg && schemas) {
    cfg->Placement = zelk::Placement::Schema;
    cfg->SharedDatabase = sharedDb;
  }
  return cfg;
}

// A shared database for tenants as schemas, dropped with every schema in
// it when the object goes.
class SharedDb {
 public:
  SharedDb() {
    if (auto pg = zelk::testenv::PostgresCfg()) {
      db_ = std::make_unique<zelk::testenv::ScratchDb>(*pg, /*create=*/false, "zs");
    }
  }
  std::string Name() const { return db_ ? db_->Name() : std::string(); }

 private:
  std::unique_ptr<zelk::testenv::ScratchDb> db_;
};

// One test server: its handle and the tenants a test made on it, dropped
// when it goes.
class Server {
 public:
  explicit Server(const zelk::Cfg& cfg) : cfg_(cfg), handle_(zelk::NewZELK(cfg)) {
    open_ = handle_->Open();
  }
  // A server of `kind` (see CfgOf), or null where it is not configured.
  static std::unique_ptr<Server> Of(const std::string& kind) {
    auto shared = std::make_unique<SharedDb>();
    auto cfg = CfgOf(kind, shared->Name());
    if (!cfg) return nullptr;
    auto server = std::make_unique<Server>(*cfg);
    server->shared_ = std::move(shared);
    return server;
  }
  ~Server() {
    for (auto& db : names_) db.reset();
    (void)handle_->Close();  // done with it
  }
  const zelk::Error& OpenErr() const { return open_; }
  zelk::ZELK& operator*() { return *handle_; }
  zelk::ZELK* operator->() { return handle_.get(); }
  const std::shared_ptr<zelk::ZELK>& Handle() const { return handle_; }
  const zelk::Cfg& Cfg() const { return cfg_; }

  // A unique tenant name on this server, dropped with it (a schema goes
  // with the shared database).
  std::string NewName() {
    if (cfg_.Placement == zelk::Placement::Schema) return zelk::testenv::UniqueDbName("zx");
    names_.push_back(std::make_unique<zelk::testenv::ScratchDb>(cfg_, /*create=*/false, "zx"));
    return names_.back()->Name();
  }
  bool Holds(const std::string& name) const { return transfertest::Holds(cfg_, name); }

  // The open handle of tenant `name` (made when missing).
  std::shared_ptr<zelk::ZELKTenant> Tenant(const std::string& name) {
    auto [tenant, err] = handle_->GetTenant(name);
    EXPECT_FALSE(err) << err.Message();
    if (err) return nullptr;
    EXPECT_OK(tenant->Open());
    return tenant;
  }

 private:
  // Declared first, dropped last.
  std::unique_ptr<SharedDb> shared_;
  zelk::Cfg cfg_;
  std::shared_ptr<zelk::ZELK> handle_;
  zelk::Error open_;
  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> names_;
};

// Writes `rows` and two lines for each; returns them with their keys.
inline std::vector<Ledger> WriteLedger(zelk::ZELKTenant& tenant, std::vector<Ledger> rows) {
  for (auto& row : rows) {
    EXPECT_OK(tenant.Insert(row));
    for (int i = 0; i < 2; ++i) {
      LedgerLines line{0, row.Id, "line " + std::to_string(i) + " of " + std::to_string(row.Id)};
      EXPECT_OK(tenant.Insert(line));
    }
  }
  return rows;
}

// Every ledger row in key order, comparable across servers.
inline std::vector<Ledger> ReadLedger(zelk::ZELKTenant& tenant) {
  auto [rows, err] = zelk::Find<Ledger>("id > ? ORDER BY id", 0)(tenant);
  EXPECT_FALSE(err) << err.Message();
  std::vector<Ledger> out;
  for (auto& r : rows) out.push_back(comparable(r));
  return out;
}

inline std::vector<LedgerLines> ReadLines(zelk::ZELKTenant& tenant) {
  auto [rows, err] = zelk::Find<LedgerLines>("id > ? ORDER BY id", 0)(tenant);
  EXPECT_FALSE(err) << err.Message();
  return rows;
}

// A path in the test's own scratch folder, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zelk-transfer-" + zelk::testenv::UniqueDbName("t"));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;  // a tear-down that cannot fail the test
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace transfertest
