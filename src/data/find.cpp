// The statements of Find: every row, a portable condition, or a sample record.
#include <array>
#include <memory>
#include <string>

#include "core/output_sink.h"
#include "zelk/dbcontext.h"

namespace zelk::detail {

struct FindPlan {
  // The statement's text; shared with the thread's recent plans (see
  // RecentTextPlans), which makes a plan of a repeated Find without copying
  // it.
  std::shared_ptr<const std::string> sql;
  sql::Args args;
  Error err;
};

namespace {

// The argument list as "[a b c]".
std::string listText(const std::vector<FindArg>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].text;
  }
  out += ']';
  return out;
}

FindPlan failing(Error err) {
  FindPlan plan;
  plan.err = std::move(err);
  return plan;
}

FindPlan allRows(TypeInfo record) {
  FindPlan plan;
  plan.sql = std::make_shared<const std::string>("SELECT * FROM " + BackquoteName(record.Name()));
  return plan;
}

FindPlan sampleRecord(TypeInfo record, const FindArg& sample) {
  if (sample.value == nullptr) return failing(Error("sample record must not be nil"));
  auto set = getSetValues(sample.target, sample.value);
  if (set.empty()) {
    // An empty condition would not compile; a sample without set fields
    // would match every row, which is rarely what a caller means.
    return failing(Error("sample record has no set field to filter by"));
  }
  FindPlan plan;
  std::string sql = "SELECT * FROM " + BackquoteName(record.Name()) + " WHERE ";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += BackquoteName(set[i].first);
    sql += " =?";
    plan.args.push_back(std::move(set[i].second));
  }
  plan.sql = std::make_shared<const std::string>(std::move(sql));
  return plan;
}

// Plain text, or a reference to text that refers to something.
bool isFilterText(const FindArg& a) {
  return a.isText ||
         (a.kind == Kind::Reference && a.target.Kind() == Kind::String && a.value != nullptr);
}

std::string_view filterText(const FindArg& a) {
  return a.isText ? std::string_view(a.text) : *static_cast<const std::string*>(a.value);
}

// The statements of the last few text-form plans each thread made. A Find
// is mostly made again with the same filter; its statement then costs a
// look-up instead of the entity type's and the text's making. Only
// statements of types that passed the entity type's check are kept, and
// that check's answer for a type never changes.
class RecentTextPlans {
 public:
  const std::shared_ptr<const std::string>* find(TypeInfo record, std::string_view filter) const {
    for (const Entry& e : entries_) {
      if (e.record == record && e.used && e.filter == filter) return &e.sql;
    }
    return nullptr;
  }
  void add(TypeInfo record, std::string_view filter, std::shared_ptr<const std::string> sql) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.record = record;
    e.filter.assign(filter);
    e.sql = std::move(sql);
    e.used = true;
  }

 private:
  struct Entry {
    TypeInfo record;
    std::string filter;
    std::shared_ptr<const std::string> sql;
    bool used = false;
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

FindPlan textPlan(TypeInfo record, std::string_view filter, sql::Args args) {
  thread_local RecentTextPlans recent;
  FindPlan plan;
  plan.args = std::move(args);
  if (const auto* sql = recent.find(record, filter)) {
    plan.sql = *sql;
    return plan;
  }
  // The entity type checks the record's tags; the cached one gives the same
  // answer (a type that fails is never cached) without rebuilding it on every
  // query.
  auto [entity, err] = CreateEntityType(record);
  if (err) return failing(err);
  const std::string table = BackquoteName(entity->TableName);
  constexpr std::string_view select = "SELECT * FROM ", where = " WHERE ";
  std::string sql;
  sql.reserve(select.size() + table.size() + where.size() + filter.size());
  sql.append(select).append(table).append(where).append(filter);
  plan.sql = std::make_shared<const std::string>(std::move(sql));
  recent.add(record, filter, plan.sql);
  return plan;
}

FindPlan planOf(TypeInfo record, const std::vector<FindArg>& args) {
  if (args.empty()) return allRows(record);

  if (args.size() == 1) {
    const FindArg& a = args[0];
    if (a.kind == Kind::Invalid) {
      return failing(Error("invalid entity or query condition: " + listText(args)));
    }
    writeOutput(std::string(KindName(a.kind)) + "\n");
    Kind k = a.kind == Kind::Reference ? a.target.Kind() : a.kind;
    if (k == Kind::Record) return sampleRecord(record, a);
    if (k != Kind::String || (a.kind == Kind::Reference && a.value == nullptr)) {
      return failing(Error("invalid entity or query condition: " + listText(args)));
    }
    writeOutput(listText(args) + "\n");
  }

  const FindArg& first = args[0];
  if (!isFilterText(first)) return failing(Error("not support yet"));
  sql::Args rest;
  rest.reserve(args.size() - 1);
  for (std::size_t i = 1; i < args.size(); ++i) {
    rest.push_back(args[i].isText ? sql::Value(args[i].text) : args[i].bound);
  }
  return textPlan(record, filterText(first), std::move(rest));
}

}  // namespace

std::shared_ptr<const FindPlan> planTextFind(TypeInfo record, std::string_view filter,
                                             sql::Args args) {
  return std::make_shared<const FindPlan>(textPlan(record, filter, std::move(args)));
}

std::shared_ptr<const FindPlan> planFind(TypeInfo record, const std::vector<FindArg>& args) {
  return std::make_shared<const FindPlan>(planOf(record, args));
}

Result<sql::Cursor> runFind(ZELKTenant& tenant, const FindPlan& plan) {
  if (plan.err) return {sql::Cursor(), plan.err};
  if (Observer* listener = tenant.listener()) {
    return tenant.queryTold(*listener, StatementKind::Find, *plan.sql, plan.args);
  }
  return tenant.queryCompiled(*plan.sql, plan.args);
}

}  // namespace zelk::detail
