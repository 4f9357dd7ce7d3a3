// Server-level work of a PostgreSQL handle connects to the maintenance
// database: a login needs no database of its own name.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "data_fixture.h"

namespace datatest {
namespace {

// A login of its own that may create databases, and no database named like
// it; dropped, with whatever it still owns, at the end.
class OwnLogin {
 public:
  explicit OwnLogin(const zelk::Cfg& admin) : admin_(admin) {
    name_ = zelk::testenv::UniqueDbName("zlogin");
    password_ = "pw" + std::to_string(std::random_device{}());
    pool_ = zelk::sql::DB::Open(admin.Driver, admin.dns("")).value;
    err_ = pool_.Exec("CREATE ROLE " + name_ + " LOGIN CREATEDB PASSWORD '" + password_ + "'").err;
  }
  // The databases it made are dropped by the login itself: only an owner
  // (or a superuser, which the test login is not) may drop them.
  ~OwnLogin() {
    zelk::Cfg own = Settings();
    if (auto [pool, err] = zelk::sql::DB::Open(own.Driver, own.dns("")); !err) {
      for (const std::string& db : dropDbs_) {
        (void)pool.Exec("DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");  // tear-down
      }
      (void)pool.Close();
    }
    (void)pool_.Exec("DROP ROLE IF EXISTS " + name_);  // tear-down
    (void)pool_.Close();
  }
  zelk::Cfg Settings() const {
    zelk::Cfg c = admin_;
    c.User = name_;
    c.Password = password_;
    return c;
  }
  void DropAtEnd(const std::string& db) { dropDbs_.push_back(db); }
  const zelk::Error& Err() const { return err_; }

 private:
  zelk::Cfg admin_;
  std::string name_, password_;
  zelk::sql::DB pool_;
  zelk::Error err_;
  std::vector<std::string> dropDbs_;
};

std::string currentDatabase(zelk::ZELK& handle) {
  std::string name;
  zelk::Error err = handle.QueryRow("SELECT current_database()").Scan(&name);
  return err ? "error: " + err.Message() : name;
}

TEST(MaintenanceDatabase, ServerLevelWorkNeedsNoDatabaseNamedLikeTheLogin) {
  RegisterModel();
  auto admin = zelk::testenv::PostgresCfg();
  if (!admin) GTEST_SKIP() << zelk::testenv::kNoServer;
  OwnLogin login(*admin);
  ASSERT_FALSE(login.Err()) << login.Err().Message();

  auto server = zelk::NewZELK(login.Settings());
  ASSERT_OK(server->Open());
  EXPECT_EQ(currentDatabase(*server), "postgres");

  const std::string tenantName = zelk::testenv::UniqueDbName("zmaint");
  login.DropAtEnd(tenantName);
  auto [tenant, err] = server->GetTenant(tenantName);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(tenant->Open());
  long long count = -1;
  ASSERT_OK(tenant->QueryRow("SELECT COUNT(*) FROM Employees").Scan(&count));
  EXPECT_EQ(count, 0);
  (void)tenant->Close();
  (void)server->Close();

  // Another maintenance database, named in the settings.
  zelk::testenv::ScratchDb ops(*admin);
  ASSERT_FALSE(ops.Err()) << ops.Err().Message();
  zelk::Cfg other = login.Settings();
  other.MaintenanceDb = ops.Name();
  auto elsewhere = zelk::NewZELK(other);
  ASSERT_OK(elsewhere->Open());
  EXPECT_EQ(currentDatabase(*elsewhere), ops.Name());
  (void)elsewhere->Close();
}

}  // namespace
}  // namespace datatest
