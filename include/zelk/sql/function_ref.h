// `FunctionRef`: a reference to a callable, for functions that call back
// while they run and never keep the callable. Unlike std::function it does
// not copy the callable or allocate: a lambda passed to such a function is
// called where it stands.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zelk::sql {

template <class Signature>
class FunctionRef;

// Threads: a view of a callable, for the call it is passed to.
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  // Refers to `fn`, which must outlive every call through this reference.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, A...>) FunctionRef(F&& fn)
  noexcept  // NOLINT: converts from any callable, as std::function does
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* callable, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(callable))(std::forward<A>(args)...);
        }) {}

  R operator()(A... args) const { return call_(callable_, std::forward<A>(args)...); }

 private:
  void* callable_;
  R (*call_)(void*, A...);
};

}  // namespace zelk::sql
