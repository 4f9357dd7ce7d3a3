#include "data/transfer_servers.h"

namespace zelk::detail {

namespace {

// A text literal of PostgreSQL (standard_conforming_strings is on in every
// session: only the quote is doubled).
std::string pgLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string pgOrderTerm(const std::string& quoted, Kind kind) {
  // citext compares without regard to case; the "C" collation compares the
  // bytes.
  return kind == Kind::String ? quoted + "::text COLLATE \"C\"" : quoted;
}

std::string pgCounterSql(const std::string& column, const std::string& quotedTable,
                         long long next) {
  // pg_get_serial_sequence reads its first argument as a name that may be
  // quoted, its second as a column's name exactly as it is spelt.
  return "SELECT setval(pg_get_serial_sequence(" + pgLiteral(quotedTable) + ", " +
         pgLiteral(column) + "), " + std::to_string(next) + ", false)";
}

std::string myOrderTerm(const std::string& quoted, Kind kind) {
  // UUIDs are stored as their canonical text, whose byte order is that of
  // their 16 bytes.
  return kind == Kind::String || kind == Kind::Uuid ? "CAST(" + quoted + " AS BINARY)" : quoted;
}

constexpr const char* kNoAutoValueOnZero =
    "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_AUTO_VALUE_ON_ZERO')";

const TransferServer kServers[] = {
    {.driver = "postgres",
     .numberedPlaceholders = true,
     .orderTerm = pgOrderTerm,
     .serverCursor = true,
     .loadSession = {},
     .counterSql = pgCounterSql},
    // A key of 0 loaded into an AUTO_INCREMENT column would otherwise be
    // replaced by the next value of the counter. InnoDB moves the counter
    // past every key inserted with its value (and keeps it over a restart),
    // and ALTER TABLE would commit the load's transaction half-way: no
    // counter statement.
    {.driver = "mysql",
     .numberedPlaceholders = false,
     .orderTerm = myOrderTerm,
     .serverCursor = false,
     .loadSession = {kNoAutoValueOnZero},
     .counterSql = nullptr},
};

}  // namespace

const TransferServer* findTransferServer(std::string_view driver) {
  for (const auto& s : kServers) {
    if (s.driver == driver) return &s;
  }
  return nullptr;
}

}  // namespace zelk::detail
