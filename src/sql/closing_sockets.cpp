// See closing_sockets.h.
#include "sql/closing_sockets.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;

// More kept sockets than this for one server (a process that closes many
// and connects no more): the oldest is waited for at once.
constexpr std::size_t kMostKept = 32;

struct Kept {
  int fd;
  Clock::time_point deadline;
};

// One server's kept sockets. Waiting happens under `mu`, so that a connect
// that finds the list empty knows that every socket kept before it is
// closed, not merely taken by another waiter.
struct ServerSockets {
  std::mutex mu;
  std::vector<Kept> kept;  // oldest first
};

// Whether the server has closed its end of `fd` (what it sends after the
// goodbye is read and dropped). A read error counts as closed too.
bool closedByServer(int fd) {
  char drain[256];
  for (;;) {
    const ssize_t n = recv(fd, drain, sizeof drain, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Waits for `k` until the server closes its end or its time is up, then
// closes it.
void awaitOne(const Kept& k) {
  while (!closedByServer(k.fd)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(k.deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{k.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) == 0) break;  // time is up
  }
  close(k.fd);
}

// Closes the sockets whose server has closed its end, without waiting.
void dropClosed(std::vector<Kept>& kept) {
  std::erase_if(kept, [](const Kept& k) {
    if (!closedByServer(k.fd)) return false;
    close(k.fd);
    return true;
  });
}

ServerSockets& socketsOf(const std::string& server) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<ServerSockets>> servers;
  std::lock_guard lock(mu);
  auto& entry = servers[server];
  if (!entry) entry = std::make_unique<ServerSockets>();
  return *entry;
}

}  // namespace

void KeepUntilServerCloses(const std::string& server, int fd) {
  ServerSockets& s = socketsOf(server);
  std::lock_guard lock(s.mu);
  dropClosed(s.kept);
  if (s.kept.size() >= kMostKept) {
    awaitOne(s.kept.front());
    s.kept.erase(s.kept.begin());
  }
  s.kept.push_back({fd, Clock::now() + kServerCloseWait});
}

void AwaitServerCloses(const std::string& server) {
  ServerSockets& s = socketsOf(server);
  std::lock_guard lock(s.mu);
  for (const Kept& k : s.kept) awaitOne(k);
  s.kept.clear();
}

}  // namespace zelk::sql::detail
