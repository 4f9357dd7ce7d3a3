// A login per tenant (Cfg::TenantLoginSecret), against the real servers:
// tenants work as usual under their own login, and one tenant's login
// reaches nothing of another's, whatever it sends through its pool as
// written; the password shows in no error and no line of the library's.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/server_state.h"
#include "data/servers.h"
#include "data/tenant_drop.h"
#include "schema/tenant_login.h"
#include "support/assertions.h"
#include "support/output_capture.h"
#include "support/scratch_db.h"
#include "support/server_sql.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

namespace {

using zelk::testenv::QuoteName;

struct LoginNote {
  long long Id = 0;
  std::string Text;
};
ZELK_RECORD(LoginNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Text, "nvarchar(80)"))

// Never registered: its table is made by the first Insert.
struct LateLoginNote {
  long long Id = 0;
  std::string Text;
};
ZELK_RECORD(LateLoginNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Text, "nvarchar(80)"))

std::string randomSecret() {
  std::random_device random;
  return "secret-" + std::to_string(random()) + "-" + std::to_string(random());
}

// Two tenants, A and B, of one server handle with a login secret; the
// logins, databases and everything the library wrote are dropped or checked
// at the end.
class TenantLogins : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    static const zelk::Error registered = zelk::AddEntities(LoginNote{});
    ASSERT_OK(registered);
    auto cfg = zelk::testenv::ServerCfg(GetParam());
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    admin_ = *cfg;
    cfg_ = admin_;
    cfg_.TenantLoginSecret = randomSecret();
    server_ = zelk::NewZELK(cfg_);
    ASSERT_OK(server_->Open());
    for (auto& db : dbs_) {
      db = std::make_unique<zelk::testenv::ScratchDb>(admin_, /*create=*/false, "zl");
      tenants_.push_back(Tenant(*server_, db->Name()));
      if (HasFatalFailure()) return;
    }
  }

  void TearDown() override {
    for (auto& t : tenants_) (void)t->Close();  // done with it
    for (auto& t : extra_) (void)t->Close();    // done with it
    if (server_) (void)server_->Close();        // done with it
    for (auto& db : dbs_) db.reset();
    for (auto& db : extraDbs_) db.reset();
    DropLogins();
    for (const auto& text : output_.calls()) ExpectNoPassword(text, "the library's output");
  }

  bool pg() const { return GetParam() == "postgres"; }

  // GetTenant and Open, checked.
  std::shared_ptr<zelk::ZELKTenant> Tenant(zelk::ZELK& from, const std::string& name) {
    auto [tenant, err] = from.GetTenant(name);
    ExpectNoPassword(err.Message(), "GetTenant's error");
    EXPECT_FALSE(err) << err.Message();
    if (!tenant) return nullptr;
    EXPECT_OK(tenant->Open());
    logins_.push_back(server_->TenantLoginName(name));
    return tenant;
  }

  std::string PasswordOf(const std::string& dbName, const std::string& secret) const {
    return zelk::detail::deriveTenantLogin(secret, GetParam(), dbName,
                                           server_->GetExecutor()->maxLoginNameLength())
        .Password;
  }

  // No password of any tenant of the test, under any secret it used.
  void ExpectNoPassword(const std::string& text, const char* where) {
    std::vector<const zelk::testenv::ScratchDb*> all;
    for (auto& db : dbs_) all.push_back(db.get());
    for (auto& db : extraDbs_) all.push_back(db.get());
    for (const auto* db : all) {
      if (!db) continue;
      for (const auto& secret : secrets()) {
        EXPECT_EQ(text.find(PasswordOf(db->Name(), secret)), std::string::npos)
            << where << " holds a tenant's password: " << text;
      }
    }
  }
  std::vector<std::string> secrets() const {
    std::vector<std::string> all = otherSecrets_;
    all.push_back(cfg_.TenantLoginSecret);
    return all;
  }

  // The login a pool's connections log in as (MySQL: "user@host").
  std::string CurrentUser(zelk::sql::DB& pool) {
    std::string user;
    EXPECT_OK(pool.QueryRow(pg() ? "SELECT current_user" : "SELECT CURRENT_USER()").Scan(&user));
    return user;
  }

  // A pool with the server login, on the server as a whole.
  zelk::sql::DB Admin() {
    auto [pool, err] = zelk::sql::DB::Open(GetParam(), admin_.dns(""));
    EXPECT_OK(err);
    return pool;
  }

  // The connection string of `tenant`'s login, naming database `dbName`.
  static std::string OnDatabase(const zelk::ZELKTenant& tenant, const std::string& dbName) {
    std::string dsn = tenant.ConnectionString();
    const std::string own = "/" + tenant.TenantDbName + "?";
    auto at = dsn.find(own);
    EXPECT_NE(at, std::string::npos) << "no database in the connection string";
    if (at != std::string::npos) dsn.replace(at, own.size(), "/" + dbName + "?");
    return dsn;
  }

  void DropLogins() {
    if (logins_.empty()) return;  // skipped, or nothing was made
    zelk::sql::DB admin = Admin();
    for (const auto& login : logins_) {
      if (pg()) {
        (void)admin.Exec("DROP ROLE IF EXISTS " + QuoteName("postgres", login));  // tear-down
      } else {
        (void)admin.Exec("DROP USER IF EXISTS '" + login + "'@'" + admin_.Host + "'");  // tear-down
      }
    }
    (void)admin.Close();  // done with it
  }

  zelk::testenv::OutputCapture output_;
  zelk::Cfg admin_, cfg_;
  std::vector<std::string> otherSecrets_;
  std::shared_ptr<zelk::ZELK> server_;
  std::unique_ptr<zelk::testenv::ScratchDb> dbs_[2];
  std::vector<std::unique_ptr<zelk::testenv::ScratchDb>> extraDbs_;
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants_, extra_;
  std::vector<std::string> logins_;
};

