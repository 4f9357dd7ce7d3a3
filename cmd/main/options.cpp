#include "options.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool parseInteger(const std::string& text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The first line of `path`, without its line ending.
bool readPasswordFile(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace

const char* Usage() {
  return "usage: zelk-bench [--driver mssql|mysql|postgres] [--host HOST] [--port PORT]\n"
         "                  [--user USER] [--password-file FILE] [--runs N] [--tenant NAME]\n"
         "                  [--times-file FILE]\n"
         "Settings not given as flags come from ZELK_HOST, ZELK_PORT, ZELK_USER and\n"
         "ZELK_PASSWORD. The password is read from a file or the environment only.\n"
         "--times-file writes each run's elapsed microseconds to FILE, one line per run.\n";
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  o.cfg.Driver = "mssql";
  o.cfg.Host = env("ZELK_HOST");
  o.cfg.User = env("ZELK_USER");
  o.cfg.Password = env("ZELK_PASSWORD");
  o.cfg.SSL = false;
  if (std::string port = env("ZELK_PORT"); !port.empty() && !parseInteger(port, o.cfg.Port)) {
    error = "ZELK_PORT is not a number: " + port;
    return std::nullopt;
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      error = "";
      return std::nullopt;
    }
    if (i + 1 >= args.size()) {
      error = "missing value after " + flag;
      return std::nullopt;
    }
    const std::string& value = args[++i];
    if (flag == "--driver") {
      o.cfg.Driver = value;
    } else if (flag == "--host") {
      o.cfg.Host = value;
    } else if (flag == "--port") {
      if (!parseInteger(value, o.cfg.Port)) {
        error = "--port is not a number: " + value;
        return std::nullopt;
      }
    } else if (flag == "--user") {
      o.cfg.User = value;
    } else if (flag == "--password-file") {
      if (!readPasswordFile(value, o.cfg.Password)) {
        error = "cannot read the password file " + value;
        return std::nullopt;
      }
    } else if (flag == "--runs") {
      if (!parseInteger(value, o.runs) || o.runs <= 0) {
        error = "--runs must be a positive number: " + value;
        return std::nullopt;
      }
    } else if (flag == "--tenant") {
      o.tenant = value;
    } else if (flag == "--times-file") {
      o.timesFile = value;
    } else {
      error = "unknown flag " + flag;
      return std::nullopt;
    }
  }
  if (o.cfg.Host.empty() || o.cfg.User.empty()) {
    error = "the server's host and user are required (--host/--user or ZELK_HOST/ZELK_USER)";
    return std::nullopt;
  }
  return o;
}

}  // namespace bench
