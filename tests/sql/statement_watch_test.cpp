// The statement watch over a call that blocks on a socket, with a local
// socket pair standing in for the server (the moments that matter, a call
// ending just as it is cancelled or a server that never answers the cancel,
// cannot be asked of a real one): a call in time is never cancelled, one
// past its deadline is cancelled at the deadline and learns it, and one
// that its cancel does not end has its socket shut down after the grace.
#include "sql/statement_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelk::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connected pair of sockets: the call reads `client`, the "server" writes
// `server`.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int client() const { return fds[0]; }
  int server() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// A call that waits for one byte from the server, under `watch`.
WatchOutcome blockingCall(StatementWatch& watch, int socket, Clock::duration* took = nullptr) {
  const auto start = Clock::now();
  watch.Arm();
  char byte = 0;
  (void)::recv(socket, &byte, 1, 0);
  WatchOutcome o = watch.Disarm();
  if (took) *took = Clock::now() - start;
  return o;
}

TEST(StatementWatch, CallsInTimeAreNeverCancelled) {
  SocketPair pair;
  std::atomic<int> cancels{0};
  StatementWatch watch(200ms, pair.client());
  watch.SetCancel([&] { ++cancels; });
  for (int i = 0; i < 3; ++i) {
    char byte = 'x';
    ASSERT_EQ(::send(pair.server(), &byte, 1, 0), 1);
    EXPECT_EQ(blockingCall(watch, pair.client()), WatchOutcome::InTime);
    std::this_thread::sleep_for(150ms);  // idle between calls: no deadline runs
  }
  // Nested calls share the outer call's deadline and end with it.
  watch.Arm();
  watch.Arm();
  EXPECT_EQ(watch.Disarm(), WatchOutcome::InTime);
  EXPECT_EQ(watch.Disarm(), WatchOutcome::InTime);
  EXPECT_EQ(cancels.load(), 0);
}

// The cancel task answers for the server, as a cancelled statement's error
// would come: the call returns at the deadline, and the connection is as
// the server left it.
TEST(StatementWatch, ACallPastItsDeadlineIsCancelledThen) {
  SocketPair pair;
  std::atomic<int> cancels{0};
  StatementWatch watch(300ms, pair.client());
  const int server = pair.server();
  watch.SetCancel([&cancels, server] {
    ++cancels;
    char byte = 'c';
    (void)::send(server, &byte, 1, 0);
  });
  Clock::duration took{};
  EXPECT_EQ(blockingCall(watch, pair.client(), &took), WatchOutcome::Cancelled);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 300ms + 400ms);
  EXPECT_EQ(cancels.load(), 1);
  // The next call has a deadline of its own and ends in time.
  char byte = 'x';
  ASSERT_EQ(::send(pair.server(), &byte, 1, 0), 1);
  EXPECT_EQ(blockingCall(watch, pair.client()), WatchOutcome::InTime);
}

// A server that does not answer the cancel: the socket is shut down under
// the call once the grace is over.
TEST(StatementWatch, ACallItsCancelDoesNotEndLosesItsLink) {
  SocketPair pair;
  StatementWatch watch(200ms, pair.client());
  watch.SetCancel([] {});
  Clock::duration took{};
  EXPECT_EQ(blockingCall(watch, pair.client(), &took), WatchOutcome::Broken);
  EXPECT_GE(took, 200ms + kCancelGrace - 20ms);
  EXPECT_LT(took, 200ms + kCancelGrace + 500ms);
}

// A call that ends by itself while its cancel task still runs waits for the
// task: a cancel that reached the server late would stop the next call.
TEST(StatementWatch, ACallThatEndsDuringItsCancelWaitsForIt) {
  SocketPair pair;
  std::atomic<bool> cancelDone{false};
  StatementWatch watch(200ms, pair.client());
  const int server = pair.server();
  watch.SetCancel([&cancelDone, server] {
    char byte = 'l';
    (void)::send(server, &byte, 1, 0);  // the answer comes first
    std::this_thread::sleep_for(300ms);
    cancelDone = true;
  });
  EXPECT_EQ(blockingCall(watch, pair.client()), WatchOutcome::Cancelled);
  EXPECT_TRUE(cancelDone.load()) << "the call went on before its cancel was done";
}

TEST(StatementWatch, NoLimitWatchesNothing) {
  StatementWatch watch(0ms, -1);
  watch.Arm();
  EXPECT_EQ(watch.Disarm(), WatchOutcome::InTime);
}

}  // namespace
}  // namespace zelk::sql::detail
