#include "compiler/refused_functions.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zelk/compiler.h"

namespace zelk {

namespace {

// The names the application refused, each with its reason. Added to at
// start-up, read by every compile that meets a function call once
// `applicationRefusesFunctions` is set.
struct AddedRules {
  std::shared_mutex mutex;
  std::vector<std::pair<std::string, std::string>> rules;  // lower-case name, reason
};

AddedRules& addedRules() {
  static AddedRules& added = *new AddedRules();  // never destroyed: compiles may outlive main
  return added;
}

// Whether `rule` (a name, or a prefix followed by "*") matches `name`, both
// lower case.
bool matches(std::string_view rule, std::string_view name) {
  if (rule.ends_with('*')) return name.starts_with(rule.substr(0, rule.size() - 1));
  return rule == name;
}

Error refused(std::string_view name, std::string_view reason) {
  return Error(Format("not support function %s: %s", {name, reason}), ErrorCategory::Permission);
}

}  // namespace

void RefuseFunction(std::string_view name, std::string_view reason) {
  AddedRules& added = addedRules();
  std::unique_lock lock(added.mutex);
  added.rules.emplace_back(ToLower(name), std::string(reason));
  dialect::applicationRefusesFunctions.store(true, std::memory_order_release);
}

namespace dialect {

constinit std::atomic<bool> applicationRefusesFunctions{false};

Error refuseFunction(const FunctionRules& rules, std::string_view name) {
  const bool anyAdded = applicationRefusesFunctions.load(std::memory_order_acquire);
  thread_local std::string lowered;
  lowered.clear();
  AppendLower(lowered, name);
  if (lowered.empty()) return {};
  if (anyAdded) {
    AddedRules& added = addedRules();
    std::shared_lock lock(added.mutex);
    for (const auto& [rule, reason] : added.rules) {
      if (matches(rule, lowered)) return refused(name, reason);
    }
  }
  const FunctionRule* best = nullptr;
  for (const FunctionRule& rule : rules.rules) {
    // The first letters differ for almost every rule: one comparison each.
    if (rule.name[0] != lowered[0]) continue;
    if (matches(rule.name, lowered) && (!best || rule.name.size() > best->name.size())) {
      best = &rule;
    }
  }
  if (best && best->refused) return refused(name, best->reason);
  return {};
}

}  // namespace dialect

}  // namespace zelk
