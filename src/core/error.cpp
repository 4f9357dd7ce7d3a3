#include "zelk/error.h"

namespace zelk {

namespace {
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

std::string_view ErrorCategoryName(ErrorCategory category) noexcept {
  switch (category) {
    case ErrorCategory::None:
      return "None";
    case ErrorCategory::Other:
      return "Other";
    case ErrorCategory::ConnectionLost:
      return "ConnectionLost";
    case ErrorCategory::Timeout:
      return "Timeout";
    case ErrorCategory::DuplicateKey:
      return "DuplicateKey";
    case ErrorCategory::ForeignKey:
      return "ForeignKey";
    case ErrorCategory::UndefinedTable:
      return "UndefinedTable";
    case ErrorCategory::UndefinedColumn:
      return "UndefinedColumn";
    case ErrorCategory::Syntax:
      return "Syntax";
    case ErrorCategory::Permission:
      return "Permission";
    case ErrorCategory::SerializationFailure:
      return "SerializationFailure";
    case ErrorCategory::ReadOnly:
      return "ReadOnly";
    case ErrorCategory::TenantUnavailable:
      return "TenantUnavailable";
  }
  return "Other";
}

Error::Error(std::string message) : Error(std::move(message), ErrorCategory::Other) {}

Error::Error(std::string message, ErrorCategory category)
    : data_(std::make_shared<const Data>(Data{std::move(message), {}, 0, category})) {}

Error Error::Server(std::string message, std::string sqlstate, long long number,
                    ErrorCategory category) {
  Error e;
  e.data_ =
      std::make_shared<const Data>(Data{std::move(message), std::move(sqlstate), number, category});
  return e;
}

Error Error::WithMessage(std::string message) const {
  Error e;
  Data copy = data_ ? *data_ : Data{};
  copy.message = std::move(message);
  e.data_ = std::make_shared<const Data>(std::move(copy));
  return e;
}

const std::string& Error::Message() const noexcept {
  return data_ ? data_->message : emptyText();
}

const std::string& Error::SqlState() const noexcept {
  return data_ ? data_->sqlstate : emptyText();
}

long long Error::Number() const noexcept {
  return data_ ? data_->number : 0;
}

ErrorCategory Error::Category() const noexcept {
  return data_ ? data_->category : ErrorCategory::None;
}

bool Error::OutcomeUnknown() const noexcept {
  return data_ && data_->outcomeUnknown;
}

Error Error::WithOutcomeUnknown() const {
  if (!data_ || data_->outcomeUnknown) return *this;
  Data d = *data_;
  d.outcomeUnknown = true;
  Error e;
  e.data_ = std::make_shared<const Data>(std::move(d));
  return e;
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if ((verb == 's' || verb == 'd' || verb == 'v' || verb == 'T') && next != args.end()) {
        out.append(*next++);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace zelk
