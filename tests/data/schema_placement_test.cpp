// Tenants as schemas of one shared PostgreSQL database (Placement::Schema),
// against the test server: tenants keep their tables and rows apart on
// connections they share, each schema is migrated and fingerprinted on its
// own, many tenants run over a budget of a few connections, and hostile
// tenant names stay names.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schema/tenant_login.h"
#include "support/assertions.h"
#include "support/scratch_db.h"
#include "support/server_sql.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"
#include "zelk/find.h"
#include "zelk/types.h"

namespace {

struct SchemaNote {
  long long Id = 0;
  std::string Text;
  long long Seq = 0;
};
ZELK_RECORD(SchemaNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Text, "nvarchar(80);idx"),
            ZELK_FIELD(Seq, "df:auto"))

// A server handle in schema placement whose shared database is made for
// the test and dropped after it; `admin_` is a pool on that database with
// the server's login, for looking behind the library's back.
class SchemaPlacement : public testing::Test {
 protected:
  void SetUp() override {
    static const zelk::Error registered = zelk::AddEntities(SchemaNote{});
    ASSERT_OK(registered);
    auto cfg = zelk::testenv::PostgresCfg();
    if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
    shared_ = std::make_unique<zelk::testenv::ScratchDb>(*cfg, /*create=*/false, "zs");
    cfg_ = *cfg;
    cfg_.Placement = zelk::Placement::Schema;
    cfg_.SharedDatabase = shared_->Name();
    server_ = zelk::NewZELK(cfg_);
    ASSERT_OK(server_->Open());
  }
  void TearDown() override {
    for (auto& t : tenants_) (void)t->Close();  // done with them
    tenants_.clear();
    if (admin_.valid()) (void)admin_.Close();  // done with it
    if (server_) (void)server_->Close();       // done with it
    shared_.reset();
  }

  std::shared_ptr<zelk::ZELKTenant> open(const std::string& name) {
    auto [tenant, err] = server_->GetTenant(name);
    EXPECT_FALSE(err) << name << ": " << err.Message();
    if (err) return nullptr;
    EXPECT_OK(tenant->Open());
    tenants_.push_back(tenant);
    return tenant;
  }

  // The server handle made anew with a login per tenant. A tenant's role is
  // named for the tenant and is the server's, not the shared database's:
  // tests that run at once give their tenants names of their own.
  void withTenantLogins(const std::string& secret) {
    cfg_.TenantLoginSecret = secret + "-" + shared_->Name();
    server_ = zelk::NewZELK(cfg_);
    ASSERT_OK(server_->Open());
  }

  zelk::sql::DB& admin() {
    if (!admin_.valid()) admin_ = shared_->Open();
    return admin_;
  }

  long long adminCount(const std::string& sql) {
    long long n = -1;
    zelk::Error err = admin().QueryRow(sql).Scan(&n);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return n;
  }

  static zelk::Error insertNote(zelk::ZELKTenant& tenant, const std::string& text) {
    SchemaNote note;
    note.Text = text;
    return tenant.Insert(note);
  }

  static std::vector<std::string> texts(zelk::ZELKTenant& tenant) {
    auto [notes, err] = zelk::Find<SchemaNote>("id > ? ORDER BY id", 0)(tenant);
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.Text);
    return out;
  }

  zelk::Cfg cfg_;
  std::unique_ptr<zelk::testenv::ScratchDb> shared_;
  std::shared_ptr<zelk::ZELK> server_;
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants_;
  zelk::sql::DB admin_;
};

