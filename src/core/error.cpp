#include "zelk/error.h"

namespace zelk {

namespace {
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string message)
    : data_(std::make_shared<const Data>(Data{std::move(message), {}, 0})) {}

Error Error::Server(std::string message, std::string sqlstate, long long number) {
  Error e;
  e.data_ = std::make_shared<const Data>(Data{std::move(message), std::move(sqlstate), number});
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