// Insert, Find, compiled queries, the migration of an entity type that the
// first Insert of it meets, and a second GetTenant all work, every
// statement logging in as the tenant's own login, which may not make tables.
// A tenant handle's GetTenant makes the new database with the server login.
TEST_P(TenantLogins, TenantWorkRunsUnderTheTenantsOwnLogin) {
  auto& a = *tenants_[0];
  const std::string login = server_->TenantLoginName(a.TenantDbName);
  ASSERT_EQ(login.rfind("zelk_", 0), 0u) << login;
  EXPECT_EQ(CurrentUser(a.Pool()).substr(0, login.size() + (pg() ? 0 : 1)),
            pg() ? login : login + "@");

  LoginNote note{.Text = "first"};
  ASSERT_OK(a.Insert(note));
  EXPECT_GT(note.Id, 0);
  auto [found, findErr] = zelk::Find<LoginNote>("text = ?", std::string("first"))(a);
  ASSERT_OK(findErr);
  EXPECT_EQ(found.size(), 1u);
  long long n = 0;
  ASSERT_OK(a.QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&n));
  EXPECT_EQ(n, 1);

  LateLoginNote late{.Text = "late"};
  ASSERT_OK(a.Insert(late));
  EXPECT_GT(late.Id, 0);
  auto [lateFound, lateErr] = zelk::Find<LateLoginNote>("text = ?", std::string("late"))(a);
  ASSERT_OK(lateErr);
  EXPECT_EQ(lateFound.size(), 1u);

  EXPECT_TRUE(a.Pool().Exec("CREATE TABLE made_by_tenant (i int)").err)
      << "a tenant login could make a table";

  auto again = Tenant(*server_, a.TenantDbName);
  ASSERT_TRUE(again);
  extra_.push_back(again);
  ASSERT_OK(again->QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&n));
  EXPECT_EQ(n, 1);

  extraDbs_.push_back(std::make_unique<zelk::testenv::ScratchDb>(admin_, false, "zl"));
  auto c = Tenant(a, extraDbs_.back()->Name());
  ASSERT_TRUE(c);
  extra_.push_back(c);
  EXPECT_EQ(CurrentUser(c->Pool()).substr(0, 5), "zelk_");
  EXPECT_NE(CurrentUser(c->Pool()), CurrentUser(a.Pool()));
  ASSERT_OK(c->QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&n));
  EXPECT_EQ(n, 0);
}

