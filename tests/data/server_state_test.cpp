// What the process remembers of a server lives in that server's state: one
// per server key, shared by every handle and executor of the server, and
// forgotten one database or one server at a time.
#include "data/server_state.h"

#include <gtest/gtest.h>

#include "zelk/dbcontext.h"

namespace {

using zelk::detail::ServerState;

zelk::Cfg cfgOf(const std::string& host) {
  return {.Driver = "postgres", .Host = host, .Port = 5432, .User = "u", .Password = "p"};
}

TEST(ServerStates, HandlesOfOneServerShareOneStateAndItsMemory) {
  auto a1 = zelk::NewZELK(cfgOf("state-a.invalid"));
  auto a2 = zelk::NewZELK(cfgOf("state-a.invalid"));
  auto b = zelk::NewZELK(cfgOf("state-b.invalid"));
  ServerState& a = ServerState::For(a1->GetExecutor()->ServerKey());
  EXPECT_EQ(&ServerState::For(a2->GetExecutor()->ServerKey()), &a);
  EXPECT_NE(&ServerState::For(b->GetExecutor()->ServerKey()), &a);
  EXPECT_EQ(&a1->GetExecutor()->memory(), &a.Migrations());
  EXPECT_EQ(&a2->GetExecutor()->memory(), &a.Migrations());
  EXPECT_NE(&b->GetExecutor()->memory(), &a.Migrations());
}

TEST(ServerStates, ForgettingADatabaseOrAServerLeavesTheOthers) {
  ServerState& a = ServerState::For("postgres://forget-a:1");
  ServerState& b = ServerState::For("postgres://forget-b:1");
  for (ServerState* s : {&a, &b}) {
    for (const char* db : {"acme", "acme2"}) {
      s->Migrations().preparedDatabases.Store(db, true);
      s->Migrations().migratedTables.Store(std::string(db) + '\0' + "0x1", true);
      s->CountTableMade(db);
    }
  }
  a.ForgetDatabase("acme");
  EXPECT_FALSE(a.Migrations().preparedDatabases.Contains("acme"));
  EXPECT_FALSE(a.Migrations().migratedTables.Contains(std::string("acme") + '\0' + "0x1"));
  EXPECT_EQ(a.TablesMadeIn("acme")->load(), 0u);
  // A name that begins like the forgotten one is another database.
  EXPECT_TRUE(a.Migrations().migratedTables.Contains(std::string("acme2") + '\0' + "0x1"));
  EXPECT_EQ(a.TablesMadeIn("acme2")->load(), 1u);
  EXPECT_TRUE(b.Migrations().preparedDatabases.Contains("acme"));

  a.Reset();
  EXPECT_EQ(a.Migrations().migratedTables.Size(), 0u);
  EXPECT_EQ(a.TablesMadeIn("acme2")->load(), 0u);
  EXPECT_EQ(b.Migrations().migratedTables.Size(), 2u);
  EXPECT_EQ(b.TablesMadeIn("acme")->load(), 1u);
}

}  // namespace
