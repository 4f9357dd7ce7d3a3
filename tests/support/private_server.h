// A private throwaway PostgreSQL or MariaDB (private_server.sh beside this
// file) for a test that stops or restarts its server, or needs settings the
// shared test servers must not get. Listens on 127.0.0.1; removed with its
// data when the object goes away.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "support/test_servers.h"
#include "zelk/cfg.h"

namespace zelk::testenv {

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class PrivateServer {
 public:
  // Starts a server of `driver` ("postgres" or "mysql"). `serverOptions`:
  // extra command-line options of the server, kept for its restarts (e.g.
  // "--sql-mode=NO_BACKSLASH_ESCAPES" for MariaDB, "-c name=value" for
  // PostgreSQL). Plain words only: they reach a shell.
  explicit PrivateServer(std::string driver, const std::string& serverOptions = "")
      : driver_(std::move(driver)) {
    script_ =
        (std::filesystem::path(ZELK_TESTS_SOURCE_DIR) / "support" / "private_server.sh").string();
    dir_ = "/tmp/zelk-test-" + driver_ + "." + std::to_string(getpid()) + "." +
           std::to_string(++instances());
    password_ = "pw" + std::to_string(std::random_device{}());
    const char* start = driver_ == "mysql" ? "start-mysql " : "start ";
    // A free port can be taken (by another test's server, or as the local
    // port of some client connection) before the server binds it: a failed
    // start is tried again, from scratch, on another port.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      if (attempt > 0) run("stop " + dir_);
      port_ = FreePort();
      std::string args = start + dir_ + " " + std::to_string(port_) + " " + password_;
      if (!serverOptions.empty()) args += " '" + serverOptions + "'";
      started_ = std::filesystem::exists(script_) && port_ > 0 && run(args);
    }
  }
  ~PrivateServer() {
    run("stop " + dir_);
    // The log stays only when the server did not start, to say why.
    if (started_) std::filesystem::remove(LogPath());
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool Started() const { return started_; }
  // Shuts the server down and starts it again.
  bool Restart() { return run("restart " + dir_); }
  // Shuts the server down, keeping its data for Up.
  bool Down() { return run("down " + dir_); }
  // Starts the server again after Down, with the data it had.
  bool Up() { return run("restart " + dir_); }

  const std::string& Driver() const { return driver_; }
  zelk::Cfg Cfg() const {
    return {.Driver = driver_,
            .Host = "127.0.0.1",
            .Port = port_,
            .User = "zelk",
            .Password = password_};
  }
  std::string LogPath() const { return dir_ + ".log"; }
  // PostgreSQL: the password secret the server stores for the login (a
  // SCRAM verifier), which a pooler in front of it checks clients against;
  // empty when it cannot be read.
  std::string LoginSecret() const {
    std::string command = "bash " + script_ + " secret " + dir_ + " 2>>" + LogPath();
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      if (::pclose(p) != 0) out.clear();
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  const std::string& Dir() const { return dir_; }

 private:
  // Servers may be started side by side, on several threads.
  static std::atomic<int>& instances() {
    static std::atomic<int> n{0};
    return n;
  }
  bool run(const std::string& args) {
    // Appended, so that what a failed start printed outlives the stop after it.
    std::string command = "bash " + script_ + " " + args + " >>" + dir_ + ".log 2>&1";
    return std::system(command.c_str()) == 0;
  }
  std::string driver_, script_, dir_, password_;
  int port_ = 0;
  bool started_ = false;
};

// The private server's script is found through a path from the build
// settings; the test runs in the build directory (ZELK_BINARY_DIR) while its
// server starts, whatever directory it was started from.
struct InBuildDirectory {
  std::filesystem::path before = std::filesystem::current_path();
  InBuildDirectory() {
    if (auto dir = Env("ZELK_BINARY_DIR")) std::filesystem::current_path(*dir);
  }
  ~InBuildDirectory() { std::filesystem::current_path(before); }
};

}  // namespace zelk::testenv

// Declares `var`, a PrivateServer of `driver` with `options`, or ends the
// test: skipped where the shared servers are not configured (the same
// packages start this one), and where the private server does not start a
// failure when the servers are required (scripts/test.sh), else a skip.
#define ZELK_START_PRIVATE_SERVER(var, driver, options)                                          \
  if (!::zelk::testenv::ServerCfg(driver)) GTEST_SKIP() << ::zelk::testenv::kNoServer;           \
  ::zelk::testenv::InBuildDirectory var##Directory;                                              \
  ::zelk::testenv::PrivateServer var(driver, options);                                           \
  if (!var.Started()) {                                                                          \
    if (::zelk::testenv::ServersRequired())                                                      \
      FAIL() << "could not start a private server: see " << var.LogPath();                       \
    GTEST_SKIP() << "could not start a private " << (driver) << " server (see " << var.LogPath() \
                 << ")";                                                                         \
  }
