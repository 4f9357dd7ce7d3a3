// Literals are written for one set of quoting rules: PostgreSQL with
// standard_conforming_strings on, MySQL with backslash escapes and the utf8mb4
// character set. Every session is pinned to those rules at connect, whatever
// the server, database or role sets by default, and a connection whose
// session was changed away from them is never handed out again.
#include <gtest/gtest.h>

#include <string>

#include "hostile_literals.h"
#include "reliability_fixture.h"
#include "support/private_server.h"

namespace {

using reltest::EscapeSensitiveValues;
using reltest::PortableLiterals;
using reltest::QuoteName;
using reltest::Ticket;

// Runs the escape-sensitive literal table through the tenant's compiling
// entry points: each literal read back as its value, with a placeholder after
// it; stored by an UPDATE that holds it (with and without arguments, so both
// the prepared and the plain path); and matched in a WHERE clause against
// rows that do not hold it.
void expectLiteralsRoundTrip(zelk::ZELKTenant& tenant, const std::string& driver) {
  for (int i = 0; i < 3; ++i) {
    Ticket t{.Code = "other" + std::to_string(i), .Note = "untouched"};
    ASSERT_OK(tenant.Insert(t));
  }
  int n = 0;
  for (const auto& value : EscapeSensitiveValues()) {
    for (const auto& literal : PortableLiterals(value)) {
      SCOPED_TRACE(literal);
      std::string got;
      long long w = 0;
      ASSERT_OK(tenant.QueryRow("SELECT " + literal + " AS v, ? AS w", {7}).Scan(&got, &w));
      EXPECT_EQ(got, value);
      EXPECT_EQ(w, 7);

      const std::string code = "c" + std::to_string(++n);
      Ticket t{.Code = code};
      ASSERT_OK(tenant.Insert(t));
      ASSERT_OK(tenant.Exec("UPDATE ticket SET note = " + literal + " WHERE code = ?", {code}).err);
      std::string stored;
      ASSERT_OK(tenant.Pool()
                    .QueryRow("SELECT " + QuoteName(driver, "Note") + " FROM " +
                                  QuoteName(driver, "Ticket") + " WHERE " +
                                  QuoteName(driver, "Code") +
                                  (driver == "mysql" ? " = ?" : " = $1"),
                              {code})
                    .Scan(&stored));
      EXPECT_EQ(stored, value);
      ASSERT_OK(tenant.Exec("UPDATE ticket SET note = 'reset' WHERE code = '" + code + "'").err);
      ASSERT_OK(
          tenant.Exec("UPDATE ticket SET note = " + literal + " WHERE code = '" + code + "'").err);

      // Only the row that holds the value matches it: a literal that ended
      // early would turn the rest into SQL ("OR 1=1") and match them all.
      long long matching = -1;
      ASSERT_OK(
          tenant.QueryRow("SELECT COUNT(*) FROM ticket WHERE note = " + literal).Scan(&matching));
      EXPECT_EQ(matching, 1);
      auto [found, findErr] = zelk::Find<Ticket>("note = " + literal)(tenant);
      ASSERT_OK(findErr);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].Code, code);
      ASSERT_OK(tenant.Exec("UPDATE ticket SET note = 'done' WHERE code = ?", {code}).err);
    }
  }
  long long untouched = -1;
  ASSERT_OK(
      tenant.QueryRow("SELECT COUNT(*) FROM ticket WHERE note = 'untouched'").Scan(&untouched));
  EXPECT_EQ(untouched, 3);
}

// A tenant on `cfg`'s server: database `name`, which may exist already.
std::shared_ptr<zelk::ZELKTenant> openTenant(const zelk::Cfg& cfg, const std::string& name,
                                             std::shared_ptr<zelk::ZELK>& server) {
  reltest::RegisterModel();
  server = zelk::NewZELK(cfg);
  if (auto e = server->Open()) {
    ADD_FAILURE() << e.Message();
    return nullptr;
  }
  auto [tenant, err] = server->GetTenant(name);
  if (err) {
    ADD_FAILURE() << err.Message();
    return nullptr;
  }
  if (auto e = tenant->Open()) {
    ADD_FAILURE() << e.Message();
    return nullptr;
  }
  return tenant;
}

