// The SQL compiler: portable statements (the MySQL dialect with "?"
// placeholders) printed again for one server, with every table and column
// name spelled as the tenant database's catalogue spells it.
//
//   zelk::CompilerPostgres pg;                       // or newCompilerPostgres(db, pool)
//   pg.compiler.AddCatalogueRow("Employees", "Code");
//   auto [text, err] = pg.Parse("SELECT * FROM employees WHERE len(code) >= ?");
//   // SELECT * FROM "Employees" WHERE LENGTH("Employees"."Code") >= $1
//
// The generic `Compiler` parses and walks the statement; everything that
// differs between servers (quotes, literals, placeholders, functions, the
// catalogue query, insert rewriting) is asked of the dialect hook
// `OnCompiler` one `Node` at a time.
//
// Statements come from outside (a tenant's Exec, Query and QueryRow, Find's
// filter): everything the compiler cannot or will not print comes back as an
// `Error`, unsupported statement and expression kinds included. Only misuse
// by the program raises `Failure` (a compiler without a hook).
//
// What tenant statements may name. The compiler of a tenant database
// (`OwnTablesOnly`) refuses every relation its catalogue lacks: the
// servers' own catalogues (pg_stat_activity, information_schema.tables,
// mysql.user, sys.objects) and other databases. Each dialect refuses by name
// the functions that reach past the statement (files, server-wide locks,
// other sessions, settings, other databases), from a table of rules in its
// own source file; `RefuseFunction` adds names of the application's.
// Both are checked when a statement is compiled, never when a compiled
// statement runs again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/compiler_cache.h"
#include "zelk/concurrent_map.h"
#include "zelk/error.h"
#include "zelk/sql/value.h"
#include "zelk/values.h"

namespace zelk {

namespace sql {
class DB;
}  // namespace sql

// ---------------------------------------------------------------------------
// Identifier quoting and the name dictionary
// ---------------------------------------------------------------------------

// An identifier quote pair, e.g. "[" and "]". Either side may be longer than
// one character.
struct QuoteIdentifier {
  std::string Left;
  std::string Right;

  // Each name wrapped in Left/Right, joined with ".". A `Right` inside a name
  // is doubled (the servers' escaped form), so a name always stays one name:
  // with "[" "]" the name a]b gives [a]]b]. No names give "".
  std::string Quote(std::initializer_list<std::string_view> names) const;
  // Removes one pair of quotes from each name that carries one (and undoes
  // the doubling of `Right` inside it); joins with ".". Each argument is taken
  // whole: [a].[b] as one argument gives a].[b.
  std::string UnQuote(std::initializer_list<std::string_view> names) const;

  // Single-name forms used on the hot path.
  void AppendQuoted(std::string& out, std::string_view name) const;
  std::string UnQuoteOne(std::string_view name) const;
};

// One table of the name dictionary.
struct DbTableDictionaryItem {
  std::string TableName;                              // as the catalogue spells it
  std::unordered_map<std::string, std::string> Cols;  // always empty
};

// The hash of the dictionaries' keys: transparent, so that a name is looked
// up from a view without building a string, and quick on short names.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept;
};

// Keys are lower case (Unicode lower-case mapping); lookups are exact.
using TableDictionary =
    std::unordered_map<std::string, DbTableDictionaryItem, NameHash, std::equal_to<>>;
// "table.column" in lower case -> "Table.Column" as the catalogue spells them.
using FieldDictionary = std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>;

// Parameter prefixes, tried in this order.
inline constexpr std::array<std::string_view, 2> paramPrefix{"@", ":"};

// True when `text` is at least two bytes long and starts with a parameter
// prefix. The parameter's name is the text without its first character.
bool isParam(std::string_view text);

