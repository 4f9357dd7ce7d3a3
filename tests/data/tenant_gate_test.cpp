// A tenant's gate refuses what the stricter of two levels refuses: the one
// this process set (a suspension, a move made here) and the one it read in
// the fleet's directory. A directory row read before a suspension made here
// and followed after it, which a fleet's recheck does now and then, must not
// let writes in during a move.
#include "data/tenant_gate.h"

#include <gtest/gtest.h>

namespace {

using zelk::ErrorCategory;
using zelk::TenantSuspension;
using zelk::detail::TenantGate;

// Whether a read and a write are let in now.
std::pair<bool, bool> admits(TenantGate& gate) {
  return {!gate.RefusalFor(/*write=*/false), !gate.RefusalFor(/*write=*/true)};
}

TEST(TenantGates, TheStricterOfThisProcesssLevelAndTheRecordsHolds) {
  struct Case {
    const char* what;
    void (*steps)(TenantGate&);
    bool read, write;
  };
  const Case cases[] = {
      {"a move's stop, then a row read before it (ready)",
       [](TenantGate& g) {
         g.Suspend(TenantSuspension::Writes);
         g.Follow(TenantSuspension::None);
       },
       true, false},
      {"the directory's suspension, then this process resumes",
       [](TenantGate& g) {
         g.Follow(TenantSuspension::All);
         g.Suspend(TenantSuspension::None);
       },
       false, false},
      {"moved away, then a row read before the switch (moving)",
       [](TenantGate& g) {
         g.MarkMoved("b");
         g.Follow(TenantSuspension::Writes);
       },
       false, false},
      {"both let go",
       [](TenantGate& g) {
         g.Suspend(TenantSuspension::Writes);
         g.Follow(TenantSuspension::All);
         g.Suspend(TenantSuspension::None);
         g.Follow(TenantSuspension::None);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TenantGate gate("acme");
    c.steps(gate);
    EXPECT_EQ(admits(gate), std::make_pair(c.read, c.write));
  }
}

TEST(TenantGates, AMovedTenantsRefusalNamesItsNewServerThroughTheSourcesDrop) {
  TenantGate gate("acme");
  gate.MarkMoved("east");
  for (bool dropping : {false, true}) {
    if (dropping) gate.SetDropping();
    const zelk::Error refused = gate.RefusalFor(/*write=*/false);
    EXPECT_EQ(refused.Category(), ErrorCategory::TenantUnavailable);
    EXPECT_EQ(refused.Message(),
              "tenant \"acme\" was moved to server \"east\": get it again to reach it there");
  }
  TenantGate followed("acme");
  followed.FollowMoved("west");
  EXPECT_NE(followed.RefusalFor(true).Message().find("moved to server \"west\""),
            std::string::npos);
  followed.Follow(TenantSuspension::None);
  EXPECT_FALSE(followed.RefusalFor(true));
}

}  // namespace
