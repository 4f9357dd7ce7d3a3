// How Find sees its arguments. Included by zelk/find.h.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "zelk/reflect.h"
#include "zelk/sql/value.h"

namespace zelk::detail {

// One argument of Find, as the form checks see it.
struct FindArg {
  Kind kind = Kind::Invalid;    // kind of the argument (Reference for pointers)
  TypeInfo target;              // the type, or the type a reference refers to
  const void* value = nullptr;  // the argument, or what it refers to (null: null reference)
  sql::Value bound;             // the argument as a statement argument (not for plain text)
  std::string text;             // the argument written out, for messages
  bool isText = false;          // plain text (std::string, string_view, const char*)
};

// A value of one of the column value types as a statement argument and, for
// messages, as text; `ok` is false for other types.
struct ArgValue {
  sql::Value value;
  std::string text;
  bool ok = false;
};
// The value only (`text` stays empty).
ArgValue argValue(TypeInfo type, const void* value);
ArgValue argValueAndText(TypeInfo type, const void* value);
// "{Name}": how a value that is not a column value is written in messages.
std::string recordText(TypeInfo type);

// What a pointer, std::optional or std::shared_ptr refers to.
template <class U>
struct ReferenceTarget {
  using type = typename RefTraits<U>::Target;
};
template <class U>
struct ReferenceTarget<U*> {
  using type = std::remove_cv_t<U>;
};

template <class A>
FindArg findArg(const A& a) {
  using U = std::remove_cvref_t<A>;
  FindArg f;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    f.kind = Kind::Invalid;
    f.text = "<nil>";
  } else if constexpr (std::is_convertible_v<const A&, std::string_view> && !RefTraits<U>::value) {
    // std::string, string literals, const char*, string_view: plain text.
    std::string_view s = a;
    f.kind = Kind::String;
    f.target = TypeOf<std::string>();
    f.isText = true;
    f.text = std::string(s);  // bound from the text when it is an argument (see planFind)
  } else if constexpr (std::is_pointer_v<U> || RefTraits<U>::value) {
    using Target = typename ReferenceTarget<U>::type;
    f.kind = Kind::Reference;
    f.target = TypeOf<Target>();
    bool present;
    if constexpr (std::is_pointer_v<U>)
      present = a != nullptr;
    else if constexpr (requires { a.has_value(); })
      present = a.has_value();
    else
      present = static_cast<bool>(a);
    if (present) {
      f.value = &*a;
      ArgValue v = argValueAndText(f.target, f.value);
      f.bound = v.value;
      f.text = "&";
      f.text += v.ok ? v.text : recordText(f.target);
    } else {
      f.text = "<nil>";
    }
  } else {
    f.kind = TypeOf<U>().Kind();
    f.target = TypeOf<U>();
    f.value = &a;
    ArgValue v = argValueAndText(f.target, f.value);
    f.bound = v.value;
    f.text = v.ok ? v.text : recordText(f.target);
  }
  return f;
}

}  // namespace zelk::detail