// What tenant A's login can do to tenant B, through A's pool as written:
// not connect to B's database, read B's tables, see B's statements, end
// B's sessions; on MySQL neither read host files, the server's user table
// nor other databases' catalogue rows.
TEST_P(TenantLogins, AnotherTenantsLoginReachesNothingOfIt) {
  auto& a = *tenants_[0];
  auto& b = *tenants_[1];
  LoginNote secret{.Text = "b-secret-row"};
  ASSERT_OK(b.Insert(secret));
  // B's idle connection keeps this as its last statement.
  std::string marker;
  ASSERT_OK(b.Pool().QueryRow("SELECT 'marker-of-b'").Scan(&marker));
  long long bSession = 0;
  ASSERT_OK(b.Pool()
                .QueryRow(pg() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()")
                .Scan(&bSession));

  std::vector<zelk::Error> errors;
  auto refused = [&](zelk::Error err, const char* what) {
    EXPECT_TRUE(err) << what << " was allowed";
    errors.push_back(err);
  };

  // A's login on B's database.
  auto [intoB, openErr] = zelk::sql::DB::Open(GetParam(), OnDatabase(a, b.TenantDbName));
  ASSERT_OK(openErr);
  refused(intoB.Ping(), "connecting to B's database with A's login");
  (void)intoB.Close();  // done with it

  long long count = -1;
  if (pg()) {
    // Names of other databases do not resolve on PostgreSQL at all; what
    // counts is what the catalogue shows A of B's sessions.
    ASSERT_OK(a.Pool()
                  .QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE '%marker-of-b%'"
                            " AND pid <> pg_backend_pid()")
                  .Scan(&count));
    EXPECT_EQ(count, 0) << "A sees B's statement text";
    ASSERT_OK(b.Pool()
                  .QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE '%marker-of-b%'"
                            " AND pid <> pg_backend_pid()")
                  .Scan(&count));
    EXPECT_GE(count, 0);
    bool ended = false;
    refused(a.Pool().QueryRow("SELECT pg_terminate_backend($1)", {bSession}).Scan(&ended),
            "ending B's session");
    refused(a.Pool().QueryRow("SELECT pg_cancel_backend($1)", {bSession}).Scan(&ended),
            "cancelling B's statement");
    // Advisory locks are kept per database: A's cannot block B's.
    ASSERT_OK(a.Pool().Exec("SELECT pg_advisory_lock(4242)").err);
    bool got = false;
    ASSERT_OK(b.Pool().QueryRow("SELECT pg_try_advisory_lock(4242)").Scan(&got));
    EXPECT_TRUE(got);
    ASSERT_OK(b.Pool().Exec("SELECT pg_advisory_unlock_all()").err);
    ASSERT_OK(a.Pool().Exec("SELECT pg_advisory_unlock_all()").err);
  } else {
    const std::string bTable = QuoteName("mysql", b.TenantDbName) + ".`LoginNote`";
    refused(a.Pool().QueryRow("SELECT COUNT(*) FROM " + bTable).Scan(&count), "reading B's table");
    refused(a.Pool().Exec("DELETE FROM " + bTable).err, "deleting B's rows");
    refused(a.Pool().QueryRow("SELECT COUNT(*) FROM mysql.user").Scan(&count),
            "reading the server's users");
    refused(a.Pool().Exec("KILL " + std::to_string(bSession)).err, "ending B's session");
    refused(a.Pool().Exec("KILL QUERY " + std::to_string(bSession)).err,
            "cancelling B's statement");
    ASSERT_OK(a.Pool()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                            "ID <> CONNECTION_ID() AND (INFO LIKE '%marker-of-b%' OR ID = ?)",
                            {bSession})
                  .Scan(&count));
    EXPECT_EQ(count, 0) << "A sees B's session";
    ASSERT_OK(a.Pool()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?",
                            {b.TenantDbName})
                  .Scan(&count));
    EXPECT_EQ(count, 0) << "A sees B's tables in the catalogue";
    ASSERT_OK(a.Pool()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                            "SCHEMA_NAME NOT IN ('information_schema', ?)",
                            {a.TenantDbName})
                  .Scan(&count));
    EXPECT_EQ(count, 0) << "A sees other databases";
    std::optional<std::string> file;
    ASSERT_OK(a.Pool().QueryRow("SELECT LOAD_FILE('/etc/hostname')").Scan(&file));
    EXPECT_FALSE(file.has_value()) << "A read a file of the host";
    refused(a.Pool().Exec("SELECT 1 INTO OUTFILE '/tmp/zelk-tenant-login-outfile'").err,
            "writing a file of the host");
  }
  // B's row is still there, as B reads it.
  ASSERT_OK(b.QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&count));
  EXPECT_EQ(count, 1);
  for (const auto& err : errors) ExpectNoPassword(err.Message(), "a refusal");
}

