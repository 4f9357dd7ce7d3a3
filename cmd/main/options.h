// Connection settings of the benchmark, from flags and the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/cfg.h"

namespace bench {

struct Options {
  zelk::Cfg cfg;
  long long runs = 10000;
  std::string tenant = "dbTest";
  // Where each run's elapsed microseconds go, one line per run; empty: nowhere.
  // The printed lines give whole milliseconds, which a run of the benchmark's
  // query is far below.
  std::string timesFile;
};

// Reads, in order of precedence, the flags
//   --driver mssql|mysql|postgres  (default "mssql")
//   --host H  --port N  --user U  --password-file F  --runs N  --tenant NAME
//   --times-file F
// and the environment ZELK_HOST, ZELK_PORT, ZELK_USER, ZELK_PASSWORD.
// The password is never taken from the command line, where other users of
// the machine could read it. Returns the options, or sets `error`.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

const char* Usage();

}  // namespace bench