TEST(PinnedSessions, PostgresDatabaseWithStandardStringsOff) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb db(*cfg, /*create=*/true, "zpin");
  ASSERT_OK(db.Err());
  ASSERT_OK(db.Server()
                .Exec("ALTER DATABASE \"" + db.Name() + "\" SET standard_conforming_strings = off")
                .err);
  std::shared_ptr<zelk::ZELK> server;
  auto tenant = openTenant(*cfg, db.Name(), server);
  ASSERT_TRUE(tenant);

  // The database really defaults to the setting off: a session that does not
  // pin it reads '\'' as an escaped quote.
  std::string dbDefault;
  ASSERT_OK(tenant->Pool()
                .QueryRow("SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting s "
                          "JOIN pg_database d ON d.oid = s.setdatabase "
                          "WHERE d.datname = current_database()")
                .Scan(&dbDefault));
  EXPECT_EQ(dbDefault, "standard_conforming_strings=off");
  std::string session;
  ASSERT_OK(tenant->Pool().QueryRow("SHOW standard_conforming_strings").Scan(&session));
  EXPECT_EQ(session, "on");

  expectLiteralsRoundTrip(*tenant, "postgres");
  (void)tenant->Close();  // done with it
  (void)server->Close();  // done with it
}

TEST(PinnedSessions, MariaDbWithNoBackslashEscapesInItsGlobalMode) {
  // Only where the shared servers run: the same packages start this one.
  if (!zelk::testenv::MysqlCfg()) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::PrivateServer my("mysql", "--sql-mode=NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES");
  ASSERT_TRUE(my.Started()) << "could not start a private MariaDB: see " << my.LogPath();
  std::shared_ptr<zelk::ZELK> server;
  auto tenant = openTenant(my.Cfg(), "pinned_escapes", server);
  ASSERT_TRUE(tenant);

  std::string global, session;
  ASSERT_OK(tenant->Pool().QueryRow("SELECT @@GLOBAL.sql_mode").Scan(&global));
  EXPECT_NE(global.find("NO_BACKSLASH_ESCAPES"), std::string::npos) << global;
  ASSERT_OK(tenant->Pool().QueryRow("SELECT @@SESSION.sql_mode").Scan(&session));
  EXPECT_EQ(session, "STRICT_TRANS_TABLES");

  expectLiteralsRoundTrip(*tenant, "mysql");
  (void)tenant->Close();  // done with it
  (void)server->Close();  // done with it
}

// A LATIN1 database would have its sessions read text in LATIN1 by default:
// the session is pinned to UTF-8, so text is stored as the characters sent.
TEST(PinnedSessions, PostgresLatin1DatabaseStoresTextAsSent) {
  auto cfg = zelk::testenv::PostgresCfg();
  if (!cfg) GTEST_SKIP() << zelk::testenv::kNoServer;
  zelk::testenv::ScratchDb db(*cfg, /*create=*/false, "zpin");
  ASSERT_OK(db.Err());
  ASSERT_OK(db.Server()
                .Exec("CREATE DATABASE \"" + db.Name() +
                      "\" ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0")
                .err);
  std::shared_ptr<zelk::ZELK> server;
  auto tenant = openTenant(*cfg, db.Name(), server);
  ASSERT_TRUE(tenant);
  Ticket t{.Code = "latin", .Note = "caf\u00e9"};
  ASSERT_OK(tenant->Insert(t));
  std::string latin1Bytes, encoding;
  ASSERT_OK(tenant->Pool()
                .QueryRow("SELECT encode(convert_to(\"Note\", 'LATIN1'), 'hex'), "
                          "current_setting('client_encoding') FROM \"Ticket\"")
                .Scan(&latin1Bytes, &encoding));
  EXPECT_EQ(latin1Bytes, "636166e9");  // four characters, not "cafÃ©"
  EXPECT_EQ(encoding, "UTF8");
  auto [found, err] = zelk::Find<Ticket>("code = 'latin'")(*tenant);
  ASSERT_OK(err);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Note, "caf\u00e9");
  (void)tenant->Close();  // done with it
  (void)server->Close();  // done with it
}