// A tenant made before the secret was set gets its login at the next
// GetTenant; after the secret changes, the next GetTenant sets the new
// password, and the old one no longer logs in.
TEST_P(TenantLogins, LoginsAreMadeForOldTenantsAndFollowANewSecret) {
  extraDbs_.push_back(std::make_unique<zelk::testenv::ScratchDb>(admin_, false, "zl"));
  const std::string name = extraDbs_.back()->Name();
  auto plain = zelk::NewZELK(admin_);
  ASSERT_OK(plain->Open());
  auto [before, err] = plain->GetTenant(name);
  ASSERT_OK(err);
  ASSERT_OK(before->Open());
  LoginNote note{.Text = "old"};
  ASSERT_OK(before->Insert(note));
  (void)before->Close();  // done with it
  (void)plain->Close();   // done with it

  auto withLogin = Tenant(*server_, name);
  ASSERT_TRUE(withLogin);
  extra_.push_back(withLogin);
  EXPECT_EQ(CurrentUser(withLogin->Pool()).substr(0, 5), "zelk_");
  long long n = 0;
  ASSERT_OK(withLogin->QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&n));
  EXPECT_EQ(n, 1);

  otherSecrets_.push_back(cfg_.TenantLoginSecret);
  zelk::Cfg rotated = cfg_;
  rotated.TenantLoginSecret = randomSecret();
  auto newServer = zelk::NewZELK(rotated);
  ASSERT_OK(newServer->Open());
  cfg_.TenantLoginSecret = rotated.TenantLoginSecret;  // both are checked for
  auto renewed = Tenant(*newServer, name);
  (void)newServer->Close();  // done with it
  ASSERT_TRUE(renewed);
  extra_.push_back(renewed);
  ASSERT_OK(renewed->QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&n));
  EXPECT_EQ(n, 1);

  auto [stale, openErr] = zelk::sql::DB::Open(GetParam(), withLogin->ConnectionString());
  ASSERT_OK(openErr);
  zelk::Error staleErr = stale.Ping();
  EXPECT_TRUE(staleErr) << "the old secret's password still logs in";
  ExpectNoPassword(staleErr.Message(), "the failed login's error");
  (void)stale.Close();  // done with it
}

