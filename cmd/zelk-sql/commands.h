// The sub-commands of zelk-sql. Each takes the arguments after its name and
// returns the process exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::tool {

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for the general help
  int (*run)(const std::vector<std::string>& args);
  void (*help)();  // prints the sub-command's own help to stdout
};

// compile.cpp
int RunCompile(const std::vector<std::string>& args);
void CompileHelp();

// ddl.cpp
int RunDdl(const std::vector<std::string>& args);
void DdlHelp();

}  // namespace zelk::tool
