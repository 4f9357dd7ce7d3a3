// Threads that create the entity type of a record nobody asked for yet, all
// at the same moment, must all get the same object: its memos (field lookup,
// primary key, defaults) live in that one object. The race is hit only now
// and then, so it is run on several record types that are new to the process.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "zelk/entity_type.h"

namespace racetest {

#define RACE_RECORD(Name) \
  struct Name {           \
    long long Id = 0;     \
    std::string Code;     \
  };                      \
  ZELK_RECORD(Name, ZELK_FIELD(Id, "pk;auto"), ZELK_FIELD(Code, "uk"))

RACE_RECORD(R0);
RACE_RECORD(R1);
RACE_RECORD(R2);
RACE_RECORD(R3);
RACE_RECORD(R4);
RACE_RECORD(R5);
RACE_RECORD(R6);
RACE_RECORD(R7);
RACE_RECORD(R8);
RACE_RECORD(R9);
RACE_RECORD(R10);
RACE_RECORD(R11);

// How many threads got another object than the one the cache keeps.
template <class Record>
int creatorsWithAnotherObject() {
  constexpr int kThreads = 32;
  std::vector<const zelk::EntityType*> got(kThreads, nullptr);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto [e, err] = zelk::CreateEntityType(zelk::TypeOf<Record>());
      if (!err) got[i] = e.get();
    });
  }
  for (auto& t : threads) t.join();
  auto [kept, err] = zelk::CreateEntityType(zelk::TypeOf<Record>());
  if (err) return kThreads;
  int others = 0;
  for (const auto* e : got) others += e != kept.get();
  return others;
}

TEST(EntityTypeCache, RacingCreatorsOfANewTypeGetOneObject) {
  const int others[] = {
      creatorsWithAnotherObject<R0>(),  creatorsWithAnotherObject<R1>(),
      creatorsWithAnotherObject<R2>(),  creatorsWithAnotherObject<R3>(),
      creatorsWithAnotherObject<R4>(),  creatorsWithAnotherObject<R5>(),
      creatorsWithAnotherObject<R6>(),  creatorsWithAnotherObject<R7>(),
      creatorsWithAnotherObject<R8>(),  creatorsWithAnotherObject<R9>(),
      creatorsWithAnotherObject<R10>(), creatorsWithAnotherObject<R11>(),
  };
  for (int n : others) EXPECT_EQ(n, 0);
}

}  // namespace racetest
