// Errors returned as values, and the exception raised for misuse.
//
// zelk reports ordinary failures as an `Error` value: an empty Error means
// success. Errors that come from a database server or its client library keep
// what the server said (SQLSTATE, native error number) so that callers can
// test for specific conditions without parsing messages.
//
// Misuse and unsupported input (an unknown driver, a statement kind the
// compiler does not support, an insert on a closed tenant) raise `Failure`
// instead. The library never catches a Failure itself.
#pragma once

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

class Error {
 public:
  // Success.
  Error() = default;
  // A plain error with a message.
  explicit Error(std::string message);

  // An error reported by a database server or client library. `sqlstate` is
  // the five-character SQLSTATE when the server gives one (PostgreSQL, ODBC),
  // `number` the server's native error number (MySQL, ODBC), 0 when none.
  static Error Server(std::string message, std::string sqlstate, long long number);

  // True when this is an error (not success).
  explicit operator bool() const noexcept { return data_ != nullptr; }
  bool ok() const noexcept { return data_ == nullptr; }

  // The message; empty on success.
  const std::string& Message() const noexcept;
  const std::string& SqlState() const noexcept;
  long long Number() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.Message() == b.Message() && a.SqlState() == b.SqlState() && a.Number() == b.Number();
  }

 private:
  struct Data {
    std::string message;
    std::string sqlstate;
    long long number = 0;
  };
  std::shared_ptr<const Data> data_;
};

// A value together with the error that may have prevented it. On error the
// value is value-initialised. Aggregate, so structured bindings read it the
// natural way: `auto [entity, err] = CreateEntityType(...)`.
template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const noexcept { return err.ok(); }
};

// The exception raised for misuse and unsupported input.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// Formats a message from a printf-style format that uses only %s and %d
// placeholders, each argument written out unchanged (texts) or in decimal
// (integers). Keeps messages word for word as they are written in the code.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace zelk