// A server login that may make databases but not logins: GetTenant fails
// at the login, and neither its error nor the library's output shows the
// password.
// A dropped tenant takes its login with it, also when the database went
// first and the drop is run again (the process that dropped it died).
TEST_P(TenantLogins, ADropTakesTheTenantsLoginWithIt) {
  auto loginCount = [&](const std::string& login) {
    zelk::sql::DB admin = Admin();
    long long n = -1;
    EXPECT_OK(admin
                  .QueryRow(pg() ? "SELECT COUNT(*) FROM pg_roles WHERE rolname = $1"
                                 : "SELECT COUNT(*) FROM mysql.user WHERE User = ?",
                            {login})
                  .Scan(&n));
    (void)admin.Close();  // done with it
    return n;
  };
  const std::string first = dbs_[0]->Name(), second = dbs_[1]->Name();
  ASSERT_EQ(loginCount(server_->TenantLoginName(first)), 1);
  ASSERT_OK(server_->DropTenant(first));
  EXPECT_EQ(loginCount(server_->TenantLoginName(first)), 0);

  // The process that had the second tenant open is gone, with its sessions.
  (void)tenants_[1]->Close();  // its connections end with it
  zelk::sql::DB admin = Admin();
  ASSERT_OK(zelk::detail::DropTenantDatabase(zelk::detail::serverKindFor(GetParam()),
                                             *server_->GetExecutor(), admin, second));
  (void)admin.Close();  // done with it
  zelk::detail::ServerState::For(server_->GetExecutor()->ServerKey()).Reset();
  ASSERT_EQ(loginCount(server_->TenantLoginName(second)), 1);
  ASSERT_OK(server_->DropTenant(second));
  EXPECT_EQ(loginCount(server_->TenantLoginName(second)), 0);
}

TEST_P(TenantLogins, AFailedLoginStepShowsNoPassword) {
  zelk::sql::DB admin = Admin();
  const std::string weak = zelk::testenv::UniqueDbName("zlw");
  const std::string weakPassword = randomSecret();
  if (pg()) {
    ASSERT_OK(admin
                  .Exec("CREATE ROLE " + QuoteName("postgres", weak) +
                        " LOGIN CREATEDB PASSWORD '" + weakPassword + "'")
                  .err);
    // Where its server-level connections go.
    ASSERT_OK(admin.Exec("CREATE DATABASE " + QuoteName("postgres", weak)).err);
  } else {
    const std::string account = "'" + weak + "'@'" + admin_.Host + "'";
    ASSERT_OK(admin.Exec("CREATE USER " + account + " IDENTIFIED BY '" + weakPassword + "'").err);
    ASSERT_OK(admin
                  .Exec("GRANT CREATE, DROP, SELECT, INSERT, UPDATE, DELETE, ALTER, INDEX, "
                        "REFERENCES ON *.* TO " +
                        account)
                  .err);
  }
  zelk::Cfg weakCfg = cfg_;
  weakCfg.User = weak;
  weakCfg.Password = weakPassword;
  {
    zelk::testenv::ScratchDb db(weakCfg, /*create=*/false, "zl");
    auto handle = zelk::NewZELK(weakCfg);
    ASSERT_OK(handle->Open());
    auto [tenant, err] = handle->GetTenant(db.Name());
    EXPECT_FALSE(tenant);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("tenant login " + handle->TenantLoginName(db.Name())),
              std::string::npos)
        << err.Message();
    EXPECT_EQ(err.Category(), zelk::ErrorCategory::Permission) << err.Message();
    const std::string password = PasswordOf(db.Name(), cfg_.TenantLoginSecret);
    EXPECT_EQ(err.Message().find(password), std::string::npos) << err.Message();
    for (const auto& text : output_.calls()) EXPECT_EQ(text.find(password), std::string::npos);
    (void)handle->Close();  // done with it
  }
  if (pg()) {
    (void)admin.Exec("DROP DATABASE IF EXISTS " + QuoteName("postgres", weak));  // tear-down
    (void)admin.Exec("DROP ROLE IF EXISTS " + QuoteName("postgres", weak));      // tear-down
  } else {
    (void)admin.Exec("DROP USER IF EXISTS '" + weak + "'@'" + admin_.Host + "'");  // tear-down
  }
  (void)admin.Close();  // done with it
}

