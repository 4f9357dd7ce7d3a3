// zelk-sql: shows what the zelk library does with SQL.
//
//   zelk-sql compile --dialect postgres --catalog tables.csv < statements.sql
//   zelk-sql --help
#include <array>
#include <iostream>

#include "commands.h"

namespace {

using zelk::tool::Command;

const std::array kCommands{
    Command{"compile", "compile portable statements for one server, one per line",
            zelk::tool::RunCompile, zelk::tool::CompileHelp},
    Command{"ddl", "print the schema migration of a demo model entity type as JSON",
            zelk::tool::RunDdl, zelk::tool::DdlHelp},
};

void printHelp() {
  std::cout << "usage: zelk-sql <command> [options]\n"
               "       zelk-sql <command> --help\n\n"
               "commands:\n";
  for (const Command& c : kCommands) std::cout << "  " << c.name << "\t" << c.summary << "\n";
  std::cout << "\n";
  for (const Command& c : kCommands) c.help();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    printHelp();
    return args.empty() ? 2 : 0;
  }
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const std::string& a : rest) {
      if (a == "--help" || a == "-h") {
        c.help();
        return 0;
      }
    }
    return c.run(rest);
  }
  std::cerr << "zelk-sql: unknown command \"" << args[0] << "\" (see zelk-sql --help)\n";
  return 2;
}
