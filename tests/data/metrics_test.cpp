// The metrics recorder's tenant rows and the Prometheus text of snapshots.
#include "zelk/metrics.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "data/metrics_recorder.h"

namespace {

using namespace std::chrono_literals;

void statement(zelk::detail::MetricsRecorder& recorder, std::string_view tenant,
               std::chrono::nanoseconds took, long long rows, bool failed = false) {
  zelk::StatementInfo info{.tenant = tenant, .server = "postgres://h:1"};
  // As statements report it: a failed one read or changed no row.
  zelk::StatementResult result{.duration = took, .rows = failed ? 0 : rows};
  if (failed) result.error = zelk::Error("failed");
  recorder.OnStatementEnd(info, result);
}

zelk::MetricsSnapshot snapshotOf(const zelk::detail::MetricsRecorder& recorder) {
  zelk::MetricsSnapshot m;
  m.Server = "postgres://h:1";
  recorder.fill(m);
  return m;
}

// The tenants with the most time are listed; the others are summed in one
// "other" row, which counts how many it sums.
TEST(MetricsTenants, TheTopTenantsByTimeAreListedAndTheRestFolded) {
  zelk::detail::MetricsRecorder recorder({.TopTenants = 2});
  statement(recorder, "small", 1ms, 1);
  statement(recorder, "big", 30ms, 5);
  statement(recorder, "big", 30ms, 5, /*failed=*/true);
  statement(recorder, "middle", 20ms, 2);
  statement(recorder, "tiny", 2ms, 3, /*failed=*/true);
  statement(recorder, "other", 1ms, 7);  // a tenant that is named "other"

  auto m = snapshotOf(recorder);
  ASSERT_EQ(m.Tenants.size(), 3u);
  EXPECT_EQ(m.Tenants[0].Tenant, "big");
  EXPECT_EQ(m.Tenants[0].Statements, 2u);
  EXPECT_EQ(m.Tenants[0].Errors, 1u);
  EXPECT_EQ(m.Tenants[0].Rows, 5u);
  EXPECT_NEAR(m.Tenants[0].Seconds, 0.060, 1e-9);
  EXPECT_EQ(m.Tenants[1].Tenant, "middle");
  const auto& other = m.Tenants[2];
  EXPECT_TRUE(other.Folded);
  EXPECT_EQ(other.Tenant, "other");
  EXPECT_EQ(other.FoldedTenants, 3u);
  EXPECT_EQ(other.Statements, 3u);
  EXPECT_EQ(other.Errors, 1u);
  EXPECT_EQ(other.Rows, 8u);
  EXPECT_NEAR(other.Seconds, 0.004, 1e-9);
  EXPECT_EQ(m.OperationDuration.Count, 6u);

  // Room for all of them: nothing is folded.
  zelk::detail::MetricsRecorder roomy({.TopTenants = 10});
  statement(roomy, "a", 1ms, 1);
  statement(roomy, "b", 2ms, 1);
  auto all = snapshotOf(roomy);
  ASSERT_EQ(all.Tenants.size(), 2u);
  EXPECT_FALSE(all.Tenants[1].Folded);
}

// Tenants past MaxTrackedTenants are not kept apart: memory stays bounded
// however many names come, and their statements still count.
TEST(MetricsTenants, TenantsPastTheTrackedLimitCountInTheFoldedRow) {
  zelk::detail::MetricsRecorder recorder({.TopTenants = 5, .MaxTrackedTenants = 2});
  statement(recorder, "a", 5ms, 1);
  statement(recorder, "b", 4ms, 1);
  for (int i = 0; i < 100; ++i) statement(recorder, "t" + std::to_string(i), 1ms, 1);
  statement(recorder, "a", 5ms, 1);  // tracked before: still its own

  auto m = snapshotOf(recorder);
  ASSERT_EQ(m.Tenants.size(), 3u);
  EXPECT_EQ(m.Tenants[0].Tenant, "a");
  EXPECT_EQ(m.Tenants[0].Statements, 2u);
  EXPECT_TRUE(m.Tenants[2].Folded);
  EXPECT_EQ(m.Tenants[2].Statements, 100u);
  EXPECT_EQ(m.OperationDuration.Count, 103u);
}

TEST(MetricsHistogram, ObservationsFallInTheFirstBucketThatHoldsThem) {
  zelk::detail::MetricsRecorder recorder({});
  statement(recorder, "a", 1ms, 0);      // on the first bound: its bucket
  statement(recorder, "a", 1500us, 0);   // (0.001, 0.005]
  statement(recorder, "a", 20000ms, 0);  // past the last bound
  const auto h = snapshotOf(recorder).OperationDuration;
  ASSERT_EQ(h.Counts.size(), h.Bounds.size() + 1);
  EXPECT_EQ(h.Counts[0], 1u);
  EXPECT_EQ(h.Counts[1], 1u);
  EXPECT_EQ(h.Counts.back(), 1u);
  EXPECT_EQ(h.Count, 3u);
  EXPECT_NEAR(h.Sum, 20.0025, 1e-9);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
  for (const auto& l : linesOf(text)) {
    if (l == line) return true;
  }
  return false;
}

// Names of servers and tenants are outside input: written as label values,
// a double quote, a backslash or a line feed in them would end the value or
// the line, and the rest would read as labels or samples of its own. The
// format escapes exactly these three.
TEST(PrometheusText, HostileNamesStayInsideTheirLabelValues) {
  zelk::MetricsSnapshot m;
  m.Server = "pg\"1";
  m.Enabled = true;
  m.ConnectionsIdle = 2;
  m.ConnectionsUsed = 1;
  m.ConnectionsMax = 10;
  m.WaitTime = m.UseTime = m.OperationDuration = zelk::detail::emptyHistogram();
  zelk::detail::observe(m.OperationDuration, 0.002);
  m.Tenants = {
      {"a\"} 1\nfake_metric{x=\"", 3, 1, 0.5, 7, false, 0},
      {"back\\slash", 1, 0, 0.25, 0, false, 0},
      {"other", 2, 0, 0.125, 1, false, 0},
      {"other", 9, 2, 0.0625, 4, true, 4},
  };
  const std::string text = zelk::PrometheusText({&m, 1});

  const std::string pool = R"(db_client_connection_pool_name="pg\"1")";
  EXPECT_TRUE(hasLine(
      text, "db_client_connection_count{" + pool + R"(,db_client_connection_state="idle"} 2)"));
  EXPECT_TRUE(hasLine(
      text, "db_client_connection_count{" + pool + R"(,db_client_connection_state="used"} 1)"));
  EXPECT_TRUE(hasLine(text, "db_client_connection_max{" + pool + "} 10"));
  EXPECT_TRUE(hasLine(
      text, "zelk_tenant_statements_total{" + pool + R"(,tenant="a\"} 1\nfake_metric{x=\""} 3)"));
  EXPECT_TRUE(hasLine(text, "zelk_tenant_rows_total{" + pool + R"(,tenant="back\\slash"} 0)"));
  // A tenant named "other" and the folded row are two series.
  EXPECT_TRUE(hasLine(text, "zelk_tenant_statements_total{" + pool + R"(,tenant="other"} 2)"));
  EXPECT_TRUE(hasLine(
      text, "zelk_tenant_statements_total{" + pool + R"(,tenant="other",folded="true"} 9)"));
  EXPECT_TRUE(hasLine(
      text, "zelk_tenant_time_seconds_total{" + pool + R"(,tenant="other",folded="true"} 0.0625)"));
  // Buckets are cumulative and end with +Inf, which equals the count.
  EXPECT_TRUE(
      hasLine(text, "db_client_operation_duration_seconds_bucket{" + pool + R"(,le="0.001"} 0)"));
  EXPECT_TRUE(
      hasLine(text, "db_client_operation_duration_seconds_bucket{" + pool + R"(,le="0.005"} 1)"));
  EXPECT_TRUE(
      hasLine(text, "db_client_operation_duration_seconds_bucket{" + pool + R"(,le="+Inf"} 1)"));
  EXPECT_TRUE(hasLine(text, "db_client_operation_duration_seconds_count{" + pool + "} 1"));

  // Every line is a comment or one well-formed sample: no hostile name
  // made a line of its own.
  const std::regex value(R"("(?:[^"\\\n]|\\[\\"n])*")");
  const std::regex sample("[a-z_]+\\{[a-z_]+=V(,[a-z_]+=V)*\\} [-+0-9.eInf]+");
  for (const auto& line : linesOf(text)) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    const std::string shape = std::regex_replace(line, value, "V");
    EXPECT_TRUE(std::regex_match(shape, sample)) << line;
  }
}

// Without metrics enabled only the gauges read from the pools are written.
TEST(PrometheusText, ASnapshotWithoutMetricsHasOnlyTheConnectionGauges) {
  zelk::MetricsSnapshot m;
  m.Server = "my1";
  m.PendingRequests = 3;
  const std::string text = zelk::PrometheusText({&m, 1});
  EXPECT_TRUE(hasLine(
      text, R"(db_client_connection_pending_requests{db_client_connection_pool_name="my1"} 3)"));
  EXPECT_EQ(text.find("_bucket{"), std::string::npos);
  EXPECT_EQ(text.find("zelk_tenant_statements_total{"), std::string::npos);
  EXPECT_EQ(text.find("db_client_connection_timeouts_total{"), std::string::npos);
}

}  // namespace