// Several handles (as several processes would) get one new tenant at once:
// each makes or updates the same login, and every one of them gets a
// tenant that works as that login.
TEST_P(TenantLogins, HandlesThatGetOneNewTenantAtOnceAllSucceed) {
  extraDbs_.push_back(std::make_unique<zelk::testenv::ScratchDb>(admin_, false, "zl"));
  const std::string name = extraDbs_.back()->Name();
  constexpr int kHandles = 4;
  std::vector<std::shared_ptr<zelk::ZELK>> handles;
  for (int i = 0; i < kHandles; ++i) {
    handles.push_back(zelk::NewZELK(cfg_));
    ASSERT_OK(handles.back()->Open());
  }
  std::vector<zelk::Error> errors(kHandles);
  std::vector<std::shared_ptr<zelk::ZELKTenant>> got(kHandles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandles; ++i) {
    threads.emplace_back([&, i] {
      auto [tenant, err] = handles[i]->GetTenant(name);
      errors[i] = err ? err : tenant->Open();
      got[i] = tenant;
    });
  }
  for (auto& t : threads) t.join();
  logins_.push_back(server_->TenantLoginName(name));
  for (int i = 0; i < kHandles; ++i) {
    EXPECT_FALSE(errors[i]) << errors[i].Message();
    ExpectNoPassword(errors[i].Message(), "GetTenant's error");
    if (!got[i]) continue;
    extra_.push_back(got[i]);
    if (!errors[i]) {
      EXPECT_EQ(CurrentUser(got[i]->Pool()).substr(0, 5), "zelk_");
    }
  }
  for (auto& h : handles) (void)h->Close();  // done with it
}

using TenantLoginsMysql = TenantLogins;

// With one connection in the budget, tenant B's call takes the connection
// that tenant A left idle: on MySQL it goes over to B's database and B's
// login (the server's session id stays the same), a session started anew:
// nothing of A's comes with it (a variable, a named lock), the session's
// settings are pinned again, and going back gives A its login again.
TEST_P(TenantLoginsMysql, AConnectionThatGoesToAnotherTenantChangesLogin) {
  server_->SetConnBudget(1);
  for (auto& t : tenants_) {  // pools that start empty under the lower budget
    (void)t->Close();         // reopened at once
    ASSERT_OK(t->Open());
  }
  auto& a = *tenants_[0];
  auto& b = *tenants_[1];
  ASSERT_OK(a.Pool().Exec("SET @left_by_a = 1").err);
  long long locked = 0, onA = 0, onB = 0;
  ASSERT_OK(a.Pool().QueryRow("SELECT GET_LOCK('zelk-login-move', 0)").Scan(&locked));
  ASSERT_EQ(locked, 1);
  ASSERT_OK(a.Pool().QueryRow("SELECT CONNECTION_ID()").Scan(&onA));
  const std::string userA = CurrentUser(a.Pool());

  ASSERT_OK(b.Pool().QueryRow("SELECT CONNECTION_ID()").Scan(&onB));
  EXPECT_EQ(onB, onA) << "A's idle connection was not taken over";
  EXPECT_EQ(a.Stats().openConnections, 0);
  const std::string userB = CurrentUser(b.Pool());
  EXPECT_EQ(userB.substr(0, userB.find('@')), server_->TenantLoginName(b.TenantDbName));
  bool gone = false, free = false;
  ASSERT_OK(b.Pool().QueryRow("SELECT @left_by_a IS NULL").Scan(&gone));
  EXPECT_TRUE(gone) << "A's variable reached B";
  ASSERT_OK(b.Pool().QueryRow("SELECT IS_FREE_LOCK('zelk-login-move') = 1").Scan(&free));
  EXPECT_TRUE(free) << "A's named lock stayed held";
  LoginNote note{.Text = "café €"};
  ASSERT_OK(b.Insert(note));
  auto [read, err] = zelk::Find<LoginNote>("id = ?", note.Id)(b);
  ASSERT_OK(err);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].Text, "café €");

  EXPECT_EQ(CurrentUser(a.Pool()), userA);
  long long n = -1;
  ASSERT_OK(a.QueryRow("SELECT COUNT(*) FROM LoginNote").Scan(&n));
  EXPECT_EQ(n, 0);
  EXPECT_LE(server_->Budget()->Open(), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, TenantLoginsMysql, testing::Values("mysql"),
                         zelk::testenv::DriverName);

