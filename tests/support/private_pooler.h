// A private pgbouncer (pgbouncer.sh beside this file) in front of a
// PrivateServer, with pgbouncer's default settings but for its pool mode;
// stopped and removed when the object goes away. Its port is
// ZELK_PGBOUNCER_TEST_PORT (plus `portOffset`, for several at once) when
// set, else a free one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/private_server.h"
#include "support/test_servers.h"
#include "zelk/cfg.h"

namespace zelk::testenv {

class PrivatePooler {
 public:
  // `mode`: "session" or "transaction".
  PrivatePooler(const PrivateServer& server, std::string mode, int portOffset = 0)
      : server_(server), mode_(std::move(mode)) {
    script_ = (std::filesystem::path(ZELK_TESTS_SOURCE_DIR) / "support" / "pgbouncer.sh").string();
    dir_ = server.Dir() + ".pgbouncer-" + mode_;
    const std::string secret = server.LoginSecret();
    if (secret.empty()) return;
    ::setenv("ZELK_POOLER_SECRET", secret.c_str(), 1);
    const auto fixed = Env("ZELK_PGBOUNCER_TEST_PORT");
    for (int attempt = 0; attempt < (fixed ? 1 : 3) && !started_; ++attempt) {
      if (attempt > 0) run("stop " + dir_);
      port_ = fixed ? std::atoi(fixed->c_str()) + portOffset : FreePort();
      started_ = port_ > 0 && run("start " + dir_ + " " + std::to_string(port_) + " " +
                                  std::to_string(server.Cfg().Port) + " " + mode_ + " zelk");
    }
    ::unsetenv("ZELK_POOLER_SECRET");
  }
  ~PrivatePooler() {
    run("stop " + dir_);
    if (started_) std::filesystem::remove(LogPath());
  }
  PrivatePooler(const PrivatePooler&) = delete;
  PrivatePooler& operator=(const PrivatePooler&) = delete;

  bool Started() const { return started_; }
  std::string LogPath() const { return dir_ + ".log"; }
  // The server's settings, reaching it through the pooler.
  zelk::Cfg Cfg() const {
    zelk::Cfg cfg = server_.Cfg();
    cfg.Port = port_;
    cfg.TransactionPooler = mode_ == "transaction";
    return cfg;
  }

 private:
  bool run(const std::string& args) {
    std::string command = "bash " + script_ + " " + args + " >>" + LogPath() + " 2>&1";
    return std::system(command.c_str()) == 0;
  }
  const PrivateServer& server_;
  std::string mode_, script_, dir_;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace zelk::testenv
