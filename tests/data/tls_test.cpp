// TLS against private TLS-only servers (tests/support/tls_servers.sh): the
// right CA works and the server reports the session encrypted, in the
// server handle's pool and in its tenants'; another CA, another host name
// and plaintext are refused with an error that says which.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "data_fixture.h"
#include "support/private_server.h"
#include "zelk/fleet.h"

namespace datatest {
namespace {

// Both servers, started once for the test binary and stopped with it.
class TlsServers {
 public:
  TlsServers() {
    script_ =
        (std::filesystem::path(ZELK_TESTS_SOURCE_DIR) / "support" / "tls_servers.sh").string();
    dir_ = "/tmp/zelk-tls." + std::to_string(::getpid());
    password_ = "pw" + std::to_string(std::random_device{}());
    // The ports the settings name, else free ones, tried again from scratch
    // when another process took them first.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      pgPort_ = attempt == 0 ? portFrom("ZELK_TLS_PG_TEST_PORT", 56550) : zelk::testenv::FreePort();
      myPort_ =
          attempt == 0 ? portFrom("ZELK_TLS_MYSQL_TEST_PORT", 56551) : zelk::testenv::FreePort();
      started_ = run("start " + dir_ + " " + std::to_string(pgPort_) + " " +
                     std::to_string(myPort_) + " " + password_);
      if (!started_) run("stop " + dir_);
    }
  }
  ~TlsServers() { run("stop " + dir_); }

  bool Started() const { return started_; }
  std::string Ca() const { return dir_ + "/ca.pem"; }
  std::string OtherCa() const { return dir_ + "/other-ca.pem"; }
  zelk::Cfg Settings(const std::string& driver, zelk::TlsMode mode, const std::string& host,
                     const std::string& ca) const {
    zelk::Cfg c{.Driver = driver,
                .Host = host,
                .Port = driver == "mysql" ? myPort_ : pgPort_,
                .User = "zelk",
                .Password = password_};
    c.TLS = {.Mode = mode, .CaFile = ca};
    return c;
  }

