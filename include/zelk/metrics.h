// Metrics of a server handle: its connections and statements, in the
// OpenTelemetry database-client terms, and counters per tenant.
//
//   server->EnableMetrics({.TopTenants = 10});
//   ... statements on the server's tenants ...
//   zelk::MetricsSnapshot m = server->Metrics();
//   std::fputs(zelk::PrometheusText({m}).c_str(), stdout);
//
// What each member means (the OpenTelemetry name in brackets; "pool" is all
// the connections of the server handle and of the tenant handles it gave,
// which share its connection budget):
//   ConnectionsIdle, ConnectionsUsed  [db.client.connection.count, by
//       db.client.connection.state "idle" / "used"] open connections now
//   ConnectionsMax      [db.client.connection.max] the connection budget's
//       limit (0 while it is still to be read from the server)
//   PendingRequests     [db.client.connection.pending_requests] callers
//       waiting for a connection now
//   Timeouts            [db.client.connection.timeouts] callers that gave up
//       waiting, since metrics were enabled
//   WaitTime            [db.client.connection.wait_time] histogram of the
//       time to obtain a connection (connecting included), in seconds
//   UseTime             [db.client.connection.use_time] histogram of the
//       time between taking a connection and giving it back, in seconds
//   OperationDuration   [db.client.operation.duration] histogram of statement
//       durations, in seconds
//   Tenants             statements, errors, seconds and rows per tenant: the
//       TopTenants tenants with the most statement time, then one row
//       (Folded set, Tenant "other") that sums every other tenant, so the
//       number of rows stays bounded however many tenants there are.
//
// The gauges are read from the pools when the snapshot is taken; the
// counters and histograms count from EnableMetrics on, and only while it is
// enabled (until then, and with metrics off, statements cost nothing more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelk {

struct MetricsOptions {
  // Tenants listed by name in a snapshot; the rest are folded into one row.
  std::size_t TopTenants = 10;
  // Tenants counted apart at most; statements of tenants met after these
  // are counted in the folded row only, so that memory stays bounded too.
  std::size_t MaxTrackedTenants = 10000;
};

// A histogram as OpenTelemetry exports it: Counts[i] observations at most
// Bounds[i] (and above Bounds[i-1]), Counts.back() those above the last
// bound.
struct Histogram {
  std::vector<double> Bounds;
  std::vector<std::uint64_t> Counts;
  std::uint64_t Count = 0;
  double Sum = 0;
};

// The bucket bounds in seconds of every histogram here, the ones
// OpenTelemetry advises for db.client.operation.duration.
std::span<const double> DurationBuckets() noexcept;

struct TenantMetrics {
  std::string Tenant;
  std::uint64_t Statements = 0;
  std::uint64_t Errors = 0;
  double Seconds = 0;  // statement time
  std::uint64_t Rows = 0;
  // The row that sums the tenants not listed (Tenant is "other").
  bool Folded = false;
  // How many tenants the folded row sums (untracked ones count as one).
  std::size_t FoldedTenants = 0;
};

struct MetricsSnapshot {
  // The server ("driver://host:port", or the fleet's name of it): the
  // pool's name (db.client.connection.pool.name) in the export.
  std::string Server;
  // Metrics were enabled: the counters and histograms below count.
  bool Enabled = false;
  long long ConnectionsIdle = 0;
  long long ConnectionsUsed = 0;
  long long ConnectionsMax = 0;
  long long PendingRequests = 0;
  std::uint64_t Timeouts = 0;
  Histogram WaitTime;
  Histogram UseTime;
  Histogram OperationDuration;
  // Sorted by Seconds, most first; the folded row, when there is one, last.
  std::vector<TenantMetrics> Tenants;
};

// The snapshots in the Prometheus text exposition format (version 0.0.4).
// Names follow OpenTelemetry's Prometheus mapping: the dots of a name become
// underscores (Prometheus allows none), a unit of seconds adds "_seconds",
// and a counter adds "_total":
//   db_client_connection_count{db_client_connection_pool_name, db_client_connection_state}
//   db_client_connection_max, db_client_connection_pending_requests
//   db_client_connection_timeouts_total
//   db_client_connection_wait_time_seconds, db_client_connection_use_time_seconds,
//   db_client_operation_duration_seconds          (histograms: _bucket, _sum, _count)
//   zelk_tenant_statements_total, zelk_tenant_errors_total,
//   zelk_tenant_time_seconds_total, zelk_tenant_rows_total   {pool name, tenant}
// The folded row has tenant="other" and folded="true", so that it never
// meets the series of a tenant named "other". Label values (server and
// tenant names are outside input) are escaped as the format requires:
// backslash, double quote and line feed.
std::string PrometheusText(std::span<const MetricsSnapshot> snapshots);

}  // namespace zelk
