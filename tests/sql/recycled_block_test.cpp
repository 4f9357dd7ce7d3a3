// A class allocated through RecycledBlock gets back the block its thread
// freed last, and only a block of its own size: a bigger derived object, or
// a second object while the first lives, comes from the heap. Threads that
// end free what they kept (the sanitizer builds report a leak or a block
// used after it was freed).
#include "sql/recycled_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zelk::sql::detail {
namespace {

struct Small : RecycledBlock<Small> {
  virtual ~Small() = default;
  char bytes[40] = {};
};

struct Bigger final : Small {
  char more[400] = {};
};

TEST(RecycledBlock, TheThreadsLastFreedBlockOfTheClassSizeIsTakenBack) {
  void* first = new Small;
  delete static_cast<Small*>(first);
  auto again = std::make_unique<Small>();
  EXPECT_EQ(again.get(), first);

  // The block is taken: a second object alive at once has its own.
  auto second = std::make_unique<Small>();
  EXPECT_NE(second.get(), again.get());

  // A derived object is deleted through its base; it is bigger than the
  // kept block, which it must not get.
  again.reset();  // kept
  std::unique_ptr<Small> bigger = std::make_unique<Bigger>();
  EXPECT_NE(static_cast<void*>(bigger.get()), first);
  static_cast<Bigger&>(*bigger).more[399] = 1;  // all of it is its own
  bigger.reset();                               // to the heap: the slot is full
  EXPECT_EQ(std::make_unique<Small>().get(), first);
}

TEST(RecycledBlock, ObjectsCrossThreadsAndEndingThreadsFreeTheirBlock) {
  std::unique_ptr<Small> made;
  std::thread maker([&] { made = std::make_unique<Small>(); });
  maker.join();
  std::thread deleter([&] {
    made.reset();  // kept by this thread, freed when it ends
    auto reused = std::make_unique<Small>();
    reused->bytes[39] = 1;
  });
  deleter.join();
  EXPECT_EQ(made, nullptr);
}

}  // namespace
}  // namespace zelk::sql::detail
