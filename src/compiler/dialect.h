// Building blocks the three dialect hooks share: names printed as the
// catalogue spells them, string literals, the catalogue load and the
// per-database compiler cache. What differs between servers stays in the
// dialect files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/refused_functions.h"
#include "zelk/compiler.h"
#include "zelk/sql/sql.h"

namespace zelk {
class PrintedText;
class ShortText;
}  // namespace zelk

namespace zelk::dialect {

// TableName: the catalogue's spelling when the dictionary holds the name,
// quoted; Table is the same unquoted.
void printTableName(const Compiler& w, Node& node);
// Field: "t.c" as the catalogue spells it when the dictionary holds it; each
// piece (split at the first ".") in the dialect's quotes, and ColumnAt where
// the column's piece starts.
void printField(const Compiler& w, Node& node);
// The Field `table`.`column` (`table` may be empty) printed into `out` as
// printField prints it into a node, without one: for a walker whose hook is
// a built-in one. `columnAt` receives where the printed column starts in
// `out`, `unknown` whether the dictionary lacks the name. False (and `out`
// untouched) where it cannot print so (quotes of more than one character,
// names too long to build on the stack): the node is offered then.
bool appendField(const Compiler& w, std::string_view table, std::string_view column,
                 PrintedText& out, std::size_t& columnAt, bool& unknown);

// The TableName `name` printed into `printed` as printTableName prints it
// into a node, without one; `table` receives the table as the catalogue
// spells it (`name` itself when the dictionary lacks it, which `unknown`
// tells). It may point into the dictionary: copy it before the catalogue
// changes. False where it cannot print so (see appendField).
bool putTableName(const Compiler& w, std::string_view name, ShortText& printed,
                  std::string_view& table, bool& unknown);

// The placeholder `name` (v1, v2 ...) printed into `out` as PostgreSQL's
// hook prints its node: $1, $2 ...; any other name is refused.
Error appendNumberedParam(std::string_view name, PrintedText& out);

// Which of the dialects' own hooks (onCompilerPostgres and its kin) `hook`
// is. With one of them the walker prints names and placeholders through
// appendField and its kin instead of offering nodes; an application's hook
// (None), which may print them otherwise, is offered every node.
enum class BuiltinHook : std::uint8_t {
  None,
  Numbered,    // PostgreSQL's: placeholders $1, $2 ...
  Positional,  // MySQL's and SQL Server's: placeholders "?"
};
BuiltinHook builtinHookOf(const OnCompilerHook& hook);

// Alias: in the dialect's quotes.
void printAlias(const Compiler& w, Node& node);

// How a dialect writes the literals of the portable dialect.
struct LiteralStyle {
  std::string_view trueText;   // TRUE
  std::string_view falseText;  // FALSE
  // 0x.. and b'..' as MySQL writes them; otherwise as their decimal value.
  bool hexAsWritten = false;
  // Backslashes in strings are escapes (MySQL): see quoteString.
  bool backslashEscapes = false;
  // N'..' for text beyond ASCII (SQL Server, where text outside the
  // database's code page would turn into "?").
  bool nationalText = false;
};

// Value: the literal as the dialect writes it, with the meaning it has in
// the portable dialect. A node of unknown kind that reads as a number stays
// as it is; any other is a string.
Error printLiteral(const LiteralStyle& style, Node& node);

// What one dialect's hook does with the nodes whose printing differs between
// servers; names and aliases print alike everywhere (`onCompiler`).
struct DialectPrinters {
  LiteralStyle literals;
  // Functions tenant statements may not call on this server.
  FunctionRules functionRules;
  Error (*param)(Node& node);                        // Params
  Error (*function)(const Compiler& w, Node& node);  // Function
  Error (*op)(Node& node);                           // Unary (operators)
  Error (*limit)(Node& node);                        // OffsetAndLimit
};

// Params: "?", for servers that bind placeholders by their place.
Error printPositionalParam(Node& node);

// A dialect hook: names, aliases and literals printed the shared way, the
// rest by the dialect's printers (a function call after the dialect's rules
// let it through); other node kinds are left as offered.
// (Inline, so that each dialect's printers are called directly.)
inline Error onCompiler(const DialectPrinters& d, const Compiler& w, Node& node) {
  switch (node.Nt) {
    case NodeType::Value:
      return printLiteral(d.literals, node);
    case NodeType::Field:
      printField(w, node);
      return {};
    case NodeType::Alias:
      printAlias(w, node);
      return {};
    case NodeType::TableName:
      printTableName(w, node);
      return {};
    case NodeType::Params:
      return d.param(node);
    case NodeType::Function:
      if (Error e = checkFunction(d.functionRules, node.V)) return e;
      return d.function(w, node);
    case NodeType::Unary:
      return d.op(node);
    case NodeType::OffsetAndLimit:
      return d.limit(node);
    default:
      return {};
  }
}

// The lower-case name of a Function node, for the function maps; valid until
// the next call on this thread.
std::string_view functionName(const Node& node);

// 'text' with quotes doubled. With `backslashes` (a server that reads
// backslash escapes in literals) a backslash is doubled and line breaks, NUL
// and Ctrl-Z are written as escapes, as the client library's escaping does.
std::string quoteString(std::string_view text, bool backslashes);

// Hexadecimal or binary digits as a decimal integer; nullopt beyond 64 bits.
std::optional<std::string> digitsToDecimal(std::string_view digits, int base);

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
  compiler->compiler.OwnTablesOnly = true;
  // A failed load leaves a compiler that refuses the names it lacks. It
  // serves this call only: the next one loads the catalogue again.
  if (compiler->LoadDbDictionary(dbName, db)) return compiler;
  return cache.LoadOrStore(std::move(key), compiler);
}

}  // namespace zelk::dialect