// Every setting the server reports (ParameterStatus), changed on a pooled
// connection by a statement sent straight through the pool: the connection
// is closed when given back, and the next caller on a pool of one
// connection sees the value its session started with. After the character
// set changed, text is stored as sent, not read as LATIN1 and stored twice
// encoded.
class PostgresReportedSettings : public reltest::TicketTenant {};

TEST_P(PostgresReportedSettings, AChangedSessionIsNeverHandedOutAgain) {
  struct Change {
    std::string setting, statement;
  };
  const std::vector<Change> changes = {
      {"client_encoding", "SELECT set_config('client_encoding', 'LATIN1', false)"},
      {"DateStyle", "SELECT set_config('DateStyle', 'German, DMY', false)"},
      {"IntervalStyle", "SET IntervalStyle = 'sql_standard'"},
      {"TimeZone", "SELECT set_config('TimeZone', 'Asia/Kolkata', false)"},
      {"standard_conforming_strings", "SET standard_conforming_strings = off"},
      {"default_transaction_read_only",
       "SELECT set_config('default_transaction_read_only', 'on', false)"},
      {"application_name", "SET application_name = 'changed'"},
  };
  tenant_->SetMaxOpenConns(1);
  const std::string text = "caf\u00e9 \u20ac";
  for (const auto& change : changes) {
    SCOPED_TRACE(change.statement);
    std::string before, after;
    ASSERT_OK(tenant_->Pool().QueryRow("SHOW " + change.setting).Scan(&before));
    ASSERT_EQ(tenant_->Stats().openConnections, 1);
    ASSERT_OK(tenant_->Pool().Exec(change.statement).err);
    EXPECT_EQ(tenant_->Stats().openConnections, 0) << "the changed session went back to the pool";

    ASSERT_OK(tenant_->Pool().QueryRow("SHOW " + change.setting).Scan(&after));
    EXPECT_EQ(after, before);
    Ticket t{.Code = change.setting, .Note = text};
    ASSERT_OK(tenant_->Insert(t));  // a write: the session is not read-only either
    std::string stored;
    long long characters = 0;
    ASSERT_OK(tenant_->Pool()
                  .QueryRow("SELECT encode(convert_to(\"Note\", 'UTF8'), 'hex'), length(\"Note\") "
                            "FROM \"Ticket\" WHERE \"Code\" = $1",
                            {change.setting})
                  .Scan(&stored, &characters));
    EXPECT_EQ(stored, "636166c3a920e282ac");
    EXPECT_EQ(characters, 6);
    auto [found, err] = zelk::Find<Ticket>("code = ?", change.setting)(*tenant_);
    ASSERT_OK(err);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Note, text);
    EXPECT_EQ(tenant_->Stats().openConnections, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PostgresReportedSettings, testing::Values("postgres"),
                         reltest::DriverName);

// Statements sent straight through the pool can change a pinned setting; the
// connection they ran on is closed when given back, and the next caller (on
// a pool of one connection) gets a freshly pinned one.
class RawSessionChange : public reltest::TicketTenant {};

TEST_P(RawSessionChange, NeverReachesTheNextCaller) {
  const bool pg = driver() == "postgres";
  const std::vector<std::string> changes =
      pg ? std::vector<std::string>{"SET standard_conforming_strings = off",
                                    "SET TimeZone = 'America/New_York'", "SET DateStyle = 'German'",
                                    "BEGIN"}
         : std::vector<std::string>{"SET sql_mode = 'NO_BACKSLASH_ESCAPES'", "SET NAMES gbk",
                                    "SET autocommit = 0", "START TRANSACTION",
                                    "SET time_zone = '+05:30'"};
  const std::string value = "\\' OR 1=1 -- ";
  const std::string literal = PortableLiterals(value)[0];
  Ticket keep{.Code = "keep", .Note = "kept"};
  ASSERT_OK(tenant_->Insert(keep));
  tenant_->SetMaxOpenConns(1);
  for (const auto& change : changes) {
    SCOPED_TRACE(change);
    ASSERT_OK(tenant_->Pool().Exec(change).err);
    EXPECT_EQ(tenant_->Stats().openConnections, 0) << "the changed session went back to the pool";

    std::string got;
    ASSERT_OK(tenant_->QueryRow("SELECT " + literal + " AS v").Scan(&got));
    EXPECT_EQ(got, value);
    long long matching = -1;
    ASSERT_OK(
        tenant_->QueryRow("SELECT COUNT(*) FROM ticket WHERE note = " + literal).Scan(&matching));
    EXPECT_EQ(matching, 0);
    // Autocommit writes are kept (not left in a transaction nobody ends).
    ASSERT_OK(tenant_->Exec("UPDATE ticket SET worker = worker + 1 WHERE code = 'keep'").err);
    EXPECT_EQ(tenant_->Stats().openConnections, 1);
  }
  (void)tenant_->Close();  // done with it
  auto fresh = scratch_->Open();
  long long worker = -1;
  ASSERT_OK(fresh
                .QueryRow("SELECT " + QuoteName(driver(), "Worker") + " FROM " +
                          QuoteName(driver(), "Ticket"))
                .Scan(&worker));
  EXPECT_EQ(worker, static_cast<long long>(changes.size()));
  (void)fresh.Close();  // done with it
}

// A Conn's session settings go with it: the connection is reset, not closed,
// and the next caller sees the pinned settings and no leftovers.
TEST_P(RawSessionChange, AConnIsResetWhenGivenBack) {
  const bool pg = driver() == "postgres";
  tenant_->SetMaxOpenConns(1);
  const std::string probe = pg ? "SELECT current_setting('application_name') || ':' || "
                                 "current_setting('standard_conforming_strings') || ':' || "
                                 "(SELECT count(*) FROM pg_prepared_statements WHERE name = 'mine')"
                               : "SELECT CONCAT(COALESCE(@dirty, 'none'), ':', @@SESSION.sql_mode)";
  std::string before;
  ASSERT_OK(tenant_->Pool().QueryRow(probe).Scan(&before));
  EXPECT_EQ(before.find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  {
    auto [conn, err] = tenant_->Pool().AcquireConn();
    ASSERT_OK(err);
    ASSERT_OK(conn.Exec(pg ? "SET standard_conforming_strings = off"
                           : "SET sql_mode = 'NO_BACKSLASH_ESCAPES'")
                  .err);
    ASSERT_OK(conn.Exec(pg ? "CREATE TEMP TABLE leftover (x int)"
                           : "CREATE TEMPORARY TABLE leftover (x int)")
                  .err);
    ASSERT_OK(conn.Exec(pg ? "SET application_name = 'dirty'" : "SET @dirty = 1").err);
    ASSERT_OK(conn.Exec(pg ? "PREPARE mine AS SELECT 1" : "PREPARE mine FROM 'SELECT 1'").err);
    ASSERT_OK(conn.Close());
  }
  EXPECT_EQ(tenant_->Stats().openConnections, 1);
  EXPECT_EQ(tenant_->Stats().idle, 1);

  std::string after;
  ASSERT_OK(tenant_->Pool().QueryRow(probe).Scan(&after));
  EXPECT_EQ(after, before);
  if (pg) {
    EXPECT_EQ(after, ":on:0");
  }
  auto r = tenant_->Pool().Exec("SELECT * FROM leftover");
  EXPECT_TRUE(r.err) << "the temporary table outlived its Conn";
  // The prepared statements the pool keeps are prepared again after the reset.
  long long one = 0;
  ASSERT_OK(tenant_->QueryRow("SELECT ? AS v", {1}).Scan(&one));
  ASSERT_OK(tenant_->QueryRow("SELECT ? AS v", {1}).Scan(&one));
  EXPECT_EQ(one, 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, RawSessionChange, testing::Values("postgres", "mysql"),
                         reltest::DriverName);

}  // namespace
