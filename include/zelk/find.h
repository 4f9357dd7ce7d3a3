// Find: a query operation over the rows of a record type's table, run on a
// tenant.
//
//   auto all = zelk::Find<demo::Employees>();
//   auto some = zelk::Find<demo::Employees>("len(code)>=?", 2);
//   auto [list, err] = some(*tenant);
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelk/dbscaner.h"
#include "zelk/detail/find_args.h"
#include "zelk/error.h"
#include "zelk/reflect.h"
#include "zelk/sql/sql.h"

namespace zelk {

class ZELKTenant;

template <class T>
using FindOperation = std::function<Result<std::vector<T>>(ZELKTenant& tenant)>;

namespace detail {

// The statement and arguments of one Find, or the error it reports.
struct FindPlan;

// Decides the form; writes the diagnostic lines of a single argument.
std::shared_ptr<const FindPlan> planFind(TypeInfo record, const std::vector<FindArg>& args);
// The text form: rows of `record`'s table matching `filter`.
std::shared_ptr<const FindPlan> planTextFind(TypeInfo record, std::string_view filter,
                                             sql::Args args);

// The plan's statement run on the tenant, or the plan's own error.
Result<sql::Cursor> runFind(ZELKTenant& tenant, const FindPlan& plan);

template <class T>
FindOperation<T> makeFindOperation(std::shared_ptr<const FindPlan> plan) {
  return [plan = std::move(plan)](ZELKTenant& tenant) -> Result<std::vector<T>> {
    auto [cursor, err] = runFind(tenant, *plan);
    if (err) return {{}, err};
    return fetchAllRows<T>(std::move(cursor));
  };
}

// A number or a boolean: an argument of the text form that is bound as it
// is (the Value its own type gives), with nothing to check or write out.
template <class A>
inline constexpr bool kPlainFindValue =
    std::is_same_v<A, bool> || std::is_same_v<A, float> || std::is_same_v<A, double> ||
    (std::is_integral_v<A> && !std::is_same_v<A, char> && !std::is_same_v<A, wchar_t> &&
     !std::is_same_v<A, char8_t> && !std::is_same_v<A, char16_t> && !std::is_same_v<A, char32_t>);

// The text form with plain values only: planned straight from the filter
// and the values, as planFind plans it.
template <class F, class... R>
inline constexpr bool kPlainTextFind =
    sizeof...(R) > 0 && std::is_convertible_v<const F&, std::string_view> &&
    !std::is_same_v<F, std::nullptr_t> && !RefTraits<F>::value && (kPlainFindValue<R> && ...);

template <class T, class F, class... R>
FindOperation<T> plainTextFind(const F& filter, const R&... values) {
  sql::Args bound;
  bound.reserve(sizeof...(R));
  (bound.emplace_back(values), ...);
  return makeFindOperation<T>(
      planTextFind(TypeOf<T>(), std::string_view(filter), std::move(bound)));
}

}  // namespace detail

// A query operation that reads the rows of T's table, run on a tenant:
//   Find<T>()                         every row
//   Find<T>("code = ? AND x > ?", a, b) rows matching a portable condition
//   Find<T>(sample)                   rows equal to the sample's set fields
//
// The statement is built when Find is called (a sample record is read then,
// so the operation does not refer to it later); running the operation runs
// the statement once.
template <class T, class... A>
FindOperation<T> Find(const A&... args) {
  if constexpr (sizeof...(A) > 1) {
    if constexpr (detail::kPlainTextFind<std::remove_cvref_t<A>...>) {
      return detail::plainTextFind<T>(args...);
    }
  }
  std::vector<detail::FindArg> list;  // built in place: a braced list would copy each
  list.reserve(sizeof...(A));
  (list.push_back(detail::findArg(args)), ...);
  return detail::makeFindOperation<T>(detail::planFind(TypeOf<T>(), list));
}

// The text form on its own: rows of T matching `filter` with `args`.
template <class T>
FindOperation<T> doFindEntities(std::string_view filter, sql::Args args) {
  return detail::makeFindOperation<T>(detail::planTextFind(TypeOf<T>(), filter, std::move(args)));
}

}  // namespace zelk
