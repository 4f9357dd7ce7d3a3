// Fleet::Open refuses a fleet it could not serve before touching any server.
#include <gtest/gtest.h>

#include "zelk/fleet.h"

namespace {

TEST(FleetOpen, RefusesMalformedFleetsByName) {
  // Nothing listens here: every case must be refused before connecting.
  zelk::Cfg nowhere{
      .Driver = "postgres", .Host = "127.0.0.1", .Port = 1, .User = "u", .Password = "p"};
  auto server = [&] { return zelk::NewZELK(nowhere); };
  struct Case {
    const char* what;
    zelk::FleetOptions options;
    std::vector<zelk::FleetMember> members;
    const char* message;
  };
  const Case cases[] = {
      {"no control",
       {.Control = nullptr},
       {{.Name = "a", .Server = server()}},
       "no control server"},
      {"no control db",
       {.Control = server(), .ControlDb = ""},
       {{.Name = "a", .Server = server()}},
       "control database has no name"},
      {"no members", {.Control = server()}, {}, "no servers"},
      {"unnamed", {.Control = server()}, {{.Name = "", .Server = server()}}, "1 to 255 bytes"},
      {"long name",
       {.Control = server()},
       {{.Name = std::string(256, 'n'), .Server = server()}},
       "1 to 255 bytes"},
      {"no handle",
       {.Control = server()},
       {{.Name = "a", .Server = nullptr}},
       "\"a\" has no handle"},
      {"negative weight",
       {.Control = server()},
       {{.Name = "a", .Server = server(), .Weight = -1}},
       "\"a\" has a negative weight"},
      {"twice",
       {.Control = server()},
       {{.Name = "a", .Server = server()}, {.Name = "a", .Server = server()}},
       "\"a\" is used twice"},
  };
  for (const auto& c : cases) {
    auto [fleet, err] = zelk::Fleet::Open(c.options, c.members);
    EXPECT_FALSE(fleet) << c.what;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.what << ": " << err.Message();
  }
  // A well-formed fleet gets as far as the control server, which is not there.
  auto [fleet, err] = zelk::Fleet::Open({.Control = server()}, {{.Name = "a", .Server = server()}});
  EXPECT_FALSE(fleet);
  EXPECT_TRUE(err);
}

}  // namespace