TEST_F(SchemaPlacement, TwoTenantsKeepTheirTablesAndRowsApart) {
  auto acme = open("acme");
  auto globex = open("globex");
  ASSERT_TRUE(acme && globex);
  ASSERT_OK(insertNote(*acme, "a1"));
  ASSERT_OK(insertNote(*acme, "a2"));
  ASSERT_OK(insertNote(*globex, "g1"));
  EXPECT_EQ(texts(*acme), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1"}));
  // Each tenant is a schema with tables of its own; the shared database's
  // public schema holds none of them.
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM \"acme\".\"SchemaNote\""), 2);
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM \"globex\".\"SchemaNote\""), 1);
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"), 0);
  // Sequences are the schema's own too: both first keys are 1, and each
  // schema has the sequence of its non-key auto column.
  EXPECT_EQ(adminCount("SELECT MIN(\"Id\") FROM \"globex\".\"SchemaNote\""), 1);
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM pg_class c JOIN pg_namespace n ON n.oid = "
                       "c.relnamespace WHERE c.relname = 'SchemaNote_Seq_seq' AND n.nspname IN "
                       "('acme', 'globex')"),
            2);
  // A tenant handle gives tenants too: the same schema's handle, sharing
  // its compiler, with nothing migrated again.
  auto [viaTenant, viaErr] = acme->GetTenant("globex");
  ASSERT_OK(viaErr);
  EXPECT_EQ(viaTenant->GetCompiler().get(), globex->GetCompiler().get());
  ASSERT_OK(viaTenant->Open());
  EXPECT_EQ(texts(*viaTenant), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM \"globex\".\"zelk-model-fingerprint\""), 1);
  ASSERT_OK(viaTenant->Close());
  // A tenant handle that closes leaves the pool the others share open.
  ASSERT_OK(acme->Close());
  EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1"}));
}

// With one connection for every tenant, each statement runs on the
// connection the other tenant used last, and one whose search_path names
// the other tenant's schema: the compiled text names its own schema, so
// none of that matters.
TEST_F(SchemaPlacement, AStatementNeverTouchesAnotherSchemaOnAConnectionItLastServed) {
  server_->SetConnBudget(1);
  auto acme = open("acme");
  auto globex = open("globex");
  ASSERT_TRUE(acme && globex);
  ASSERT_OK(insertNote(*acme, "a1"));
  ASSERT_OK(insertNote(*globex, "g1"));
  ASSERT_OK(insertNote(*globex, "g2"));
  // A raw statement on the shared pool (sent as written) leaves the
  // session's search_path on acme's schema.
  ASSERT_OK(globex->Pool().Exec("SET search_path TO acme").err);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(texts(*acme), (std::vector<std::string>{"a1"}));
    long long n = -1;
    ASSERT_OK(globex->QueryRow("SELECT COUNT(*) FROM schemanote").Scan(&n));
    EXPECT_EQ(n, 2);
  }
  // A statement written for the other schema is refused, and so is the
  // text the other tenant's compiler printed.
  auto [compiled, err] = acme->GetCompiler()->Parse("SELECT COUNT(*) FROM schemanote");
  ASSERT_OK(err);
  for (const std::string& sql : {std::string("SELECT COUNT(*) FROM acme.schemanote"), compiled,
                                 std::string("SELECT nextval('acme.\"SchemaNote_Seq_seq\"')")}) {
    long long n = -1;
    EXPECT_TRUE(globex->QueryRow(sql).Scan(&n)) << sql;
  }
  EXPECT_EQ(adminCount("SELECT last_value FROM \"acme\".\"SchemaNote_Seq_seq\""), 1);
}

