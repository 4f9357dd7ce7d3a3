// The cost of events: what a statement pays for being told to an observer
// (its start and its end), with an observer that does nothing and with the
// metrics recorder of EnableMetrics, and what a connection taken and given
// back pays to the recorder. No server is needed: the events are made as the
// statement path makes them, without the statement.
//
// Each benchmark prints `per_event`, the time of one event (a statement is
// two: start and end; a connection is two: taken and given back). With no
// observer set, the statement path reads one pointer instead (see
// scripts/perf-instructions.sh for the instructions of a whole Find).
//
// Run: build/bench/zelk-bench-observer
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/observer_hub.h"
#include "data/metrics_recorder.h"
#include "data/told_events.h"

namespace {

using namespace std::chrono_literals;

class Nothing final : public zelk::Observer {};

// Tenant names as an application of many tenants has them: the recorder
// finds each one's counters by name.
const std::vector<std::string>& tenantNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int i = 0; i < 1000; ++i) n.push_back("tenant_" + std::to_string(i));
    return n;
  }();
  return names;
}

void perEvent(benchmark::State& state, int eventsPerIteration) {
  state.counters["per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * eventsPerIteration,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void tellStatements(benchmark::State& state, zelk::Observer& listener) {
  const auto& names = tenantNames();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  const zelk::Error ok;
  for (auto _ : state) {
    zelk::detail::ToldStatement told(
        listener,
        {names[i++ % names.size()], "postgres://127.0.0.1:5432", zelk::StatementKind::Find, true,
         "SELECT * FROM `Employees` WHERE len(code)>=?"});
    told.finish(10, ok);
  }
  perEvent(state, 2);
}

// The statement path's own check when nobody listens.
void BM_NoListener(benchmark::State& state) {
  zelk::detail::ObserverHub hub;
  for (auto _ : state) {
    zelk::Observer* listener = hub.current();
    benchmark::DoNotOptimize(listener);
  }
  perEvent(state, 1);
}
BENCHMARK(BM_NoListener);

void BM_StatementToAnObserverThatDoesNothing(benchmark::State& state) {
  static Nothing nothing;
  tellStatements(state, nothing);
}
BENCHMARK(BM_StatementToAnObserverThatDoesNothing)->Threads(1)->Threads(4);

void BM_StatementToTheMetricsRecorder(benchmark::State& state) {
  static zelk::detail::MetricsRecorder recorder({});
  tellStatements(state, recorder);
}
BENCHMARK(BM_StatementToTheMetricsRecorder)->Threads(1)->Threads(4);

void BM_ConnectionToTheMetricsRecorder(benchmark::State& state) {
  static zelk::detail::MetricsRecorder recorder({});
  const auto& names = tenantNames();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& tenant = names[i++ % names.size()];
    recorder.OnPoolEvent({zelk::PoolEventKind::Acquired,
                          tenant,
                          "postgres://127.0.0.1:5432",
                          std::chrono::nanoseconds(300),
                          false,
                          {}});
    recorder.OnPoolEvent({zelk::PoolEventKind::Released,
                          tenant,
                          "postgres://127.0.0.1:5432",
                          std::chrono::nanoseconds(40'000),
                          false,
                          {}});
  }
  perEvent(state, 2);
}
BENCHMARK(BM_ConnectionToTheMetricsRecorder)->Threads(1)->Threads(4);

// A snapshot of 1000 tenants' counters, folded to the top 10.
void BM_Snapshot(benchmark::State& state) {
  zelk::detail::MetricsRecorder recorder({});
  const auto& names = tenantNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    recorder.OnStatementEnd({.tenant = names[i], .server = "postgres://127.0.0.1:5432"},
                            {.duration = std::chrono::microseconds(i), .rows = 1});
  }
  for (auto _ : state) {
    zelk::MetricsSnapshot m;
    recorder.fill(m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