 private:
  static int portFrom(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
  }
  bool run(const std::string& args) const {
    return std::system(("bash " + script_ + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string script_, dir_, password_;
  int pgPort_ = 0, myPort_ = 0;
  bool started_ = false;
};

std::unique_ptr<TlsServers>& servers() {
  static std::unique_ptr<TlsServers> s;
  return s;
}

class Tls : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    RegisterModel();
    if (!servers()) servers() = std::make_unique<TlsServers>();
  }
  static void TearDownTestSuite() { servers().reset(); }
  void SetUp() override { ASSERT_TRUE(servers()->Started()) << "the TLS servers did not start"; }

  const TlsServers& tls() const { return *servers(); }
  const std::string& driver() const { return GetParam(); }
};

// Whether the server says this pool's session is encrypted.
bool encrypted(zelk::sql::DB& pool, const std::string& driver) {
  if (driver == "postgres") {
    bool ssl = false;
    zelk::Error err =
        pool.QueryRow("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").Scan(&ssl);
    return !err && ssl;
  }
  std::string name, cipher;
  zelk::Error err = pool.QueryRow("SHOW STATUS LIKE 'Ssl_cipher'").Scan(&name, &cipher);
  return !err && !cipher.empty();
}

// Open and a statement: the error of the first that fails.
zelk::Error connect(zelk::ZELK& handle) {
  if (zelk::Error err = handle.Open()) return err;
  return handle.Ping();
}

TEST_P(Tls, RightCaAndHostGiveEncryptedSessionsInEveryPool) {
  struct Case {
    zelk::TlsMode mode;
    const char* host;
    bool sslOnly;  // SSL = true with TLS.Mode left Off
  };
  const Case cases[] = {
      {zelk::TlsMode::VerifyFull, "localhost", false},
      {zelk::TlsMode::VerifyCA, "127.0.0.1", false},
      {zelk::TlsMode::Require, "127.0.0.1", false},
      {zelk::TlsMode::Off, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " mode " + std::to_string(int(c.mode)));
    zelk::Cfg cfg = tls().Settings(driver(), c.mode, c.host, tls().Ca());
    cfg.SSL = c.sslOnly;
    auto server = zelk::NewZELK(cfg);
    ASSERT_OK(connect(*server));
    EXPECT_TRUE(encrypted(server->Pool(), driver()));
    if (c.mode != zelk::TlsMode::VerifyFull) {
      (void)server->Close();
      continue;
    }
    // The tenant's pools (creation, migration, its own) take the same settings.
    const std::string name = zelk::testenv::UniqueDbName("ztls");
    auto [tenant, err] = server->GetTenant(name);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_OK(tenant->Open());
    EXPECT_TRUE(encrypted(tenant->Pool(), driver()));
    (void)tenant->Close();
    (void)server->Close();
  }
}

// A fleet's directory and its members' tenants take their server's settings.
TEST_P(Tls, FleetPoolsAreEncryptedToo) {
  auto control =
      zelk::NewZELK(tls().Settings(driver(), zelk::TlsMode::VerifyFull, "localhost", tls().Ca()));
  auto [fleet, err] = zelk::Fleet::Open({.Control = control, .ControlDb = "zelk_fleet_tls"},
                                        {{.Name = "tls", .Server = control}});
  ASSERT_FALSE(err) << err.Message();
  auto [tenant, terr] = fleet->GetTenant(zelk::testenv::UniqueDbName("ztlsf"));
  ASSERT_FALSE(terr) << terr.Message();
  EXPECT_TRUE(encrypted(tenant->Pool(), driver()));
  EXPECT_TRUE(encrypted(control->Pool(), driver()));
  (void)fleet->Close();
  (void)control->Close();
}

TEST_P(Tls, WrongCaWrongHostAndPlaintextAreRefusedSayingWhy) {
  struct Case {
    zelk::TlsMode mode;
    const char* host;
    bool otherCa;
    std::string pgSays, mySays;
  };
  const Case cases[] = {
      {zelk::TlsMode::VerifyFull, "localhost", true, "certificate verify failed",
       "certificate is not signed by a CA of"},
      {zelk::TlsMode::VerifyCA, "127.0.0.1", true, "certificate verify failed",
       "certificate is not signed by a CA of"},
      {zelk::TlsMode::VerifyFull, "127.0.0.1", false, "does not match host name \"127.0.0.1\"",
       "certificate does not name the host \"127.0.0.1\""},
      {zelk::TlsMode::Off, "127.0.0.1", false, "no encryption", "not encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " mode " + std::to_string(int(c.mode)));
    auto server = zelk::NewZELK(
        tls().Settings(driver(), c.mode, c.host, c.otherCa ? tls().OtherCa() : tls().Ca()));
    zelk::Error err = connect(*server);
    ASSERT_TRUE(err);
    const std::string& says = driver() == "postgres" ? c.pgSays : c.mySays;
    EXPECT_NE(err.Message().find(says), std::string::npos) << err.Message();
    auto [tenant, terr] = server->GetTenant(zelk::testenv::UniqueDbName("ztls"));
    EXPECT_TRUE(terr);
    (void)server->Close();
  }
}

// A server without TLS (the shared test servers) is refused, not used in
// plaintext, whenever TLS is asked for.
TEST_P(Tls, ServerWithoutTlsIsRefused) {
  auto plain = zelk::testenv::ServerCfg(driver());
  if (!plain) GTEST_SKIP() << zelk::testenv::kNoServer;
  for (bool sslOnly : {true, false}) {
    zelk::Cfg cfg = *plain;
    cfg.SSL = sslOnly;
    if (!sslOnly) cfg.TLS = {.Mode = zelk::TlsMode::VerifyFull, .CaFile = tls().Ca()};
    auto server = zelk::NewZELK(cfg);
    zelk::Error err = connect(*server);
    ASSERT_TRUE(err) << "ssl only " << sslOnly;
    EXPECT_NE(err.Message().find(driver() == "postgres" ? "does not support SSL" : "not support"),
              std::string::npos)
        << err.Message();
    (void)server->Close();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Tls, testing::Values("postgres", "mysql"),
                         zelk::testenv::DriverName);

}  // namespace
}  // namespace datatest
