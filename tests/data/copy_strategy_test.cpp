// A new PostgreSQL tenant database is copied from its model's template by
// the strategy that costs least on the server it is made on: WAL_LOG where
// fsync is on (FILE_COPY's checkpoints would then flush the whole server to
// disk), FILE_COPY where it is off. The server's own log of DDL shows which
// one each CREATE DATABASE asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "data_fixture.h"
#include "support/private_server.h"

namespace {

struct StrategyCase {
  const char* name;
  const char* serverOptions;
  const char* chosen;
  const char* other;
};

class CopyStrategy : public testing::TestWithParam<StrategyCase> {};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_P(CopyStrategy, ChosenByTheServersFsync) {
  const StrategyCase& c = GetParam();
  ZELK_START_PRIVATE_SERVER(pg, "postgres", c.serverOptions);
  datatest::RegisterModel();
  auto handle = zelk::NewZELK(pg.Cfg());
  ASSERT_OK(handle->Open());
  for (const char* name : {"strategy_a", "strategy_b"}) {
    auto [tenant, err] = handle->GetTenant(name);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_OK(tenant->Open());
    demo::Departments d;
    d.Code = name;
    d.Name = name;
    ASSERT_OK(tenant->Insert(d));
    auto [found, findErr] = zelk::Find<demo::Departments>("code = ?", std::string(name))(*tenant);
    ASSERT_OK(findErr);
    EXPECT_EQ(found.size(), 1u);
    ASSERT_OK(tenant->Close());
  }
  ASSERT_OK(handle->Close());

  const std::string log = readFile(pg.Dir() + "/server.log");
  // The template, then each tenant as its copy.
  EXPECT_GE(countOf(log, std::string("STRATEGY = ") + c.chosen), 3) << log;
  EXPECT_EQ(countOf(log, std::string("STRATEGY = ") + c.other), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(Fsync, CopyStrategy,
                         testing::Values(StrategyCase{"On", "-c fsync=on -c log_statement=ddl",
                                                      "WAL_LOG", "FILE_COPY"},
                                         StrategyCase{"Off", "-c fsync=off -c log_statement=ddl",
                                                      "FILE_COPY", "WAL_LOG"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
