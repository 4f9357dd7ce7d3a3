// The output sink: where the library's lines go, who replaces it, and that
// an application's sink is never called from two threads at once.
#include "zelk/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/output_sink.h"
#include "support/output_capture.h"

namespace {

using zelk::testenv::OutputCapture;
using zelk::testenv::OutputSilenced;

TEST(Output, StandardOutputByDefaultAndAfterEveryReplacement) {
  testing::internal::CaptureStdout();
  zelk::writeOutput("first\n");
  {
    OutputCapture capture;
    zelk::writeOutput("second\n");
    EXPECT_EQ(capture.calls(), std::vector<std::string>{"second\n"});
  }
  {
    OutputSilenced silence;
    zelk::writeOutput("third\n");
  }
  zelk::writeOutput("fourth\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nfourth\n");
}

TEST(Output, SetOutputHandsBackTheSinkItReplaces) {
  std::string got;
  zelk::OutputSink previous = zelk::SetOutput([&](std::string_view t) { got += t; });
  zelk::OutputSink mine = zelk::SetOutput(previous);
  ASSERT_TRUE(mine);
  mine("x\n");
  EXPECT_EQ(got, "x\n");

  // An empty sink silences, and is what comes back when it is replaced.
  zelk::SetOutput(nullptr);
  testing::internal::CaptureStdout();
  zelk::writeOutput("dropped\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(zelk::SetOutput(previous));
}

// Writers on many threads and a sink that is not thread-safe: the calls must
// come one at a time and none may be lost.
TEST(Output, CallsFromManyThreadsReachTheSinkOneAtATime) {
  constexpr int kThreads = 8, kLines = 2000;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::string> lines;
  zelk::OutputSink previous = zelk::SetOutput([&](std::string_view t) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    lines.emplace_back(t);
    inside.fetch_sub(1);
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kThreads; ++i) {
    writers.emplace_back([] {
      for (int n = 0; n < kLines; ++n) zelk::writeOutput("line\n");
    });
  }
  for (auto& w : writers) w.join();
  zelk::SetOutput(previous);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(lines.size(), std::size_t(kThreads * kLines));
}

}  // namespace
