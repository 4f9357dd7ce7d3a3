// The libraries a user would pick instead of zelk, doing zelk-perf's query
// and insert behind the bare client's interface (perf_raw.h), so that one
// program counts all of them on the same workload. Built into zelk-peers
// only, when libpqxx and SOCI are installed.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "perf_raw.h"

namespace perf {

// What both libraries' clients share: their errors are exceptions, kept as
// the client's error text.
class PeerClient : public RawClient {
 public:
  const std::string& Error() const override { return error_; }

 protected:
  // Runs `f`; false, with its message kept, when it throws.
  template <class F>
  bool attempt(F f) {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      error_ = e.what();
      return false;
    }
  }

 private:
  std::string error_;
};

// `value` quoted for a keyword=value connection string.
inline std::string ConnValue(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// libpqxx (PostgreSQL only).
std::unique_ptr<RawClient> ConnectPqxx(const RawSettings& settings, std::string& error);
// SOCI with its PostgreSQL or MySQL backend (`driver`: "postgres" or
// "mysql"), rows read through soci::row.
std::unique_ptr<RawClient> ConnectSoci(const std::string& driver, const RawSettings& settings,
                                       std::string& error);

}  // namespace perf