INSTANTIATE_TEST_SUITE_P(Servers, TenantLogins, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

}  // namespace

namespace {

// The settings of ZELK_MSSQL_URL ("sqlserver://user:password@host[:port]",
// user and password percent-encoded), or nullopt when it is not set.
std::optional<zelk::Cfg> mssqlCfg() {
  auto url = zelk::testenv::Env("ZELK_MSSQL_URL");
  const std::string scheme = "sqlserver://";
  if (!url || url->rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url->substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("?/"));
  const auto at = rest.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  auto decoded = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  const std::string userInfo = rest.substr(0, at), hostPort = rest.substr(at + 1);
  const auto colon = userInfo.find(':');
  const auto portColon = hostPort.rfind(':');
  zelk::Cfg cfg;
  cfg.Driver = "mssql";
  cfg.User = decoded(userInfo.substr(0, colon));
  cfg.Password = colon == std::string::npos ? "" : decoded(userInfo.substr(colon + 1));
  cfg.Host = hostPort.substr(0, portColon);
  cfg.Port =
      portColon == std::string::npos ? 0 : std::atoll(hostPort.substr(portColon + 1).c_str());
  return cfg;
}

// SQL Server, where one is named: two tenants with logins of their own; A
// works as its login, which cannot open B's database or read its table.
TEST(TenantLoginsMssql, TenantWorksUnderItsOwnLoginAndReachesNoOther) {
  auto admin = mssqlCfg();
  if (!admin) GTEST_SKIP() << "no SQL Server configured: set ZELK_MSSQL_URL";
  static const zelk::Error registered = zelk::AddEntities(LoginNote{});
  ASSERT_OK(registered);
  zelk::Cfg cfg = *admin;
  cfg.TenantLoginSecret = randomSecret();
  auto server = zelk::NewZELK(cfg);
  ASSERT_OK(server->Open());
  const std::string names[2] = {zelk::testenv::UniqueDbName("zl"),
                                zelk::testenv::UniqueDbName("zl")};
  std::shared_ptr<zelk::ZELKTenant> tenants[2];
  for (int i = 0; i < 2; ++i) {
    auto [tenant, err] = server->GetTenant(names[i]);
    ASSERT_OK(err);
    ASSERT_OK(tenant->Open());
    tenants[i] = tenant;
  }
  auto& a = *tenants[0];
  std::string login;
  ASSERT_OK(a.Pool().QueryRow("SELECT SUSER_SNAME()").Scan(&login));
  EXPECT_EQ(login, server->TenantLoginName(names[0]));
  LoginNote note{.Text = "a"};
  ASSERT_OK(a.Insert(note));
  auto [found, findErr] = zelk::Find<LoginNote>("text = ?", std::string("a"))(a);
  ASSERT_OK(findErr);
  EXPECT_EQ(found.size(), 1u);
  long long n = 0;
  EXPECT_TRUE(a.Pool().QueryRow("SELECT COUNT(*) FROM [" + names[1] + "].dbo.LoginNote").Scan(&n))
      << "A's login read B's table";
  zelk::Cfg asA = cfg;
  asA.User = login;
  asA.Password = zelk::detail::deriveTenantLogin(cfg.TenantLoginSecret, "mssql", names[0],
                                                 server->GetExecutor()->maxLoginNameLength())
                     .Password;
  auto [intoB, openErr] = zelk::sql::DB::Open("mssql", asA.dns(names[1]));
  ASSERT_OK(openErr);
  EXPECT_TRUE(intoB.Ping()) << "A's login opened B's database";
  (void)intoB.Close();  // done with it

  for (auto& t : tenants) (void)t->Close();  // done with it
  for (int i = 0; i < 2; ++i) {
    (void)server->Exec("DROP DATABASE IF EXISTS [" + names[i] + "]");              // tear-down
    (void)server->Exec("DROP LOGIN [" + server->TenantLoginName(names[i]) + "]");  // tear-down
  }
  (void)server->Close();  // done with it
}

}  // namespace