// Unicode lower-case mapping of UTF-8 text (invalid bytes are kept).
std::string ToLower(std::string_view text);
void AppendLower(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------
// Nodes offered to the dialect hook
// ---------------------------------------------------------------------------

enum class NodeType : int {
  Selector = 0,
  Value = 1,
  Binary = 2,
  Unary = 3,
  Field = 4,
  Alias = 5,
  Function = 6,
  FunctionArg = 7,
  Params = 8,
  OrderBy = 9,
  Where = 10,
  Join = 11,
  TableName = 12,
  OffsetAndLimit = 13,
  Using = 14,
};

// The name of the value ("Field", "OffsetAndLimit", ...), "Unknown" outside 0..14.
std::string_view String(NodeType t);

// What kind of literal a `Value` node came from. The walker fills it so that a
// hook prints the literal with the meaning it has in the portable dialect (the
// string '2' stays a string, TRUE becomes the server's boolean). `Unknown`
// (a node made by hand) makes the hooks classify the text themselves.
enum class LiteralKind : std::uint8_t {
  Unknown,
  String,  // V is the content, escapes resolved
  Number,  // V is the number as written (integer, decimal, exponent)
  Hex,     // V is the hexadecimal digits of 0x.. / X'..'
  Bit,     // V is the binary digits of 0b.. / b'..'
  Bool,    // V is "true" or "false"
};

// The parts of a DELETE statement as printed. Where the dialect lists the
// other tables apart (DELETE FROM t USING others), TableName is the written
// table alone and Where holds the join conditions too.
struct UsingNodeOnDelete {
  std::string TableName;
  std::string Where;
  std::string TargetTable;  // the targets named before FROM, or the written alias
  std::string ReNewSQL;     // a hook that fills it replaces the whole statement
};

struct Node {
  NodeType Nt = NodeType::Selector;
  std::string V;
  std::vector<Node> C;              // Function: one FunctionArg per printed argument
  std::string Offset;               // OffsetAndLimit: printed offset or empty
  std::string Limit;                // OffsetAndLimit: printed row count or empty
  UsingNodeOnDelete* Un = nullptr;  // Using: the statement parts
  // Function: V is the whole printed call. OffsetAndLimit: V is the whole
  // clause. Unary `<=>` (which carries its two printed operands in C): V is
  // the whole comparison. TableName: the dictionary holds the table (a
  // hook that leaves it unset has the dictionary asked again).
  bool IsResolved = false;
  LiteralKind Kind = LiteralKind::Unknown;  // Value: the literal's kind
  // OffsetAndLimit: the statement has an ORDER BY of its own, and the
  // offset was written before the row count (LIMIT m, n), so that a hook
  // keeps positional placeholders in the caller's order.
  bool Ordered = false;
  bool OffsetFirst = false;
  // What a hook that resolves names leaves besides V, so that the walker
  // need not take the printed text apart again. The built-in hooks set
  // both; a hook that leaves them as offered has its V split and unquoted.
  // TableName: the table as the catalogue spells it, without quotes.
  std::string Table;
  // Field: where the printed column starts in V, after the table and its
  // dot (0 when V is the column alone); npos when the hook does not say.
  std::size_t ColumnAt = std::string::npos;
  // TableName, Field: the dictionaries lack the name (it is printed as
  // written); the compile then says it met an unknown name.
  bool Unknown = false;

  // V read as a 64-bit float (decimal, hexadecimal with p exponent, inf,
  // infinity, nan; no surrounding spaces; within range).
  std::optional<double> IsNumber() const;
  // V read as yyyy-mm-dd, optionally followed by " h:mm:ss[.fraction]", UTC.
  std::optional<TimePoint> IsDate() const;
  // 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False.
  std::optional<bool> IsBool() const;
};

// ---------------------------------------------------------------------------
// The compiler
// ---------------------------------------------------------------------------

enum class SqlTypeEnum : int { Unknown = 0, Insert = 1, Update = 2, Delete = 3, Select = 4 };

struct Compiler;

// The dialect hook: prints `node` in place (the node after the call is the
// hook's answer). A returned error stops the compilation. Called from many
// threads at once; it must keep no state. While OnCompiler is one of the
// dialects' own hooks (onCompilerPostgres and its kin), the walker prints
// columns, tables, aliases and placeholders as that hook would, without
// offering their nodes; any other hook (one that wraps a dialect's own
// included) is offered every node.
using OnCompilerHook = std::function<Error(const Compiler& w, Node& node)>;

// What the statement printers must know about a dialect beyond its hook.
struct DialectTraits {
  // Distinguishes the dialects in the shared statement cache.
  char CacheTag = 0;
  // String literals may hold backslash escapes (MySQL): the tidy skips them.
  bool BackslashEscapes = false;
  // UPDATE ... SET targets print without their table (PostgreSQL refuses a
  // qualified target).
  bool BareUpdateTargets = false;
  // A condition is a value that may be compared again ((a = b) = c); false
  // where conditions are no values (SQL Server), which refuses the form.
  bool ConditionsAreValues = true;
  // a = b = c reads as (a = b) = c (MySQL): a comparison on the left of
  // another needs no parentheses, which the portable dialect takes only
  // around arithmetic.
  bool ComparisonsAssociate = false;
  // Placeholders bind by their place in the text ("?"), so a statement
  // whose parts print in another order than written may be refused.
  bool PositionalParams = true;
  // How an UPDATE or DELETE of several joined tables (or of one aliased
  // table) is written.
  enum class JoinedWrite : std::uint8_t {
    AsWritten,    // UPDATE a JOIN b ... SET; DELETE FROM t USING a JOIN b
    FromList,     // UPDATE t SET .. FROM others WHERE; DELETE FROM t USING others WHERE
    AliasTarget,  // UPDATE a SET .. FROM t AS a JOIN ..; DELETE a FROM t AS a JOIN ..
  };
  JoinedWrite JoinedWrites = JoinedWrite::AsWritten;
  // INSERT with neither columns nor values: "DEFAULT VALUES" rather than
  // "() VALUES ()".
  bool DefaultValuesInsert = false;
  // IN (SELECT ... LIMIT n) is refused by the server (MySQL, MariaDB): the
  // limited subquery is read from a derived table instead, which may carry
  // a LIMIT.
  bool LimitedInSubqueryAsDerived = false;
};

// A compiled statement as the statement cache stands for it (the cache keeps
// the text alone: the parameters are always empty).
struct SQLParseInfo {
  std::string SQL;
  std::vector<sql::Value> Params;  // always empty
};

// One compile: its text or error, and whether the statement named a table
// or column that the dictionaries lack. A compiler that knows only part of
// its database's catalogue (the tables a migration made) tells from it
// whether a statement needed the rest. A text answered from a cache met
// nothing unknown: it is answered as it was compiled before.
struct CompileOutcome {
  Result<std::string> compiled;
  bool metUnknownName = false;
};

struct Compiler {
  std::shared_ptr<TableDictionary> TableDict = std::make_shared<TableDictionary>();
  std::shared_ptr<FieldDictionary> FieldDict = std::make_shared<FieldDictionary>();
  QuoteIdentifier Quote;
  OnCompilerHook OnCompiler;
  DialectTraits Traits;
  // A tenant database's compiler: a statement names only tables of the
  // dictionary (and the aliases of its derived tables), any other relation
  // is refused with "not support table `name`: ..." (category
  // UndefinedTable). Set by newCompilerPostgres and its kin; off for a
  // compiler made by hand, which may know no catalogue at all.
  bool OwnTablesOnly = false;
  // The schema that holds the tenant's tables where tenants are schemas of
  // one shared database (PostgreSQL, Placement::Schema): every table is
  // printed qualified by it ("acme"."Employees"), so that a compiled text
  // names the same tables on any connection, whatever its search_path, and
  // never another tenant's. Such a compiler keeps its texts to itself (not
  // in the process-wide cache), and LoadDbDictionary reads this schema's
  // catalogue. Empty: tables print unqualified.
  std::string Schema;
  // Statements this compiler (and its copies) compiled, by the caller's text.
  // The answer depends on the dictionaries, which are this compiler's, so it
  // is kept here rather than in the process-wide cache. Cleared when a
  // catalogue row is added; holds at most kMaxCompiledStatements.
  static constexpr std::size_t kMaxCompiledStatements = 4096;
  std::shared_ptr<StatementCache> Compiled =
      std::make_shared<StatementCache>(kMaxCompiledStatements);

  // Compiles one portable statement, using and filling the process-wide
  // cache of compiled statements.
  Result<std::string> Parse(std::string_view sql) const;
  // Parse, telling whether a statement it compiled now met an unknown name.
  CompileOutcome compile(std::string_view sql) const;
  // Parse into `out`, which receives the compiled text (empty on an error)
  // in place of what it held. A caller that compiles statement after
  // statement into one string keeps its storage: a statement answered from
  // the memo allocates nothing.
  Error ParseInto(std::string_view sql, std::string& out) const;
  // Compiles without the cache and the whitespace tidy.
  Result<std::string> parse(std::string_view sql) const { return compileUncached(sql).compiled; }
  // parse, telling whether the statement met an unknown name.
  CompileOutcome compileUncached(std::string_view sql) const;
  // Compiles a statement the library writes itself for a record type (an
  // insert, the removal of a row it inserted): as Parse, but its table may
  // be one the catalogue lacks (migration made it after the catalogue was
  // read). Tidied, not cached.
  Result<std::string> parseEntityStatement(std::string_view sql) const;

  // sql + ` returning "a","b"` (base form; the dialects have parseInsertSQL).
  Result<std::string> ParseInsertSQL(std::string_view sql,
                                     const std::vector<std::string>& autoValueCols,
                                     const std::vector<std::string>& returnColAfterInsert) const;

  // Generic catalogue load: the public schema of the connected database, or
  // `Schema` when it is set.
  Error LoadDbDictionary(std::string_view dbName, sql::DB& db);

  // Folds one catalogue row into both dictionaries; the first spelling of a
  // name (ignoring case) wins.
  void AddCatalogueRow(std::string_view table, std::string_view column);

  // Offers a node to the hook; raises when no hook is set.
  Error OnParse(Node& node) const {
    if (!OnCompiler) noHook();
    return OnCompiler(*this, node);
  }

 private:
  [[noreturn]] static void noHook();
  // compile and ParseInto: the text into `text`; the error and whether the
  // statement met an unknown name.
  std::pair<Error, bool> compileInto(std::string_view sql, std::string& text) const;
};

// Refuses `name` in tenant statements on every server, beyond what the
// dialects refuse themselves: a statement that calls it fails to compile with
// "not support function <name>: <reason>" (category Permission). Names
// compare without case; a name ending in "*" refuses every function whose
// name starts with the rest ("myudf_*"). Checked when a statement is
// compiled: call it at start-up, before tenants run statements (a statement
// compiled before is not checked again). Thread-safe.
void RefuseFunction(std::string_view name, std::string_view reason);

// Masks every single-quoted literal (backslash escapes honoured) with "?".
std::string replaceStringLiteralsWithQuestionMark(std::string_view text);

// Input of the dialects' insert rewriting.
struct parseInsertInfo {
  std::string TableName;
  std::vector<std::string> DefaultValueCols;
  std::string SqlInsert;
  std::vector<std::string> keyColsNames;
  std::vector<std::string> Cols;  // not read
};

// What a tenant handle holds.
// Threads: every implementation may be used by many threads at once.
// Lifetime: held by the handles that use it.
class ICompiler {
 public:
  virtual ~ICompiler() = default;
  virtual Error LoadDbDictionary(std::string_view dbName, sql::DB& db) = 0;
  virtual Result<std::string> Parse(std::string_view sql) const = 0;
  virtual Result<std::string> parseInsertSQL(const parseInsertInfo& p) const = 0;
  // A statement the library writes itself for a record type, whose table
  // migration made (see Compiler::parseEntityStatement).
  virtual Result<std::string> parseEntitySQL(std::string_view sql) const { return Parse(sql); }
  // Parse, telling whether the statement met a name this compiler lacks;
  // a compiler that cannot tell says it met none.
  virtual CompileOutcome compile(std::string_view sql) const { return {Parse(sql), false}; }
};

}  // namespace zelk
