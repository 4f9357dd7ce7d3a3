// Functions that tenant statements may not call. Each dialect keeps its own
// table of rules beside its other printers (compiler_<dialect>.cpp), one
// entry per name or family of names, each with the reason for its verdict,
// so that the whole policy of a server reads at a glance. The application
// adds names of its own for every server with `RefuseFunction`.
//
// The rules are applied when a statement is compiled, never when a compiled
// statement runs again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// The two-letter beginnings of a table's rules (letters a-z; any other
// character counts as one more), so that a call whose name begins otherwise,
// as nearly every call does, is let through without a look at the rules.
class FunctionRuleIndex {
 public:
  constexpr explicit FunctionRuleIndex(std::span<const FunctionRule> rules) {
    for (const FunctionRule& rule : rules) set(at(rule.name, 0), at(rule.name, 1));
  }
  // Whether some rule may match `name` (as written, any case).
  constexpr bool mayMatch(std::string_view name) const {
    const unsigned bit = at(name, 0) * kLetters + at(name, 1);
    return (bits_[bit / 64] >> (bit % 64)) & 1u;
  }

 private:
  static constexpr unsigned kLetters = 27;
  static constexpr unsigned at(std::string_view name, std::size_t i) {
    const char c = i < name.size() ? name[i] : '\0';
    if (c >= 'a' && c <= 'z') return unsigned(c - 'a');
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A');
    return kLetters - 1;
  }
  constexpr void set(unsigned first, unsigned second) {
    const unsigned bit = first * kLetters + second;
    bits_[bit / 64] |= std::uint64_t(1) << (bit % 64);
  }
  std::uint64_t bits_[(kLetters * kLetters + 63) / 64] = {};
};

// A dialect's rules and their index.
struct FunctionRules {
  std::span<const FunctionRule> rules;
  FunctionRuleIndex index;

  constexpr explicit FunctionRules(std::span<const FunctionRule> r) : rules(r), index(r) {}
};

// Set once the application refused a name of its own (RefuseFunction).
extern std::atomic<bool> applicationRefusesFunctions;

// The refusal of a call of `name` (as written): when the application refused
// it, or when the most specific rule that matches it (the longest name)
// refuses it. No error for any other name.
Error refuseFunction(const FunctionRules& rules, std::string_view name);

// refuseFunction, with the usual call (no rule begins as its name does)
// answered inline.
inline Error checkFunction(const FunctionRules& rules, std::string_view name) {
  if (!rules.index.mayMatch(name) && !applicationRefusesFunctions.load(std::memory_order_acquire)) {
    return {};
  }
  return refuseFunction(rules, name);
}

}  // namespace zelk::dialect
