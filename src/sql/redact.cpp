// Passwords out of errors (see redact.h).
#include "sql/redact.h"

#include "sql/mysql_dsn.h"
#include "zelk/cfg.h"

namespace zelk::sql::detail {

namespace {

bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A short secret also spells parts of ordinary words ("p" in "application"):
// it is replaced only where it does not run on into a word. A long one is
// replaced wherever it stands.
bool insideWord(std::string_view text, std::size_t at, std::string_view what) {
  if (what.size() >= 8) return false;
  bool left = at > 0 && alnum(text[at - 1]) && alnum(what.front());
  bool right =
      at + what.size() < text.size() && alnum(text[at + what.size()]) && alnum(what.back());
  return left || right;
}

void replaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    if (insideWord(text, at, what)) {
      ++at;
      continue;
    }
    text.replace(at, what.size(), kRedacted);
    at += kRedacted.size();
  }
}

// The value of key "password" in libpq's key=value form: bare up to white
// space, or in single quotes with backslash escapes.
std::string keywordPassword(std::string_view dsn) {
  for (auto at = dsn.find("password"); at != std::string_view::npos;
       at = dsn.find("password", at + 1)) {
    if (at > 0 && dsn[at - 1] != ' ' && dsn[at - 1] != '\t') continue;
    std::size_t i = at + 8;
    while (i < dsn.size() && dsn[i] == ' ') ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (i < dsn.size() && dsn[i] == ' ') ++i;
    std::string value;
    if (i < dsn.size() && dsn[i] == '\'') {
      for (++i; i < dsn.size() && dsn[i] != '\''; ++i) {
        if (dsn[i] == '\\' && i + 1 < dsn.size()) ++i;
        value += dsn[i];
      }
    } else {
      while (i < dsn.size() && dsn[i] != ' ' && dsn[i] != '\t') value += dsn[i++];
    }
    return value;
  }
  return {};
}

// The password in "user:password" (everything after the first colon).
std::string afterColon(std::string_view credentials) {
  auto colon = credentials.find(':');
  return colon == std::string_view::npos ? std::string()
                                         : std::string(credentials.substr(colon + 1));
}

}  // namespace

std::string DsnPassword(std::string_view dsn) {
  if (auto scheme = dsn.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = dsn.substr(scheme + 3);
    // The credentials end at the last "@" before the options: a password
    // written without escapes may hold "@" itself.
    auto first = rest.find('@');
    if (first == std::string_view::npos) return {};
    auto query = rest.find('?', first);
    auto at = rest.rfind('@', query == std::string_view::npos ? query : query - 1);
    return afterColon(rest.substr(0, at));
  }
  if (dsn.find('@') == std::string_view::npos) return keywordPassword(dsn);
  // The MySQL form: the credentials end where the network part starts.
  for (std::string_view net : {"@tcp(", "@unix(", "@tcp/", "@/"}) {
    if (auto at = dsn.rfind(net); at != std::string_view::npos)
      return afterColon(dsn.substr(0, at));
  }
  return afterColon(dsn.substr(0, dsn.rfind('@')));
}

std::string RedactSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string decoded = PercentDecodeLenient(secret);
  replaceAll(text, secret);
  replaceAll(text, decoded);
  replaceAll(text, PercentEncode(decoded));
  return text;
}

Error RedactSecret(const Error& err, std::string_view secret) {
  if (!err || secret.empty()) return err;
  std::string redacted = RedactSecret(err.Message(), secret);
  if (redacted == err.Message()) return err;
  return err.WithMessage(std::move(redacted));
}

}  // namespace zelk::sql::detail
