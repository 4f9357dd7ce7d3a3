// Runs the built zelk-sql tool of this build, for the compiler tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::testing {

struct ToolRun {
  int status = -1;
  std::string out;
};

// The tool of this build: under ZELK_BINARY_DIR, or else beside the tests
// directory this program runs from.
inline std::string toolPath() {
  if (const char* dir = std::getenv("ZELK_BINARY_DIR"); dir && *dir) {
    return std::string(dir) + "/cmd/zelk-sql/zelk-sql";
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path().parent_path() / "cmd" / "zelk-sql" / "zelk-sql").string();
}

inline std::string tempFile(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() /
              ("zelk_sql_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path) << content;
  return path.string();
}

inline ToolRun runTool(const std::string& args, const std::string& input = "") {
  std::string in = tempFile("stdin", input);
  ToolRun run;
  FILE* p = popen((toolPath() + " " + args + " < " + in + " 2>&1").c_str(), "r");
  if (!p) return run;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) run.out.append(buffer, n);
  int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(in);
  return run;
}

}  // namespace zelk::testing
