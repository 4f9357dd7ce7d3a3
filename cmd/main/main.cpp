// The benchmark: registers the personnel model, obtains the tenant database
// "dbTest" (creating and migrating it when needed) and times one filtered
// query of employees, printing the milliseconds of every run and the average.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo/model.h"
#include "options.h"
#include "zelk/dbcontext.h"
#include "zelk/entities.h"

namespace {

// Closes a handle's pool when the program leaves the scope that opened it.
struct ClosePool {
  zelk::ZELK& handle;
  ~ClosePool() { (void)handle.Close(); }  // the program is done with it
};

// `times`, when given, receives each run's elapsed microseconds: the printed
// milliseconds are truncated, and one run usually takes less than one.
void loadData(zelk::ZELKTenant& tenant, long long runs, std::FILE* times) {
  long long total = 0;
  for (long long i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [list, err] = zelk::Find<demo::Employees>("len(code)>=?", 2)(tenant);
    long long nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    long long elapsed = nanoseconds / 1000000;
    if (times) std::fprintf(times, "%lld\n", nanoseconds / 1000);
    std::printf("Elapse time in ms  %lld\n", elapsed);
    if (err) std::printf("%s\n", err.Message().c_str());
    std::printf("%zu\n", list.size());
    total += elapsed;
  }
  std::printf("Average time in ms  %lld\n", total / runs);
}

int run(const bench::Options& options) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> times(nullptr, &std::fclose);
  if (!options.timesFile.empty()) {
    times.reset(std::fopen(options.timesFile.c_str(), "w"));
    if (!times) throw zelk::Failure("cannot write the times file " + options.timesFile);
  }
  if (zelk::Error err = zelk::AddEntities(
          std::make_shared<demo::Employees>(), std::make_shared<demo::Departments>(),
          std::make_shared<demo::Users>(), std::make_shared<demo::WorkingDays>())) {
    throw zelk::Failure(err.Message());
  }

  auto server = zelk::NewZELK(options.cfg);
  if (zelk::Error err = server->Open()) throw zelk::Failure(err.Message());
  ClosePool closeServer{*server};

  auto [tenant, err] = server->GetTenant(options.tenant);
  if (err) throw zelk::Failure(err.Message());
  if (zelk::Error openErr = tenant->Open()) throw zelk::Failure(openErr.Message());
  ClosePool closeTenant{*tenant};

  loadData(*tenant, options.runs, times.get());
  if (times && std::fclose(times.release()) != 0) {
    throw zelk::Failure("cannot write the times file " + options.timesFile);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = bench::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    if (!error.empty()) std::fprintf(stderr, "zelk-bench: %s\n", error.c_str());
    std::fputs(bench::Usage(), stderr);
    return error.empty() ? 0 : 2;
  }
  try {
    return run(*options);
  } catch (const zelk::Failure& failure) {
    // A raised failure ends the program, as the library's misuse errors do.
    std::fflush(stdout);
    std::fprintf(stderr, "panic: %s\n", failure.what());
    return 2;
  }
}
