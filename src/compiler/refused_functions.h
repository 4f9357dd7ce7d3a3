// Functions that tenant statements may not call. Each dialect keeps its own
// table of rules beside its other printers (compiler_<dialect>.cpp), one
// entry per name or family of names, each with the reason for its verdict,
// so that the whole policy of a server reads at a glance. The application
// adds names of its own for every server with `RefuseFunction`.
//
// The rules are applied when a statement is compiled, never when a compiled
// statement runs again.
#pragma once

#include <span>
#include <string_view>

#include "zelk/error.h"

namespace zelk::dialect {

struct FunctionRule {
  // Lower case. A trailing "*" matches every name that starts with the rest.
  std::string_view name;
  // False for an entry that names a harmless member of a refused family (or
  // a function whose verdict a reader would look for).
  bool refused;
  std::string_view reason;
};

// The refusal of a call of `name` (as written): when the application refused
// it, or when the most specific rule of `rules` that matches it (the longest
// name) refuses it. No error for any other name.
Error refuseFunction(std::span<const FunctionRule> rules, std::string_view name);

}  // namespace zelk::dialect
