// Runs a program of this build (a tool or the benchmark) as a separate
// process and captures what it prints.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::testenv {

struct ProgramRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out;  // standard output and standard error together
};

// The program at `relativePath` (e.g. "cmd/zelk-sql/zelk-sql") in this build:
// under ZELK_BINARY_DIR, or else beside the tests directory this test
// program runs from. Empty when neither can be found.
inline std::string BuiltProgram(const std::string& relativePath) {
  if (const char* dir = std::getenv("ZELK_BINARY_DIR"); dir && *dir) {
    return std::string(dir) + "/" + relativePath;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path().parent_path() / relativePath).string();
}

// A file in the temporary directory, named after this process and `name`,
// holding `content`; its path.
inline std::string TempFile(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() /
              ("zelk_test_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path) << content;
  return path.string();
}

// Runs `commandLine` through the shell with `input` on its standard input.
inline ProgramRun RunProgram(const std::string& commandLine, const std::string& input = "") {
  const std::string in = TempFile("stdin", input);
  ProgramRun run;
  if (FILE* p = ::popen((commandLine + " < " + in + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) run.out.append(buffer, n);
    const int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::filesystem::remove(in);
  return run;
}

// The lines of a program's output.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The zelk-sql tool of this build, and a run of it with `args`.
inline std::string ZelkSqlTool() {
  return BuiltProgram("cmd/zelk-sql/zelk-sql");
}
inline ProgramRun RunZelkSql(const std::string& args, const std::string& input = "") {
  return RunProgram(ZelkSqlTool() + " " + args, input);
}

}  // namespace zelk::testenv