// Each schema holds its own fingerprint. A schema that an older model left
// (a table without a column, no fingerprint) is migrated in place and gets
// one; the schema beside it is not touched.
TEST_F(SchemaPlacement, MigrationAndFingerprintArePerSchema) {
  auto acme = open("acme");
  ASSERT_TRUE(acme);
  ASSERT_OK(insertNote(*acme, "a1"));
  ASSERT_OK(admin()
                .Exec("CREATE SCHEMA \"old\"; CREATE TABLE \"old\".\"SchemaNote\" "
                      "(\"Id\" SERIAL PRIMARY KEY); INSERT INTO \"old\".\"SchemaNote\" DEFAULT "
                      "VALUES")
                .err);
  auto old = open("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = "
                       "'old' AND table_name = 'SchemaNote'"),
            3);
  // The row that was there got the zero value of the added columns.
  EXPECT_EQ(texts(*old), (std::vector<std::string>{""}));
  ASSERT_OK(insertNote(*old, "o1"));
  EXPECT_EQ(texts(*old), (std::vector<std::string>{"", "o1"}));
  EXPECT_EQ(texts(*acme), (std::vector<std::string>{"a1"}));
  const std::string fingerprints =
      "SELECT COUNT(DISTINCT \"Fingerprint\") FROM (SELECT \"Fingerprint\" FROM "
      "\"acme\".\"zelk-model-fingerprint\" UNION ALL SELECT \"Fingerprint\" FROM "
      "\"old\".\"zelk-model-fingerprint\") f";
  EXPECT_EQ(adminCount(fingerprints), 1);
  // Found by its fingerprint once more: nothing is migrated again.
  auto again = open("old");
  ASSERT_TRUE(again);
  EXPECT_EQ(texts(*again), (std::vector<std::string>{"", "o1"}));
}

// Forty tenants, eight threads, a budget of three connections: the server
// never counts more sessions on the shared database than the budget allows
// (one more is the slack of a connection closing while its replacement
// opens).
TEST_F(SchemaPlacement, ManyTenantsOverABudgetOfAFewConnections) {
  constexpr int kBudget = 3, kTenants = 40, kThreads = 8, kRounds = 10;
  server_->SetConnBudget(kBudget);
  std::vector<std::shared_ptr<zelk::ZELKTenant>> tenants;
  for (int i = 0; i < kTenants; ++i) {
    auto t = open("t" + std::to_string(i));
    ASSERT_TRUE(t);
    tenants.push_back(t);
  }
  zelk::sql::DB watcher = zelk::sql::DB::Open("postgres", cfg_.dns("")).value;
  std::atomic<bool> done{false};
  std::atomic<long long> most{0}, failures{0};
  std::thread watch([&] {
    while (!done.load()) {
      long long n = 0;
      if (!watcher
               .QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = $1",
                         {shared_->Name()})
               .Scan(&n)) {
        if (n > most.load()) most = n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        auto& t = *tenants[(w * kRounds + r) % kTenants];
        if (insertNote(t, "n")) ++failures;
        auto [notes, err] = zelk::Find<SchemaNote>("text = ?", "n")(t);
        if (err || notes.empty()) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  watch.join();
  (void)watcher.Close();  // done with it
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), kBudget + 1);
  EXPECT_LE(server_->Budget()->Open(), kBudget);
  long long rows = 0;
  for (int i = 0; i < kTenants; ++i) {
    rows += adminCount("SELECT COUNT(*) FROM \"t" + std::to_string(i) + "\".\"SchemaNote\"");
  }
  EXPECT_EQ(rows, kThreads * kRounds);
}

// The one pool of every tenant may hold the whole budget: the share that
// bounds a tenant's own pool in database placement does not bound it.
TEST_F(SchemaPlacement, TheSharedPoolMayHoldTheWholeBudget) {
  constexpr int kBudget = 3;
  server_->SetConnBudget(kBudget);
  auto t = open("whole");
  ASSERT_TRUE(t);
  auto limits = t->Pool().GetTimeouts();
  limits.poolWait = std::chrono::milliseconds(300);
  t->Pool().SetTimeouts(limits);
  std::vector<zelk::sql::Tx> held;
  for (int i = 0; i < kBudget; ++i) {
    auto [tx, err] = t->Begin();
    ASSERT_FALSE(err) << i << ": " << err.Message();
    held.push_back(std::move(tx));
  }
  for (auto& tx : held) (void)tx.Rollback();  // only held
}

TEST_F(SchemaPlacement, HostileNamesStayNamesAndReservedOnesAreRefused) {
  const std::string hostile = "we\"ird'; DROP SCHEMA acme --";
  auto acme = open("acme");
  auto weird = open(hostile);
  ASSERT_TRUE(acme && weird);
  ASSERT_OK(insertNote(*weird, "w1"));
  EXPECT_EQ(texts(*weird), (std::vector<std::string>{"w1"}));
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM pg_namespace WHERE nspname IN ('acme', " +
                       std::string("'we\"ird''; DROP SCHEMA acme --')")),
            2);
  struct Refused {
    std::string name, says;
  };
  const std::vector<Refused> refused = {
      {"", "tenant name is empty"},
      {"public", "is a schema the server keeps"},
      {"information_schema", "is a schema the server keeps"},
      {"pg_temp", "begins with pg_"},
      {"pg_catalog", "begins with pg_"},
      {"zelk-tenants", "begins with zelk-"},
      {" acme", "white space"},
      {std::string(64, 'a'), "longer than 63 bytes"},
  };
  for (const Refused& r : refused) {
    auto [tenant, err] = server_->GetTenant(r.name);
    EXPECT_FALSE(tenant) << r.name;
    EXPECT_NE(err.Message().find(r.says), std::string::npos) << r.name << ": " << err.Message();
  }
}

