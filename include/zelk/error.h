// Errors returned as values, and the exception raised for misuse.
//
// zelk reports ordinary failures as an `Error` value: an empty Error means
// success. Errors that come from a database server or its client library keep
// what the server said (SQLSTATE, native error number), and every error has a
// category, mapped once by the driver that made it, so that callers can branch
// on the kind of failure without comparing codes or messages of each server.
// Both Error and Result are [[nodiscard]]: an error is checked, or set aside
// on purpose with a cast to void and a word on why.
//
// Misuse by the program (an unknown driver, an insert on a closed tenant, a
// compiler without a dialect hook) raises `Failure` instead. Statement text
// never does: what the compiler cannot or will not print comes back as an
// Error. The library never catches a Failure itself.
#pragma once

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

// The kind of failure an Error reports, the same for every server. The server's
// own codes stay on the error (SqlState, Number) for the cases a category does
// not tell apart.
enum class ErrorCategory {
  // Success.
  None,
  // None of the kinds below.
  Other,
  // The link to the server broke, the server ended the session, or no link
  // could be made.
  ConnectionLost,
  // A time limit ran out: zelk's own (I/O, waiting for a free connection) or
  // the server's (statement time, lock wait).
  Timeout,
  // A primary key or unique index already holds the value.
  DuplicateKey,
  // A foreign key refused the row, or the removal of a row it references.
  ForeignKey,
  // The statement names a table (or view) that does not exist; also a
  // relation outside the tenant's catalogue, which zelk refuses.
  UndefinedTable,
  // The statement names a column that does not exist.
  UndefinedColumn,
  // The server could not parse the statement.
  Syntax,
  // The login lacks the right, or the login itself was refused; also a
  // function that zelk refuses in tenant statements.
  Permission,
  // The server gave up the transaction to keep transactions apart (a
  // serialization failure, a deadlock): running it again may succeed.
  SerializationFailure,
  // The server refused a write because it is read-only: a standby, a
  // replica, or a server set read-only. Another server of the same set may be
  // the writable one now.
  ReadOnly,
  // The tenant is suspended (for writes, or for all work), or being
  // dropped: zelk refused the call before anything was sent. It works again
  // once the tenant is resumed (or, after a drop, got anew).
  TenantUnavailable,
};

// The category's name as written above ("DuplicateKey"), for messages.
std::string_view ErrorCategoryName(ErrorCategory category) noexcept;

// Threads: immutable; copies share the message and may be read anywhere.
class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A plain error with a message, of category Other.
  explicit Error(std::string message);
  // A plain error of a given category: zelk's own time limits and lost links.
  Error(std::string message, ErrorCategory category);

  // An error reported by a database server or client library. `sqlstate` is
  // the five-character SQLSTATE when the server gives one (PostgreSQL, ODBC),
  // `number` the server's native error number (MySQL, ODBC), 0 when none;
  // `category` is what the driver maps them to.
  static Error Server(std::string message, std::string sqlstate, long long number,
                      ErrorCategory category = ErrorCategory::Other);

  // True when this is an error (not success).
  explicit operator bool() const noexcept { return data_ != nullptr; }
  bool ok() const noexcept { return data_ == nullptr; }

  // The message; empty on success.
  const std::string& Message() const noexcept;
  const std::string& SqlState() const noexcept;
  long long Number() const noexcept;
  // None on success, Other for an error of no particular kind.
  ErrorCategory Category() const noexcept;

  // This error with another message, all else (category, codes, outcome)
  // kept.
  Error WithMessage(std::string message) const;

  // True when the link to the server was lost (or zelk gave up waiting for
  // it) after a statement, or the COMMIT of a transaction, had been sent:
  // the server may have carried it out or not, and nothing on this side can
  // tell which. Running it again blindly may do its work twice; make the
  // write idempotent (a key the caller chooses, a unique request id) or read
  // back whether it took effect first. False for every other error, and for
  // a connection that failed before anything was sent (no link could be
  // made, an idle connection found closed), after which running the call
  // again is safe.
  bool OutcomeUnknown() const noexcept;

  // This error with the outcome of its statement unknown (see
  // OutcomeUnknown): drivers mark a link lost after sending.
  Error WithOutcomeUnknown() const;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.Message() == b.Message() && a.SqlState() == b.SqlState() && a.Number() == b.Number() &&
           a.Category() == b.Category() && a.OutcomeUnknown() == b.OutcomeUnknown();
  }

 private:
  struct Data {
    std::string message;
    std::string sqlstate;
    long long number = 0;
    ErrorCategory category = ErrorCategory::Other;
    bool outcomeUnknown = false;
  };
  std::shared_ptr<const Data> data_;
};

// A value together with the error that may have prevented it. On error the
// value is value-initialised. Aggregate, so structured bindings read it the
// natural way: `auto [entity, err] = CreateEntityType(...)`.
// Threads: a plain value.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const noexcept { return err.ok(); }
};

// The exception raised for misuse by the program.
// Threads: an exception, raised to the caller; never caught inside zelk.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// Formats a message from a printf-style format that uses only %s and %d
// placeholders, each argument written out unchanged (texts) or in decimal
// (integers). Keeps messages word for word as they are written in the code.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace zelk
