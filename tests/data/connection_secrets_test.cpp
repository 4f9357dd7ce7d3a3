// Connection settings that could leak the password or reach another place
// than meant: hostile hosts and passwords through NewZELK, Open and
// GetTenant on every driver, and malformed connection strings through the
// access layer. No error may hold the password; a host is refused naming
// the setting, or the connection goes to that host and the configured port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sql/redact.h"
#include "support/test_servers.h"
#include "zelk/dbcontext.h"
#include "zelk/sql/sql.h"

namespace {

using zelk::Cfg;

// A password that holds what each connection-string form treats specially,
// and a word that appears nowhere else.
const std::string kPassword = "Pw9@[::1]/db:77?sslmode=disable&x=%41%zz;PWD={q}'\"";
const std::string kMarker = "Pw9";

// What the calls say for a handle with these settings: Open (or, when it
// opens, the Ping that connects) and GetTenant.
struct Outcome {
  std::string open, tenant;
};

Outcome tryHandle(const Cfg& cfg) {
  auto handle = zelk::NewZELK(cfg);
  handle->SetTimeouts({.connect = std::chrono::seconds(3)});
  Outcome out;
  zelk::Error opened = handle->Open();
  out.open = (opened ? opened : handle->Ping()).Message();
  auto [tenant, err] = handle->GetTenant("secrets_probe");
  out.tenant = err.Message();
  if (tenant) (void)tenant->Close();
  (void)handle->Close();
  return out;
}

void expectNoPassword(const std::string& message, const std::string& where) {
  EXPECT_EQ(message.find(kMarker), std::string::npos) << where << ": " << message;
  EXPECT_EQ(message.find("%41%zz"), std::string::npos) << where << ": " << message;
  EXPECT_EQ(message.find("Pw9%40"), std::string::npos) << where << ": " << message;
}

// Hosts that no form can carry as meant are refused by Open and GetTenant
// with an error naming Cfg.Host, before anything connects.
TEST(ConnectionSecrets, HostileHostsAreRefusedNamingTheSetting) {
  struct Case {
    const char* host;
    bool sqlServerTakesIt;  // "host/instance" is SQL Server's form
  };
  const Case cases[] = {
      {"[::1", false},        {"127.0.0.1/x", true},
      {"127.0.0.1:1", false}, {"127.0.0.1:1/x", false},
      {"h@evil", false},      {"h?sslmode=disable", false},
      {"a,b", false},         {"", false},
      {"h;PWD=x", false},     {"h}", false},
      {"h x", false},         {"[::1]:5432", false},
      {"::1::1::", false},
  };
  for (const char* driver : {"postgres", "mysql", "mssql"}) {
    for (const Case& c : cases) {
      if (std::string(driver) == "mssql" && c.sqlServerTakesIt) continue;
      SCOPED_TRACE(std::string(driver) + " host '" + c.host + "'");
      Cfg cfg{.Driver = driver, .Host = c.host, .Port = 1, .User = "u", .Password = kPassword};
      Outcome out = tryHandle(cfg);
      const std::string want = std::string("Cfg.Host \"") + c.host + "\"";
      EXPECT_EQ(out.open.rfind(want, 0), 0u) << out.open;
      EXPECT_EQ(out.tenant.rfind(want, 0), 0u) << out.tenant;
      expectNoPassword(out.open, "Open");
      expectNoPassword(out.tenant, "GetTenant");
    }
  }
}

TEST(ConnectionSecrets, HostileEntriesOfHostsAreRefusedNamingTheEntry) {
  for (const char* entry : {"h:0", "h:99999", "h:1/x", "[::1", "h@x:1", "::1:5432x"}) {
    SCOPED_TRACE(entry);
    Cfg cfg{
        .Driver = "postgres", .Host = "127.0.0.1", .Port = 1, .User = "u", .Password = kPassword};
    cfg.Hosts = {"127.0.0.2:5", entry};
    Outcome out = tryHandle(cfg);
    EXPECT_EQ(out.open.rfind(std::string("Cfg.Hosts[1] \"") + entry + "\"", 0), 0u) << out.open;
    expectNoPassword(out.open, "Open");
  }
  Cfg mssql{.Driver = "mssql", .Host = "h", .User = "u", .Password = kPassword};
  mssql.Hosts = {"h2:1433"};
  EXPECT_EQ(tryHandle(mssql).open.rfind("Cfg.Hosts:", 0), 0u);
}

// An IPv6 address, bare or in brackets, is a host: the connection goes to it
// on the configured port (nothing listens there: the test servers listen on
// 127.0.0.1), and the client's message says so without the password.
TEST(ConnectionSecrets, IPv6HostsReachThatAddressOnTheConfiguredPort) {
  for (const char* driver : {"postgres", "mysql"}) {
    auto server = zelk::testenv::ServerCfg(driver);
    if (!server) GTEST_SKIP() << zelk::testenv::kNoServer;
    for (const char* host : {"::1", "[::1]"}) {
      SCOPED_TRACE(std::string(driver) + " " + host);
      Cfg cfg = *server;
      cfg.Host = host;
      cfg.Password = kPassword;
      Outcome out = tryHandle(cfg);
      ASSERT_FALSE(out.open.empty());
      EXPECT_NE(out.open.find("::1"), std::string::npos) << out.open;
      if (std::string(driver) == "postgres") {
        EXPECT_NE(out.open.find("port " + std::to_string(cfg.Port)), std::string::npos) << out.open;
      }
      EXPECT_FALSE(out.tenant.empty());
      expectNoPassword(out.open, "Open");
      expectNoPassword(out.tenant, "GetTenant");
    }
  }
}

// The server refuses the password: its message, and every later one, holds
// none of it.
TEST(ConnectionSecrets, RefusedLoginsDoNotQuoteThePassword) {
  for (const char* driver : {"postgres", "mysql"}) {
    auto server = zelk::testenv::ServerCfg(driver);
    if (!server) GTEST_SKIP() << zelk::testenv::kNoServer;
    SCOPED_TRACE(driver);
    Cfg cfg = *server;
    cfg.Password = kPassword;
    Outcome out = tryHandle(cfg);
    EXPECT_FALSE(out.open.empty());
    EXPECT_FALSE(out.tenant.empty());
    expectNoPassword(out.open, "Open");
    expectNoPassword(out.tenant, "GetTenant");
  }
  // SQL Server: nothing listens on port 1 of this host.
  Cfg mssql{.Driver = "mssql", .Host = "127.0.0.1", .Port = 1, .User = "u", .Password = kPassword};
  Outcome out = tryHandle(mssql);
  EXPECT_FALSE(out.open.empty());
  expectNoPassword(out.open, "Open");
  expectNoPassword(out.tenant, "GetTenant");
}

// Connection strings written by hand reach the client libraries' own
// parsers, which may quote them (libpq does): the password never comes back.
TEST(ConnectionSecrets, MalformedConnectionStringsAreRedacted) {
  struct Case {
    const char* driver;
    std::string dsn;
  };
  const Case cases[] = {
      {"postgres", "postgres://u:Pw9secret@[::1:5432/db"},
      {"postgres", "postgres://u:Pw9%40secret@[::1:5432/db?sslmode=require"},
      {"postgres", "postgres://u:Pw9secret@h:5432/db?nosuchoption=1"},
      {"postgres", "postgres://u:Pw9secret@h:5432/db%zz"},
      {"postgres", "postgres://u:Pw9secret@127.0.0.1:1/db?sslmode=bogus"},
      {"postgres", "host=h password=Pw9secret port=x"},
      {"postgres", "host=h password='Pw9 secret' sslmode=bogus"},
      {"mysql", "u:Pw9secret@tcp([::1:3306)/db"},
      {"mysql", "u:Pw9secret@tcp(h:1)/db?nosuch=Pw9secret"},
      {"mssql", "sqlserver://u:Pw9secret@h:notaport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto [db, err] = zelk::sql::DB::Open(c.driver, c.dsn);
    if (!err) {
      db.SetTimeouts({.connect = std::chrono::seconds(3)});
      err = db.Ping();
      (void)db.Close();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find(kMarker), std::string::npos) << err.Message();
  }
}

// A password is replaced where it stands as itself; a short one that only
// spells part of a word leaves the word alone.
TEST(ConnectionSecrets, RedactionReplacesThePasswordNotWordsThatHoldIt) {
  namespace sd = zelk::sql::detail;
  struct Case {
    std::string text, secret, want;
  };
  const Case cases[] = {
      {"URI: \"postgres://u:pw@h\"", "pw", "URI: \"postgres://u:xxxxx@h\""},
      {"the application name", "p", "the application name"},
      {"user 'p' refused", "p", "user 'xxxxx' refused"},
      {"password authentication failed", "password", "xxxxx authentication failed"},
      {"u:a%40b@h and u:a@b@h", "a%40b", "u:xxxxx@h and u:xxxxx@h"},
      {"tokenLongSecret99tail", "LongSecret99", "tokenxxxxxtail"},
      {"u:s%2Fx@h", "s/x", "u:xxxxx@h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sd::RedactSecret(c.text, c.secret), c.want) << c.text;
  }
  struct Dsn {
    std::string dsn, password;
  };
  const Dsn dsns[] = {
      {"postgres://u:p%40ss@h:1/db?sslrootcert=/a@b", "p%40ss"},
      {"postgres://u:p@ss@h:1/db", "p@ss"},
      {"postgres://u@h/db", ""},
      {"sqlserver://sa:pw@h/inst?database=d", "pw"},
      {"u:p@ss@tcp(h:1)/db", "p@ss"},
      {"u:p(w)@unix(/run/x.sock)/db", "p(w)"},
      {"host=h password='a b\\'c' port=1", "a b'c"},
      {"host=h password = bare port=1", "bare"},
  };
  for (const Dsn& d : dsns) EXPECT_EQ(sd::DsnPassword(d.dsn), d.password) << d.dsn;
}

}  // namespace