// A login per tenant: the tenant's role may use its own schema only, and
// the connections every tenant shares take it for each statement and never
// keep it.
TEST_F(SchemaPlacement, APerTenantLoginReachesOnlyItsOwnSchema) {
  withTenantLogins("schema-secret");
  server_->SetConnBudget(1);  // every statement on the one connection
  auto acme = open("acme");
  auto globex = open("globex");
  ASSERT_TRUE(acme && globex);
  // Every path of a tenant's statements runs under its role.
  ASSERT_OK(insertNote(*acme, "a1"));
  ASSERT_OK(insertNote(*globex, "g1"));
  ASSERT_OK(acme->Exec("UPDATE schemanote SET text = ? WHERE text = ?", {"a2", "a1"}).err);
  EXPECT_EQ(texts(*acme), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1"}));
  const std::string acmeRole = server_->TenantLoginName("acme");
  std::string user;
  ASSERT_OK(acme->QueryRow("SELECT current_user").Scan(&user));
  EXPECT_EQ(user, acmeRole);
  auto [rows, qErr] = globex->Query("SELECT current_user AS u");
  ASSERT_OK(qErr);
  ASSERT_TRUE(rows.Next());
  ASSERT_OK(rows.Cursor().Scan(&user));
  EXPECT_EQ(user, server_->TenantLoginName("globex"));
  ASSERT_OK(rows.Close());
  // The shared connection is back under the server's login.
  ASSERT_OK(acme->Pool().QueryRow("SELECT current_user").Scan(&user));
  EXPECT_EQ(user, cfg_.User);
  // A tenant statement that fails ends its transaction, and its role with
  // it: the connection comes back clean, under the server's login.
  EXPECT_TRUE(
      acme->Exec("INSERT INTO schemanote (id, text, seq) VALUES (?, ?, ?)", {1, "dup", 0}).err);
  ASSERT_OK(acme->Pool().QueryRow("SELECT current_user").Scan(&user));
  EXPECT_EQ(user, cfg_.User);
  // The role is taken anew for each statement, whatever role a raw
  // statement left on the session: a tenant's statements never run as
  // another tenant's role.
  ASSERT_OK(acme->Pool().Exec("SET ROLE \"" + acmeRole + "\"").err);
  ASSERT_OK(globex->QueryRow("SELECT current_user").Scan(&user));
  EXPECT_EQ(user, server_->TenantLoginName("globex"));
  EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1"}));
  ASSERT_OK(acme->Pool().Exec("RESET ROLE").err);

  // The role itself, logged in with as its own login, reaches its schema
  // and nothing else: the server keeps tenants apart too.
  const zelk::TenantLogin login = zelk::detail::deriveTenantLogin(
      cfg_.TenantLoginSecret, "postgres", "acme", zelk::executorPostgres().maxLoginNameLength());
  ASSERT_EQ(login.Name, acmeRole);
  zelk::Cfg asAcme = cfg_;
  asAcme.User = login.Name;
  asAcme.Password = login.Password;
  auto [own, openErr] = zelk::sql::DB::Open("postgres", asAcme.dns(shared_->Name()));
  ASSERT_OK(openErr);
  long long n = -1;
  ASSERT_OK(own.QueryRow("SELECT COUNT(*) FROM \"acme\".\"SchemaNote\"").Scan(&n));
  EXPECT_EQ(n, 1);
  for (const char* sql :
       {"SELECT COUNT(*) FROM \"globex\".\"SchemaNote\"", "CREATE TABLE \"acme\".\"Extra\" (x int)",
        "CREATE TABLE public.\"Extra\" (x int)", "CREATE SCHEMA \"mine\""}) {
    zelk::Error err = own.Exec(sql).err;
    EXPECT_EQ(err.Category(), zelk::ErrorCategory::Permission) << sql << ": " << err.Message();
  }
  (void)own.Close();  // done with it
  for (const char* t : {"acme", "globex"}) {
    const std::string role = zelk::testenv::QuoteName("postgres", server_->TenantLoginName(t));
    EXPECT_OK(admin().Exec("DROP OWNED BY " + role + "; DROP ROLE " + role).err);
  }
}

// The server tells the client of no change of role, so a SET ROLE that an
// application's own statement sends on the shared pool would stay on the
// session for whichever tenant's work comes next (migrations and catalogue
// reads run under the session's role). Every raw path of a schema tenant's
// handle gives its connection back under the server's login; tenant
// statements cannot change the role at all.
TEST_F(SchemaPlacement, ARoleSetByTheApplicationsOwnStatementsNeverOutlivesThem) {
  withTenantLogins("raw-role-secret");
  server_->SetConnBudget(1);  // every statement on the one connection
  auto acme = open("rawacme");
  auto globex = open("rawglobex");
  ASSERT_TRUE(acme && globex);
  const std::string other = server_->TenantLoginName("rawglobex");
  const std::string setRole = "SET ROLE \"" + other + "\"";
  const std::string setConfig = "SELECT set_config('role', '" + other + "', false)";
  struct RawPath {
    const char* name;
    std::function<zelk::Error()> run;
  };
  const std::vector<RawPath> paths = {
      {"Pool().Exec", [&] { return acme->Pool().Exec(setRole).err; }},
      {"Pool().QueryRow",
       [&] {
         std::string v;
         return acme->Pool().QueryRow(setConfig).Scan(&v);
       }},
      {"Tx committed",
       [&] {
         auto [tx, err] = acme->Begin();
         if (err) return err;
         if (zelk::Error e = tx.Exec(setRole).err) return e;
         return tx.Commit();
       }},
      {"Stmt of the pool",
       [&] {
         auto [stmt, err] = acme->Prepare("SELECT set_config('role', $1, false)");
         if (err) return err;
         std::string v;
         return stmt.QueryRow({other}).Scan(&v);
       }},
      {"Conn",
       [&] {
         auto [conn, err] = acme->AcquireConn();
         if (err) return err;
         if (zelk::Error e = conn.Exec(setRole).err) return e;
         return conn.Close();
       }},
  };
  for (const RawPath& path : paths) {
    SCOPED_TRACE(path.name);
    ASSERT_OK(path.run());
    std::string user;
    ASSERT_OK(acme->Pool().QueryRow("SELECT current_user").Scan(&user));
    EXPECT_EQ(user, cfg_.User);
  }
  // The next tenant's creation runs under the server's login: its schema
  // is made, and owned by that login.
  ASSERT_OK(acme->Pool().Exec(setRole).err);
  auto initech = open("rawinitech");
  ASSERT_TRUE(initech);
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM pg_namespace WHERE nspname = 'rawinitech' AND "
                       "nspowner = (SELECT oid FROM pg_roles WHERE rolname = '" +
                       cfg_.User + "')"),
            1);
  // A tenant statement may not change the role: refused before it is sent.
  for (const std::string& sql : {setRole, setConfig, std::string("RESET ROLE"),
                                 std::string("SET SESSION AUTHORIZATION DEFAULT")}) {
    EXPECT_TRUE(acme->Exec(sql).err) << sql;
  }
  for (const char* t : {"rawacme", "rawglobex", "rawinitech"}) {
    EXPECT_OK(server_->DropTenant(t));
  }
}

