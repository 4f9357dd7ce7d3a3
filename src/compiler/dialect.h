// Building blocks the three dialect hooks share: names printed as the
// catalogue spells them, string literals, the catalogue load and the
// per-database compiler cache. What differs between servers stays in the
// dialect files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/compiler.h"
#include "zelk/sql/sql.h"

namespace zelk::dialect {

// TableName: the catalogue's spelling when the dictionary holds the name,
// quoted; Table is the same unquoted.
void printTableName(const Compiler& w, Node& node);
// Field: "t.c" as the catalogue spells it when the dictionary holds it; each
// piece (split at the first ".") in the dialect's quotes, and ColumnAt where
// the column's piece starts.
void printField(const Compiler& w, Node& node);
// Alias: in the dialect's quotes.
void printAlias(const Compiler& w, Node& node);

// 'text' with quotes doubled. With `backslashes` (a server that reads
// backslash escapes in literals) a backslash is doubled and line breaks, NUL
// and Ctrl-Z are written as escapes, as the client library's escaping does.
std::string quoteString(std::string_view text, bool backslashes);

// Hexadecimal or binary digits as a decimal integer; nullopt beyond 64 bits.
std::optional<std::string> digitsToDecimal(std::string_view digits, int base);

// ASCII upper case (function names of the maps).
std::string upperAscii(std::string_view text);

// Lower-case name of a Function node, for the function maps.
std::string functionKey(const Node& node);

// Runs the catalogue query and folds its (table, column) rows into the
// dictionaries; the cursor is closed on every way out.
Error loadCatalogue(Compiler& w, sql::DB& db, std::string_view query, sql::ArgsView args);

// The key of a compiler in its dialect's cache: the server (the executor's
// server key, "driver://host:port") and the database, so that one database
// name on two servers never shares a catalogue.
inline std::string compilerCacheKey(std::string_view serverKey, std::string_view dbName) {
  std::string key;
  key.reserve(serverKey.size() + 1 + dbName.size());
  key.append(serverKey).push_back('\0');
  key.append(dbName);
  return key;
}

// The per-server, per-database cache of a dialect's compilers.
template <class C>
std::shared_ptr<ICompiler> cachedCompiler(
    ConcurrentMap<std::string, std::shared_ptr<C>, StringHash>& cache, std::string_view serverKey,
    std::string_view dbName, sql::DB& db) {
  std::string key = compilerCacheKey(serverKey, dbName);
  if (auto hit = cache.Load(std::string_view(key))) return *hit;
  auto compiler = std::make_shared<C>();
  // A failed load leaves a compiler that prints unknown names as written. It
  // serves this call only: the next one loads the catalogue again.
  if (compiler->LoadDbDictionary(dbName, db)) return compiler;
  return cache.LoadOrStore(std::move(key), compiler);
}

}  // namespace zelk::dialect
