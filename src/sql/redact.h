// Keeping passwords out of errors. A client library may quote its
// connection string in a message (libpq does for a string it cannot parse),
// so every error a connection string could have reached is passed through
// here before anyone sees it.
#pragma once

#include <string>
#include <string_view>

#include "zelk/error.h"

namespace zelk::sql::detail {

// The text that stands in for a secret.
inline constexpr std::string_view kRedacted = "xxxxx";

// The password a connection string carries, as written in it (perhaps
// percent-encoded): the URL forms (scheme://user:password@...), the MySQL
// form (user:password@net(...)/...) and libpq's key=value form
// (password=...). Empty when it carries none.
std::string DsnPassword(std::string_view dsn);

// `err` with every occurrence of `secret` in its message replaced by
// kRedacted: as written, percent-decoded and percent-encoded. Its other
// parts are kept.
Error RedactSecret(const Error& err, std::string_view secret);
std::string RedactSecret(std::string text, std::string_view secret);

}  // namespace zelk::sql::detail