// Suspending a schema tenant refuses its calls and forgets its compiler,
// while the pool every tenant shares keeps its connections and the other
// tenants go on; dropping it removes its schema and its role, and a drop
// runs again from wherever the last one stopped.
TEST_F(SchemaPlacement, SuspendResumeAndDropOneSchemaTenant) {
  withTenantLogins("lifecycle-secret");
  const std::string hostile = "o\"neil'; DROP SCHEMA globex --";
  auto acme = open("lcacme");
  auto globex = open("lcglobex");
  auto weird = open(hostile);
  ASSERT_TRUE(acme && globex && weird);
  ASSERT_OK(insertNote(*acme, "a1"));
  ASSERT_OK(insertNote(*globex, "g1"));
  ASSERT_OK(insertNote(*weird, "w1"));
  const std::string acmeRole = server_->TenantLoginName("lcacme");
  const std::string sessions =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
      "pg_backend_pid()";
  const long long sessionsBefore = adminCount(sessions);
  ASSERT_GE(sessionsBefore, 1);
  auto unavailable = [](const zelk::Error& err) {
    return err.Category() == zelk::ErrorCategory::TenantUnavailable;
  };

  // Writes suspended: acme reads, does not write.
  ASSERT_OK(server_->SuspendTenant("lcacme", {.Level = zelk::TenantSuspension::Writes}));
  EXPECT_EQ(texts(*acme), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(unavailable(insertNote(*acme, "refused")));
  // Wholly suspended: nothing of acme runs, nor is it got again; globex
  // goes on, on the shared pool's connections, none of them closed.
  ASSERT_OK(server_->SuspendTenant("lcacme"));
  EXPECT_TRUE(unavailable(zelk::Find<SchemaNote>("id > ?", 0)(*acme).err));
  EXPECT_TRUE(unavailable(acme->Exec("DELETE FROM schemanote").err));
  EXPECT_TRUE(unavailable(server_->GetTenant("lcacme").err));
  EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(adminCount(sessions), sessionsBefore);
  // Resumed: acme works again, with a compiler made anew.
  ASSERT_OK(server_->ResumeTenant("lcacme"));
  EXPECT_EQ(texts(*acme), (std::vector<std::string>{"a1"}));
  auto [resumed, resumedErr] = server_->GetTenant("lcacme");
  ASSERT_OK(resumedErr);
  EXPECT_NE(resumed->GetCompiler().get(), acme->GetCompiler().get());

  // Dropped: the schema with its rows and the role are gone, the handles
  // refuse, the other tenants are untouched.
  ASSERT_OK(server_->DropTenant("lcacme"));
  ASSERT_OK(server_->DropTenant(hostile));
  const std::string schemas =
      "SELECT COUNT(*) FROM pg_namespace WHERE nspname IN ('lcacme', "
      "'lcglobex', 'o\"neil''; DROP SCHEMA globex --')";
  EXPECT_EQ(adminCount(schemas), 1);
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM pg_roles WHERE rolname = '" + acmeRole + "'"), 0);
  zelk::Error dropped = zelk::Find<SchemaNote>("id > ?", 0)(*acme).err;
  EXPECT_TRUE(unavailable(dropped));
  EXPECT_NE(dropped.Message().find("was dropped"), std::string::npos) << dropped.Message();
  EXPECT_EQ(texts(*globex), (std::vector<std::string>{"g1"}));
  // Dropping again, or a tenant that never was, succeeds.
  EXPECT_OK(server_->DropTenant("lcacme"));
  EXPECT_OK(server_->DropTenant("never-was"));

  // Got again: a new, empty tenant with its role made anew, working under it.
  auto fresh = open("lcacme");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(texts(*fresh), (std::vector<std::string>{}));
  ASSERT_OK(insertNote(*fresh, "a2"));
  std::string user;
  ASSERT_OK(fresh->QueryRow("SELECT current_user").Scan(&user));
  EXPECT_EQ(user, acmeRole);
  // A drop that stopped after the schema (here dropped behind the
  // library's back) is finished by running it again: the role goes too.
  ASSERT_OK(admin().Exec("DROP SCHEMA \"lcacme\" CASCADE").err);
  ASSERT_OK(server_->DropTenant("lcacme"));
  EXPECT_EQ(adminCount("SELECT COUNT(*) FROM pg_roles WHERE rolname = '" + acmeRole + "'"), 0);
  EXPECT_EQ(adminCount(schemas), 1);
  ASSERT_OK(server_->DropTenant("lcglobex"));
  EXPECT_EQ(adminCount(schemas), 0);
}

TEST(SchemaPlacementSettings, OnlyPostgresPlacesTenantsInSchemas) {
  for (const char* driver : {"mysql", "mssql"}) {
    zelk::Cfg cfg{.Driver = driver, .Host = "127.0.0.1", .Port = 1};
    cfg.Placement = zelk::Placement::Schema;
    zelk::Error err = cfg.Validate();
    EXPECT_NE(err.Message().find("Cfg.Placement"), std::string::npos) << driver;
    auto server = zelk::NewZELK(cfg);
    auto [tenant, getErr] = server->GetTenant("acme");
    EXPECT_FALSE(tenant);
    EXPECT_EQ(getErr.Message(), err.Message());
  }
  zelk::Cfg pg{.Driver = "postgres"};
  EXPECT_EQ(pg.SharedDatabaseName(), "zelk_tenants");
  pg.SharedDatabase = "app_tenants";
  EXPECT_EQ(pg.SharedDatabaseName(), "app_tenants");
}

// Tenants placed as schemas are told apart in events and metrics though
// they share one pool: each statement names its own tenant, and the
// snapshot counts each one's statements.
TEST_F(SchemaPlacement, EventsAndMetricsNameEachSchemaTenant) {
  struct Tenants : zelk::Observer {
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<std::string> migrated;
    void OnStatementEnd(const zelk::StatementInfo& s, const zelk::StatementResult& r) override {
      std::lock_guard lock(mu);
      seen.push_back(std::string(s.tenant) + " " + std::string(s.server) + " " +
                     std::to_string(r.rows));
    }
    void OnMigration(const zelk::MigrationEvent& e) override {
      std::lock_guard lock(mu);
      if (e.phase == zelk::MigrationPhase::Finished) migrated.push_back(std::string(e.tenant));
    }
  };
  auto observer = std::make_shared<Tenants>();
  server_->SetObserver(observer);
  server_->EnableMetrics();
  auto a = open("alpha");
  auto b = open("beta");
  ASSERT_TRUE(a && b);
  ASSERT_OK(insertNote(*a, "one"));
  ASSERT_OK(insertNote(*b, "two"));
  ASSERT_OK(insertNote(*b, "three"));
  EXPECT_EQ(observer->migrated, (std::vector<std::string>{"alpha", "beta"}));
  const std::string at = " postgres://" + cfg_.Host + ":" + std::to_string(cfg_.Port) + " 1";
  EXPECT_EQ(observer->seen, (std::vector<std::string>{"alpha" + at, "beta" + at, "beta" + at}));

  const zelk::MetricsSnapshot m = server_->Metrics();
  std::map<std::string, std::uint64_t> statements;
  for (const auto& t : m.Tenants) statements[t.Tenant] = t.Statements;
  EXPECT_EQ(statements, (std::map<std::string, std::uint64_t>{{"alpha", 1}, {"beta", 2}}));
  server_->SetObserver(nullptr);
}

}  // namespace
