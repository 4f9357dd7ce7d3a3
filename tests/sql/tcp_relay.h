// A TCP relay on 127.0.0.1 between a client and a real server, for faults of
// an exact moment that a server cannot be asked to produce:
//   Stall()          every open pair stops forwarding and keeps its sockets
//                    open (a half-open connection, or a server that stopped
//                    answering); connections opened later work.
//   StallAfter(n)    the server's next n bytes still reach the client, then
//                    the pair stalls (stalled in the middle of a result).
//   Cut()            every open pair is closed at once (the network dropped
//                    the connection, e.g. in the middle of a transaction).
//   StallNew()       connections opened from now on are accepted and then
//                    never forwarded (a server that never answers a login).
//
//   TcpRelay relay("127.0.0.1", 5432);
//   cfg.Port = relay.Port();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testenv {

class TcpRelay {
 public:
  TcpRelay(std::string host, int port) : host_(std::move(host)), port_(port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listen_, 64) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      relayPort_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpRelay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) {
      p->stop = true;
      p->thread.join();
      ::close(p->client);
      ::close(p->server);
    }
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The port to connect to instead of the server's (0 if the relay failed).
  int Port() const { return relayPort_; }

  void Stall() { StallAfter(0); }
  void StallAfter(long long serverBytes) {
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) p->budget = serverBytes;
  }
  void StallNew() { stallNew_ = true; }
  void Cut() {
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) {
      ::shutdown(p->client, SHUT_RDWR);
      ::shutdown(p->server, SHUT_RDWR);
    }
  }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  struct Pair {
    int client = -1, server = -1;
    // Server bytes still forwarded; -1: no limit. Client bytes stop as soon
    // as the pair is limited at all.
    std::atomic<long long> budget{-1};
    std::atomic<bool> stop{false};
    std::thread thread;
  };

  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(std::uint16_t(port_));
      ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      ++accepted_;
      auto p = std::make_unique<Pair>();
      p->client = c;
      p->server = s;
      if (stallNew_) p->budget = 0;
      Pair* raw = p.get();
      p->thread = std::thread([raw] { pump(*raw); });
      std::lock_guard lk(mu_);
      pairs_.push_back(std::move(p));
    }
  }

  static void pump(Pair& p) {
    char buf[16384];
    while (!p.stop) {
      pollfd fds[2] = {{p.client, POLLIN, 0}, {p.server, POLLIN, 0}};
      long long budget = p.budget.load();
      // A stalled direction is not read at all, so its data waits in the
      // kernel as it would on a dead network.
      if (budget >= 0) fds[0].events = 0;
      if (budget == 0) fds[1].events = 0;
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p.server, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        std::size_t want = sizeof buf;
        if (budget > 0 && budget < (long long)want) want = std::size_t(budget);
        ssize_t n = ::recv(p.server, buf, want, 0);
        if (n <= 0 || ::send(p.client, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
        if (budget > 0) p.budget = budget - n;
      }
    }
    ::shutdown(p.client, SHUT_RDWR);
    ::shutdown(p.server, SHUT_RDWR);
  }

  std::string host_;
  int port_;
  int listen_ = -1;
  int relayPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stallNew_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::thread acceptor_;
};

}  // namespace zelk::testenv
