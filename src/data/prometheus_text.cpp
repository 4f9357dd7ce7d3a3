// The Prometheus text exposition of metrics snapshots (see zelk/metrics.h).
#include <charconv>
#include <string>

#include "zelk/metrics.h"

namespace zelk {

namespace {

constexpr std::string_view kPoolLabel = "db_client_connection_pool_name";

// A label value between double quotes: backslash, double quote and line
// feed are the three characters the format escapes. Server and tenant names
// are outside input; escaped, they cannot end the value or the line.
void appendLabelValue(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

void appendNumber(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

void appendNumber(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

void appendNumber(std::string& out, long long value) {
  out += std::to_string(value);
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample: `name{pool="server"<extra>} value`; `extra` is written
// as given (its values escaped by the caller).
template <class Number>
void sample(std::string& out, std::string_view name, const MetricsSnapshot& m,
            const std::string& extra, Number value) {
  out.append(name).append("{").append(kPoolLabel).append("=");
  appendLabelValue(out, m.Server);
  out.append(extra).append("} ");
  appendNumber(out, value);
  out += '\n';
}

std::string label(std::string_view name, std::string_view value) {
  std::string out = ",";
  out.append(name).append("=");
  appendLabelValue(out, value);
  return out;
}

void histogram(std::string& out, std::string_view name, std::string_view help,
               std::span<const MetricsSnapshot> snapshots, Histogram MetricsSnapshot::*member) {
  family(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  for (const MetricsSnapshot& m : snapshots) {
    if (!m.Enabled) continue;
    const Histogram& h = m.*member;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.Counts.size(); ++i) {
      cumulative += h.Counts[i];
      std::string le;
      if (i < h.Bounds.size()) {
        appendNumber(le, h.Bounds[i]);
      } else {
        le = "+Inf";
      }
      sample(out, bucket, m, label("le", le), cumulative);
    }
    sample(out, std::string(name) + "_sum", m, "", h.Sum);
    sample(out, std::string(name) + "_count", m, "", h.Count);
  }
}

std::string tenantLabels(const TenantMetrics& t) {
  std::string labels = label("tenant", t.Tenant);
  if (t.Folded) labels += label("folded", "true");
  return labels;
}

template <class Number>
void tenantCounter(std::string& out, std::string_view name, std::string_view help,
                   std::span<const MetricsSnapshot> snapshots, Number TenantMetrics::*member) {
  family(out, name, "counter", help);
  for (const MetricsSnapshot& m : snapshots) {
    if (!m.Enabled) continue;
    for (const TenantMetrics& t : m.Tenants) sample(out, name, m, tenantLabels(t), t.*member);
  }
}

}  // namespace

std::string PrometheusText(std::span<const MetricsSnapshot> snapshots) {
  std::string out;
  family(out, "db_client_connection_count", "gauge",
         "The number of connections that are currently in the state described by the state "
         "attribute.");
  for (const MetricsSnapshot& m : snapshots) {
    sample(out, "db_client_connection_count", m, label("db_client_connection_state", "idle"),
           m.ConnectionsIdle);
    sample(out, "db_client_connection_count", m, label("db_client_connection_state", "used"),
           m.ConnectionsUsed);
  }
  family(out, "db_client_connection_max", "gauge",
         "The maximum number of open connections allowed.");
  for (const MetricsSnapshot& m : snapshots) {
    sample(out, "db_client_connection_max", m, "", m.ConnectionsMax);
  }
  family(out, "db_client_connection_pending_requests", "gauge",
         "The number of current pending requests for an open connection.");
  for (const MetricsSnapshot& m : snapshots) {
    sample(out, "db_client_connection_pending_requests", m, "", m.PendingRequests);
  }
  family(out, "db_client_connection_timeouts_total", "counter",
         "The number of connection timeouts that have occurred trying to obtain a connection "
         "from the pool.");
  for (const MetricsSnapshot& m : snapshots) {
    if (m.Enabled) sample(out, "db_client_connection_timeouts_total", m, "", m.Timeouts);
  }
  histogram(out, "db_client_connection_wait_time_seconds",
            "The time it took to obtain an open connection from the pool.", snapshots,
            &MetricsSnapshot::WaitTime);
  histogram(out, "db_client_connection_use_time_seconds",
            "The time between borrowing a connection and returning it to the pool.", snapshots,
            &MetricsSnapshot::UseTime);
  histogram(out, "db_client_operation_duration_seconds", "Duration of database client operations.",
            snapshots, &MetricsSnapshot::OperationDuration);
  tenantCounter(out, "zelk_tenant_statements_total", "Statements run on the tenant.", snapshots,
                &TenantMetrics::Statements);
  tenantCounter(out, "zelk_tenant_errors_total", "Statements of the tenant that failed.", snapshots,
                &TenantMetrics::Errors);
  tenantCounter(out, "zelk_tenant_time_seconds_total", "Time the tenant's statements took.",
                snapshots, &TenantMetrics::Seconds);
  tenantCounter(out, "zelk_tenant_rows_total",
                "Rows the tenant's statements read, changed or stored.", snapshots,
                &TenantMetrics::Rows);
  return out;
}

}  // namespace zelk
