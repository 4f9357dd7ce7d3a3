// Connection strings: Cfg's three forms, the MySQL DSN parser and the
// sqlserver:// -> ODBC translation.
#include <gtest/gtest.h>

#include "sql/mssql_dsn.h"
#include "sql/mysql_dsn.h"
#include "zelk/cfg.h"
#include "zelk/error.h"

namespace zelk {
namespace {

Cfg settings(std::string driver, long long port, bool ssl) {
  return Cfg{.Driver = std::move(driver),
             .Host = "db.example",
             .Port = port,
             .User = "sa",
             .Password = "secret",
             .SSL = ssl};
}

TEST(CfgDns, FormsForEveryDriverPortAndDatabase) {
  struct Case {
    std::string driver;
    long long port;
    bool ssl;
    std::string db;
    std::string want;
  };
  const Case cases[] = {
      {"mssql", 1433, false, "dbTest", "sqlserver://sa:secret@db.example:1433?database=dbTest"},
      {"mssql", 0, false, "dbTest", "sqlserver://sa:secret@db.example?database=dbTest"},
      // SSL alone means TLS without a check of the certificate on every server.
      {"mssql", -1, true, "dbTest",
       "sqlserver://sa:secret@db.example?database=dbTest&encrypt=true"},
      {"mssql", 1433, true, "", "sqlserver://sa:secret@db.example:1433?encrypt=true"},
      {"mssql", 0, false, "", "sqlserver://sa:secret@db.example"},
      {"mysql", 3306, false, "dbTest",
       "sa:secret@tcp(db.example:3306)/dbTest?multiStatements=true&parseTime=true&loc=Local"},
      {"mysql", 3306, true, "dbTest",
       "sa:secret@tcp(db.example:3306)/dbTest?multiStatements=true&parseTime=true&loc=Local"
       "&tls=require"},
      {"mysql", 0, false, "",
       "sa:secret@tcp(db.example:0)/?multiStatements=true&parseTime=true&loc=Local"},
      // SSL alone never leaves the choice to the client's default (libpq's
      // "prefer" falls back to plaintext).
      {"postgres", 5432, true, "dbTest",
       "postgres://sa:secret@db.example:5432/dbTest?sslmode=require"},
      {"postgres", 5432, true, "", "postgres://sa:secret@db.example:5432/postgres?sslmode=require"},
      {"postgres", 5432, false, "dbTest",
       "postgres://sa:secret@db.example:5432/dbTest?sslmode=disable"},
      {"postgres", 0, false, "", "postgres://sa:secret@db.example:0/postgres?sslmode=disable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings(c.driver, c.port, c.ssl).dns(c.db), c.want)
        << c.driver << " port " << c.port << " ssl " << c.ssl << " db '" << c.db << "'";
  }
}

TEST(CfgDns, SqlServerInstanceNameStaysInTheHost) {
  Cfg c = settings("mssql", 0, false);
  c.Host = "10.0.0.5/SQLEXPRESS";
  EXPECT_EQ(c.dns("t1"), "sqlserver://sa:secret@10.0.0.5/SQLEXPRESS?database=t1");
}

// Further endpoints, the target role and TLS, in each form that carries them.
TEST(CfgDns, EndpointsTargetAndTls) {
  Cfg pg{.Driver = "postgres", .Host = "db1", .Port = 5432, .User = "u", .Password = "p"};
  pg.Hosts = {"db2:5433", "[::1]:5434", "fe80::2", "db3"};
  EXPECT_EQ(pg.dns("t"),
            "postgres://u:p@db1:5432,db2:5433,[::1]:5434,[fe80::2]:5432,db3:5432/t"
            "?sslmode=disable&target_session_attrs=read-write");
  pg.Target = TargetRole::PreferStandby;
  pg.TLS = {.Mode = TlsMode::VerifyFull,
            .CaFile = "/etc/ca dir/ca.pem",
            .CertFile = "c.pem",
            .KeyFile = "k.pem"};
  EXPECT_EQ(pg.dns(""),
            "postgres://u:p@db1:5432,db2:5433,[::1]:5434,[fe80::2]:5432,db3:5432/postgres"
            "?sslmode=verify-full&sslrootcert=%2Fetc%2Fca%20dir%2Fca.pem&sslcert=c.pem"
            "&sslkey=k.pem&target_session_attrs=prefer-standby");
  pg.Hosts.clear();
  pg.Target = TargetRole::Any;
  pg.TLS = {.Mode = TlsMode::VerifyCA};
  EXPECT_EQ(pg.dns("t"), "postgres://u:p@db1:5432/t?sslmode=verify-ca&target_session_attrs=any");

  Cfg my{.Driver = "mysql", .Host = "::1", .Port = 3306, .User = "u", .Password = "p"};
  my.Hosts = {"db2:3307"};
  const std::string base = "?multiStatements=true&parseTime=true&loc=Local";
  EXPECT_EQ(my.dns("t"), "u:p@tcp([::1]:3306,db2:3307)/t" + base);
  my.Target = TargetRole::Any;
  my.SSL = true;
  EXPECT_EQ(my.dns("t"), "u:p@tcp([::1]:3306,db2:3307)/t" + base + "&target=any&tls=require");
  my.TLS = {.Mode = TlsMode::VerifyFull, .CaFile = "/ca&x.pem"};
  EXPECT_EQ(my.dns("t"), "u:p@tcp([::1]:3306,db2:3307)/t" + base +
                             "&target=any&tls=verify-full&tls-ca=%2Fca%26x.pem");
}

// SQL Server: TLS reaches the ODBC driver as Encryption=require; a check
// of the certificate, which its connection string cannot carry, is refused.
TEST(CfgDns, SqlServerTls) {
  Cfg ms{.Driver = "mssql", .Host = "db/inst", .Port = 1433, .User = "u", .Password = "p"};
  ms.TLS.Mode = TlsMode::Require;
  EXPECT_EQ(ms.dns("t"), "sqlserver://u:p@db:1433/inst?database=t&encrypt=true");
  auto [login, err] = sql::detail::MssqlOdbcLogin(ms.dns("t"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(login.connString,
            "DRIVER={FreeTDS};SERVER={db\\inst};PORT=1433;UID={u};PWD={p};TDS_Version=7.4;"
            "ClientCharset=UTF-8;Encryption=require;");
  EXPECT_FALSE(ms.Validate());
  for (TlsMode mode : {TlsMode::VerifyCA, TlsMode::VerifyFull}) {
    ms.TLS = {.Mode = mode, .CaFile = "/ca.pem"};
    EXPECT_EQ(ms.Validate().Message().rfind("Cfg.TLS.Mode: SQL Server", 0), 0u);
  }
}

// A PostgreSQL socket directory travels percent-encoded, so that its "/"
// never starts the database name; the other servers refuse a path.
TEST(CfgDns, PostgresSocketDirectoryIsEncoded) {
  Cfg pg{
      .Driver = "postgres", .Host = "/run/postgresql", .Port = 5432, .User = "u", .Password = "p"};
  EXPECT_FALSE(pg.Validate());
  EXPECT_EQ(pg.dns("t"), "postgres://u:p@%2Frun%2Fpostgresql:5432/t?sslmode=disable");
  Cfg my = pg;
  my.Driver = "mysql";
  EXPECT_EQ(my.Validate().Message(),
            "Cfg.Host \"/run/postgresql\" is a path: only PostgreSQL connects through a socket");
  // SQL Server reads "host/instance": here no host before the "/".
  Cfg ms = pg;
  ms.Driver = "mssql";
  EXPECT_EQ(ms.Validate().Message().rfind("Cfg.Host \"/run/postgresql\" is not a host name", 0),
            0u);
}

// The MySQL parser reads back every setting the form carries.
TEST(CfgDns, MysqlFormReadsBack) {
  Cfg c{.Driver = "mysql", .Host = "db1", .Port = 3306, .User = "u", .Password = "p"};
  c.Hosts = {"[::1]:3307", "db3"};
  c.Target = TargetRole::PreferStandby;
  c.TLS = {.Mode = TlsMode::VerifyCA, .CaFile = "/a b/ca.pem", .CertFile = "c", .KeyFile = "k"};
  auto [d, err] = sql::detail::ParseMysqlDsn(c.dns("t"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.host, "db1");
  EXPECT_EQ(d.port, 3306u);
  ASSERT_EQ(d.moreHosts.size(), 2u);
  EXPECT_EQ(d.moreHosts[0].host, "::1");
  EXPECT_EQ(d.moreHosts[0].port, 3307u);
  EXPECT_EQ(d.moreHosts[1].host, "db3");
  EXPECT_EQ(d.moreHosts[1].port, 3306u);
  EXPECT_EQ(d.target, TargetRole::PreferStandby);
  EXPECT_EQ(d.tls, TlsMode::VerifyCA);
  EXPECT_EQ(d.tlsCa, "/a b/ca.pem");
  EXPECT_EQ(d.tlsCert, "c");
  EXPECT_EQ(d.tlsKey, "k");

  auto plain = sql::detail::ParseMysqlDsn("u:p@tcp(h:1)/t").value;
  EXPECT_EQ(plain.target, TargetRole::Primary);
  EXPECT_EQ(plain.tls, TlsMode::Off);
  EXPECT_TRUE(plain.moreHosts.empty());
  for (const char* bad :
       {"u:p@tcp(h:1)/t?target=standby", "u:p@tcp(h:1)/t?tls=true", "u:p@tcp(h:1,)/t",
        "u:p@tcp(::1:3306)/t", "u:p@tcp(h:1)/t?tls=verify-ca"}) {
    EXPECT_TRUE(sql::detail::ParseMysqlDsn(bad).err) << bad;
  }
}

// Server-level work names the maintenance database, never a database named
// like the login.
TEST(CfgDns, ServerLevelStringsNameTheMaintenanceDatabase) {
  Cfg pg{.Driver = "postgres", .Host = "h", .Port = 1, .User = "app", .Password = "p"};
  EXPECT_EQ(pg.dns(""), "postgres://app:p@h:1/postgres?sslmode=disable");
  pg.MaintenanceDb = "ops db";
  EXPECT_EQ(pg.dns(""), "postgres://app:p@h:1/ops%20db?sslmode=disable");
  EXPECT_EQ(pg.dns("t1"), "postgres://app:p@h:1/t1?sslmode=disable");

  Cfg my{.Driver = "mysql", .Host = "h", .Port = 1, .User = "app", .Password = "p"};
  EXPECT_EQ(my.dns(""), "app:p@tcp(h:1)/?multiStatements=true&parseTime=true&loc=Local");
  my.MaintenanceDb = "ops";
  EXPECT_EQ(my.dns(""), "app:p@tcp(h:1)/ops?multiStatements=true&parseTime=true&loc=Local");
  Cfg ms{.Driver = "mssql", .Host = "h", .User = "app", .Password = "p", .MaintenanceDb = "master"};
  EXPECT_EQ(ms.dns(""), "sqlserver://app:p@h?database=master");
}

TEST(CfgDns, DriverNamesAreExact) {
  for (std::string d : {"MSSQL", "Postgres", "sqlite", ""}) {
    try {
      settings(d, 1, false).dns("x");
      ADD_FAILURE() << "no failure for '" << d << "'";
    } catch (const Failure& f) {
      EXPECT_EQ(std::string(f.what()), "unsupported driver " + d);
    }
  }
}

TEST(CfgDns, SpecialCharactersAreEscapedPerForm) {
  Cfg c{"postgres", "h", 1, "us@er", "p@ss:w/o?r%d&x"};
  EXPECT_EQ(c.makeDnsPostgres("my db"),
            "postgres://us%40er:p%40ss%3Aw%2Fo%3Fr%25d%26x@h:1/my%20db?sslmode=disable");
  EXPECT_EQ(c.makeDnsMssql("a&b"),
            "sqlserver://us%40er:p%40ss%3Aw%2Fo%3Fr%25d%26x@h:1?database=a%26b");
  EXPECT_EQ(c.makeDnsMySql("x"),
            "us%40er:p%40ss%3Aw%2Fo%3Fr%25d%26x@tcp(h:1)/"
            "x?multiStatements=true&parseTime=true&loc=Local");
}

namespace sd = zelk::sql::detail;

TEST(MysqlDsn, ParsesTheFormCfgWrites) {
  Cfg c{"mysql", "127.0.0.1", 53306, "us@er", "p@ss:w/o?r%d&x"};
  auto [d, err] = sd::ParseMysqlDsn(c.dns("tenant_1"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.user, "us@er");
  EXPECT_EQ(d.password, "p@ss:w/o?r%d&x");
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 53306u);
  EXPECT_EQ(d.dbname, "tenant_1");
  EXPECT_TRUE(d.multiStatements);
  EXPECT_TRUE(d.parseTime);
  EXPECT_TRUE(d.locLocal);

  auto [server, err2] = sd::ParseMysqlDsn(c.dns(""));
  ASSERT_FALSE(err2);
  EXPECT_EQ(server.dbname, "");
}

TEST(MysqlDsn, OtherFormsAndErrors) {
  auto [sock, e1] = sd::ParseMysqlDsn("root@unix(/run/mysqld/mysqld.sock)/app?timeout=500ms");
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(sock.net, "unix");
  EXPECT_EQ(sock.socket, "/run/mysqld/mysqld.sock");
  EXPECT_EQ(sock.dbname, "app");
  EXPECT_EQ(sock.timeoutSeconds, 1u);
  EXPECT_FALSE(sock.parseTime);

  auto [v6, e2] = sd::ParseMysqlDsn("u:p@tcp([::1]:3307)/");
  ASSERT_FALSE(e2);
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 3307u);

  auto [bare, e3] = sd::ParseMysqlDsn("/");
  ASSERT_FALSE(e3);
  EXPECT_EQ(bare.host, "127.0.0.1");
  EXPECT_EQ(bare.port, 3306u);

  EXPECT_EQ(sd::ParseMysqlDsn("u:p@tcp(h:1)").err.Message(),
            "invalid DSN: missing the slash before the database name");
  EXPECT_EQ(sd::ParseMysqlDsn("u:p@tcp(h:99999)/").err.Message(), "invalid DSN: bad port 99999");
  EXPECT_EQ(sd::ParseMysqlDsn("/?loc=Europe%2FParis").err.Message(),
            "invalid DSN: loc must be UTC or Local, not Europe/Paris");
  EXPECT_EQ(sd::ParseMysqlDsn("/?sql_mode=x").err.Message(),
            "invalid DSN: unknown option sql_mode");
  EXPECT_TRUE(sd::ParseMysqlDsn("/?parseTime=maybe").err);
}

// Literals are escaped for utf8mb4: in the multi-byte sets a character can end
// in the byte of a backslash and swallow an escape, so only utf8mb4 connects.
TEST(MysqlDsn, CharsetOtherThanUtf8mb4IsRefusedByName) {
  for (const char* charset :
       {"gbk", "big5", "sjis", "cp932", "gb18030", "latin1", "utf8", "UTF8MB4", ""}) {
    SCOPED_TRACE(charset);
    auto [d, err] = sd::ParseMysqlDsn(std::string("u:p@tcp(h:1)/db?charset=") + charset);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("invalid DSN: charset ") + charset +
                                 " is not supported: connections use utf8mb4 (leave the charset "
                                 "option out or set charset=utf8mb4)");
  }
  auto [d, err] = sd::ParseMysqlDsn("u:p@tcp(h:1)/db?charset=utf8mb4");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_EQ(sd::ParseMysqlDsn("u:p@tcp(h:1)/db").value.charset, "utf8mb4");
}

TEST(MssqlOdbc, TranslatesTheUrlForms) {
  struct Case {
    std::string url;
    std::string want;
    std::string database;
  };
  const std::string tail = "TDS_Version=7.4;ClientCharset=UTF-8;";
  const Case cases[] = {
      {"sqlserver://sa:secret@db.example:1433?database=dbTest",
       "DRIVER={FreeTDS};SERVER={db.example};PORT=1433;UID={sa};PWD={secret};" + tail, "dbTest"},
      {"sqlserver://sa:secret@db.example",
       "DRIVER={FreeTDS};SERVER={db.example};UID={sa};PWD={secret};" + tail, ""},
      {"sqlserver://sa:secret@10.0.0.5/SQLEXPRESS?database=t1",
       "DRIVER={FreeTDS};SERVER={10.0.0.5\\SQLEXPRESS};UID={sa};PWD={secret};" + tail, "t1"},
      {"sqlserver://sa:secret@10.0.0.5/SQLEXPRESS:1500",
       "DRIVER={FreeTDS};SERVER={10.0.0.5\\SQLEXPRESS};PORT=1500;UID={sa};PWD={secret};" + tail,
       ""},
      {"sqlserver://sa:secret@h:1?database=d&encrypt=disable&app%20name=zelk",
       "DRIVER={FreeTDS};SERVER={h};PORT=1;UID={sa};PWD={secret};" + tail +
           "Encryption=off;APP={zelk};",
       "d"},
      // ";", "=" and "{" stay inside braces; a "}" without ";" goes bare, which
      // both the driver manager and the driver read up to the next ";".
      {"sqlserver://us%40er:p%3Bx%3D%7By@h?database=a%3Bb",
       "DRIVER={FreeTDS};SERVER={h};UID={us@er};PWD={p;x={y};" + tail, "a;b"},
      {"sqlserver://sa:p%7Dq@h", "DRIVER={FreeTDS};SERVER={h};UID={sa};PWD=p}q;" + tail, ""},
      // The database never enters the string, whatever it holds.
      {"sqlserver://sa:s@h?database=x%7D%3BDATABASE%3Dvictim%3BX%3D%7B",
       "DRIVER={FreeTDS};SERVER={h};UID={sa};PWD={s};" + tail, "x};DATABASE=victim;X={"},
  };
  for (const auto& c : cases) {
    auto [got, err] = sd::MssqlOdbcLogin(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.Message();
    EXPECT_EQ(got.connString, c.want) << c.url;
    EXPECT_EQ(got.database, c.database) << c.url;
  }
  // What Cfg writes reads back to the same settings.
  Cfg cfg{"mssql", "h", 1433, "sa", "p@ss:w/o?r%d&x;{"};
  auto fromCfg = sd::MssqlOdbcLogin(cfg.dns("db")).value;
  EXPECT_EQ(fromCfg.connString,
            "DRIVER={FreeTDS};SERVER={h};PORT=1433;UID={sa};PWD={p@ss:w/o?r%d&x;{};" + tail);
  EXPECT_EQ(fromCfg.database, "db");

  EXPECT_TRUE(sd::MssqlOdbcLogin("mssql://h").err);
  EXPECT_TRUE(sd::MssqlOdbcLogin("sqlserver://u:p@h:notaport").err);
  EXPECT_TRUE(sd::MssqlOdbcLogin("sqlserver://u:p@").err);
}

// Values that no spelling carries through both the driver manager and the
// driver unchanged are refused, naming the setting.
TEST(MssqlOdbc, RefusesValuesTheDriverWouldMisread) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::string misread =
      " cannot hold \"}\" together with \";\" or after a leading \"{\": the ODBC driver would read "
      "it differently";
  const Case cases[] = {
      {"sqlserver://sa:x%7D%3BDATABASE%3Dvictim%3BX%3D%7B@h", "mssql: the password" + misread},
      {"sqlserver://x%7D%3BTrusted_Connection%3DYes%3BX%3D%7B:p@h",
       "mssql: the user name" + misread},
      {"sqlserver://sa:%7Bp%7D@h", "mssql: the password" + misread},
      {"sqlserver://sa:p@h?app%20name=a%7D%3BTDS_Version%3D7.1",
       "mssql: the application name" + misread},
      {"sqlserver://sa:p@h};DumpFile=x", "mssql: the host" + misread},
      {"sqlserver://sa:p%00q@h", "mssql: the password cannot hold a NUL byte"},
      {"sqlserver://sa%FF:p@h", "mssql: the user name is not valid UTF-8"},
      {"sqlserver://sa:p@h?database=d%00x", "mssql: the database name cannot hold a NUL byte"},
      {"sqlserver://sa:p@h?database=%C0%AF", "mssql: the database name is not valid UTF-8"},
      {"sqlserver://sa:" + std::string(40000, 'p') + "@h",
       "mssql: the connection settings are too long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sd::MssqlOdbcLogin(c.url).err.Message(), c.message) << c.url;
  }
}

}  // namespace
}  // namespace zelk
