// One portable statement over many tenants of a fleet, a few at a time.
#include <algorithm>
#include <atomic>
#include <thread>

#include "fleet_state.h"

namespace zelk {

namespace {

// What one tenant gave: its rows, or why it gave none.
struct TenantAnswer {
  std::vector<RowMap> rows;
  std::string server;
  Error err;
};

TenantAnswer askTenant(Fleet::State& s, const std::string& tenant, const FleetTenant* row,
                       std::string_view query, const sql::Args& args) {
  TenantAnswer answer;
  if (row) answer.server = row->Server;
  auto [handle, err] = s.openTenant(tenant, false, row);
  if (err) {
    answer.err = err;
    return answer;
  }
  auto [rows, queryErr] = handle->Query(query, args);
  if (!queryErr) {
    auto [maps, readErr] = rows.ToMap();
    answer.rows = std::move(maps);
    queryErr = readErr;
  }
  if (queryErr) {
    answer.rows.clear();
    answer.err = fleet::onServer(queryErr, tenant, answer.server);
  }
  return answer;
}

}  // namespace

FleetResult Fleet::Query(std::string_view query, sql::Args args, const FleetQueryOptions& options) {
  FleetResult result;
  if (!s_) {
    result.Err = Error("fleet: closed");
    return result;
  }
  auto [directory, err] = s_->directory.All();
  if (err) {
    result.Err = err;
    return result;
  }
  std::map<std::string, const FleetTenant*> byName;
  for (const auto& row : directory) byName[row.Tenant] = &row;

  std::vector<std::string> tenants = options.Tenants;
  if (tenants.empty()) {
    for (const auto& row : directory) tenants.push_back(row.Tenant);
  }

  std::vector<TenantAnswer> answers(tenants.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < tenants.size();) {
      auto it = byName.find(tenants[i]);
      if (it == byName.end()) {
        answers[i].err = Error("tenant \"" + tenants[i] + "\" is not in the fleet directory");
        continue;
      }
      answers[i] = askTenant(*s_, tenants[i], it->second, query, args);
    }
  };
  std::size_t threads = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(1, options.MaxConcurrency)), tenants.size());
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(worker);
  if (threads > 0) worker();
  for (auto& w : workers) w.join();

  for (std::size_t i = 0; i < tenants.size(); ++i) {
    auto& answer = answers[i];
    if (answer.err) {
      result.Failures.push_back({tenants[i], answer.server, answer.err});
      continue;
    }
    for (auto& values : answer.rows) result.Rows.push_back({tenants[i], std::move(values)});
  }
  return result;
}

}  // namespace zelk
