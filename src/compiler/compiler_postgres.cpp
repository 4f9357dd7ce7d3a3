// PostgreSQL: names in double quotes, numbered placeholders $1.., LENGTH,
// NOW(), EXTRACT for the date parts, and a RETURNING clause on inserts.
#include "zelk/compiler_postgres.h"

#include <algorithm>

#include "compiler/caches.h"
#include "compiler/dialect.h"
#include "compiler/text.h"
#include "core/ascii.h"

namespace zelk {

namespace {

// "?" arrives as v1, v2, ...: the server numbers its placeholders $1, $2, ...
bool isNumberedParam(std::string_view name) {
  const std::string_view digits = name.substr(name.empty() ? 0 : 1);
  return name.size() > 1 && name[0] == 'v' &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error paramNameRefused(std::string_view name) {
  return Error(Format("not support parameter name %s", {std::string(name)}));
}

Error printParam(Node& node) {
  if (!isNumberedParam(node.V)) return paramNameRefused(node.V);
  node.V[0] = '$';
  return {};
}

// LIMIT n OFFSET m, whatever order the source wrote them in: the
// placeholders are numbered, so their order in the text does not matter.
Error printLimit(Node& node) {
  if (node.Limit.empty()) {
    node.V = "OFFSET " + node.Offset;
  } else {
    node.V = "LIMIT " + node.Limit;
    if (!node.Offset.empty()) node.V.append(" OFFSET ").append(node.Offset);
  }
  node.IsResolved = true;
  return {};
}

// Operators whose MySQL meaning PostgreSQL spells otherwise: ^ is the
// power there (# is the bitwise XOR), and DIV has no operator form.
Error printOperator(Node& node) {
  if (node.V == "<=>") {
    node.V = "IS NOT DISTINCT FROM";
  } else if (node.V == "^") {
    node.V = "#";
  } else if (node.V == "div") {
    return Error("not support operator DIV on this server");
  }
  return {};
}

// What a tenant statement may call on PostgreSQL. All tenants' databases
// share the server, and often one login: these functions reach past the
// statement into the pooled session, other sessions, the server's files and
// settings, or other databases. (Relations are checked apart: a tenant's
// compiler refuses every table its catalogue lacks.)
constexpr dialect::FunctionRule kFunctionRules[] = {
    // PostgreSQL names its own functions pg_*: other sessions' statements
    // and locks (pg_stat_get_activity, pg_lock_status, pg_blocking_pids),
    // signals to them (pg_terminate_backend, pg_cancel_backend), the
    // server's files, logs and settings (pg_read_file, pg_ls_dir,
    // pg_reload_conf, pg_show_all_settings), notifications (pg_notify),
    // session advisory locks that stay with the pooled connection
    // (pg_advisory_lock, pg_try_advisory_lock, pg_advisory_unlock_all),
    // other databases (pg_database_size), replication and backups.
    {"pg_*", true, "a function of the server's administration"},
    // Held until the statement's transaction ends; advisory locks are kept
    // per database, so no other tenant meets them.
    {"pg_advisory_xact_lock*", false, "released when the transaction ends"},
    {"pg_try_advisory_xact_lock*", false, "released when the transaction ends"},
    // Waits within the statement, which the time limit ends like any other
    // slow statement.
    {"pg_sleep*", false, "waits within the statement's time limit"},
    {"pg_typeof", false, "the type of a value"},
    {"pg_column_size", false, "the size of a value"},
    {"pg_size_pretty", false, "formats a number"},
    {"set_config", true, "changes a setting of the session, which the pooled connection keeps"},
    {"current_setting", true,
     "reads the server's settings, which hold its paths and may hold secrets"},
    {"dblink*", true, "reaches other databases and servers"},
    {"lo_*", true, "large objects; lo_import and lo_export read and write the server's files"},
    {"loread", true, "large objects"},
    {"lowrite", true, "large objects"},
    // Each runs a query given as text, or reads a relation named in text,
    // out of the compiler's sight.
    {"query_to_xml*", true, "runs the query text it is given"},
    {"cursor_to_xml*", true, "reads a cursor of the session"},
    {"table_to_xml*", true, "reads the relation named in its text"},
    {"schema_to_xml*", true, "reads every relation of a schema, the server's own included"},
    {"database_to_xml*", true, "reads every relation of the database"},
    {"ts_stat", true, "runs the query text it is given"},
    {"ts_rewrite", true, "runs the query text it is given"},
    {"binary_upgrade_*", true, "changes the server's catalogue"},
};

// What a tenant statement may not call besides, where tenants are schemas
// of one shared database (a compiler with a Schema). Each of these takes the
// name of a relation (or an object) as text, or reads what the pooled
// session did for another tenant, and so reaches any schema of the
// database, past the compiler's check of the statement's own tables. Where
// each tenant has a database of its own they reach only that database.
constexpr dialect::FunctionRule kSharedDatabaseRules[] = {
    {"nextval", true, "advances the sequence named in its text, which may be another tenant's"},
    {"setval", true, "sets the sequence named in its text, which may be another tenant's"},
    {"currval", true, "reads the sequence named in its text, which may be another tenant's"},
    {"lastval", true, "reads the pooled session's last sequence value, another tenant's maybe"},
    {"to_reg*", true, "looks up objects named in its text in every schema"},
    {"regclass*", true, "the input function of an object name: looks it up in every schema"},
    {"regcollation*", true, "the input function of an object name: looks it up in every schema"},
    {"regconfig*", true, "the input function of an object name: looks it up in every schema"},
    {"regdictionary*", true, "the input function of an object name: looks it up in every schema"},
    {"regnamespace*", true, "the input function of an object name: looks it up in every schema"},
    {"regoper*", true, "the input function of an object name: looks it up in every schema"},
    {"regproc*", true, "the input function of an object name: looks it up in every schema"},
    {"regrole*", true, "the input function of an object name: looks it up in every schema"},
    {"regtype*", true, "the input function of an object name: looks it up in every schema"},
    {"has_*", true, "tells the rights on objects named in its text in every schema"},
    {"row_security_active", true, "reads the relation named in its text"},
    {"obj_description", true, "reads the comment of an object of any schema"},
    {"col_description", true, "reads the comment of a column of any schema"},
    {"shobj_description", true, "reads the comment of an object of the server"},
    {"brin_*", true, "maintains the index named in its text, which may be another tenant's"},
    {"gin_clean_pending_list", true, "maintains the index named in its text"},
};
constexpr dialect::FunctionRules kSharedDatabaseFunctionRules(kSharedDatabaseRules);

constexpr dialect::DialectPrinters kPrinters{
    // Backslashes in PostgreSQL's standard strings are literal characters.
    {"TRUE", "FALSE", /*hexAsWritten=*/false, /*backslashEscapes=*/false, /*nationalText=*/false},
    dialect::FunctionRules(kFunctionRules),
    printParam,
    postgresParseFunction,
    printOperator,
    printLimit};

// Whether a printed argument is a placeholder alone ("$3"), which the
// server cannot type where the function takes "any".
bool bareParam(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '$' &&
         arg.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Whether a printed argument is one string literal ('it''s'), which the
// server types from the text it is joined to.
bool stringLiteral(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '\'' || arg.back() != '\'') return false;
  for (std::size_t i = 1; i + 1 < arg.size(); ++i) {
    if (arg[i] != '\'') continue;
    if (arg[i + 1] != '\'' || i + 2 == arg.size()) return false;  // a quote that ends it
    ++i;
  }
  return true;
}

// CONCAT(a, b, ...) as (a || b || ...) over text. MySQL's CONCAT is NULL
// when any argument is, where PostgreSQL's concat skips NULLs; and concat
// takes "any", whose placeholders the server cannot type. Every argument
// but a string literal is cast, so that numbers and dates join too.
void printConcat(Node& node) {
  std::string text = "(";
  for (std::size_t i = 0; i < node.C.size(); ++i) {
    if (i) text.append(" || ");
    const std::string& arg = node.C[i].V;
    if (stringLiteral(arg)) {
      text.append(arg);
    } else {
      text.append("CAST(").append(arg).append(" AS text)");
    }
  }
  text.push_back(')');
  node.V = std::move(text);
  node.IsResolved = true;
}

// The type a placeholder alone is read as where PostgreSQL cannot type it
// from the function: concat_ws's values and count's argument are of type
// "any", and sum, avg and mod have one form per numeric type, among which
// an untyped value picks none. (CONCAT_WS means the same on both servers:
// NULL values are skipped, a NULL separator gives NULL.) Empty for others.
std::string_view placeholderType(std::string_view name) {
  if (name == "concat_ws" || name == "count") return "text";
  if (name == "sum" || name == "avg" || name == "mod") return "numeric";
  return {};
}

void typeBareParams(Node& node, std::string_view type) {
  for (Node& arg : node.C) {
    if (bareParam(arg.V)) arg.V = "CAST(" + arg.V + " AS " + std::string(type) + ")";
  }
}

// The value EXTRACT reads: a placeholder, which would match a date, a
// timestamp and an interval alike, is read as MySQL reads it, a timestamp
// for the date's parts and a time of day for the clock's.
std::string extractSource(std::string_view part, const std::string& arg) {
  if (!bareParam(arg)) return arg;
  bool clock = part == "hour" || part == "minute" || part == "second";
  return "CAST(" + arg + (clock ? " AS time)" : " AS timestamp)");
}

}  // namespace

Error postgresParseFunction(const Compiler&, Node& node) {
  std::string_view name = dialect::functionName(node);
  if (name == "round" && node.C.size() == 2) {
    // round(x, n) exists for numeric only; a float column would be refused.
    node.C[0].V = "CAST(" + node.C[0].V + " AS numeric)";
  } else if (name == "concat" && !node.C.empty()) {
    printConcat(node);
  } else if (std::string_view type = placeholderType(name); !type.empty()) {
    typeBareParams(node, type);
  } else if (name == "len") {
    node.V = "LENGTH";
  } else if (name == "now") {
    node.V = "NOW()";
    node.IsResolved = true;
  } else if ((name == "year" || name == "month" || name == "day" || name == "hour" ||
              name == "minute" || name == "second") &&
             !node.C.empty()) {
    node.V = "EXTRACT(" + ascii::toUpper(name) + " FROM " + extractSource(name, node.C[0].V) + ")";
    node.IsResolved = true;
  }
  return {};
}

Error dialect::appendNumberedParam(std::string_view name, PrintedText& out) {
  if (!isNumberedParam(name)) return paramNameRefused(name);
  out.push_back('$');
  out.append(name.substr(1));
  return {};
}

Error onCompilerPostgres(const Compiler& w, Node& node) {
  if (node.Nt == NodeType::Function && !w.Schema.empty()) {
    if (Error e = dialect::checkFunction(kSharedDatabaseFunctionRules, node.V)) return e;
  }
  return dialect::onCompiler(kPrinters, w, node);
}

CompilerPostgres::CompilerPostgres() {
  compiler.Quote = QuoteIdentifier{"\"", "\""};
  compiler.OnCompiler = onCompilerPostgres;
  compiler.Traits.CacheTag = 'P';
  compiler.Traits.BareUpdateTargets = true;
  compiler.Traits.PositionalParams = false;
  compiler.Traits.JoinedWrites = DialectTraits::JoinedWrite::FromList;
  compiler.Traits.DefaultValuesInsert = true;
}

Error CompilerPostgres::LoadDbDictionary(std::string_view dbName, sql::DB& db) {
  return compiler.LoadDbDictionary(dbName, db);
}

Result<std::string> CompilerPostgres::parseInsertSQL(const parseInsertInfo& p) const {
  // Nothing to return: a RETURNING clause without columns would not parse.
  if (p.keyColsNames.empty() && p.DefaultValueCols.empty()) return {p.SqlInsert, {}};
  std::string out = p.SqlInsert;
  out.append(" returning ");
  bool first = true;
  for (const auto* list : {&p.keyColsNames, &p.DefaultValueCols}) {
    for (const std::string& col : *list) {
      if (!first) out.push_back(',');
      first = false;
      compiler.Quote.AppendQuoted(out, col);
    }
  }
  return {std::move(out), {}};
}

ConcurrentMap<std::string, std::shared_ptr<CompilerPostgres>, StringHash>& compilerPostgresCache() {
  static ConcurrentMap<std::string, std::shared_ptr<CompilerPostgres>, StringHash> cache;
  return cache;
}

std::shared_ptr<ICompiler> newCompilerPostgres(std::string_view dbName, sql::DB& db,
                                               std::string_view serverKey) {
  return dialect::cachedCompiler(compilerPostgresCache(), serverKey, dbName, db);
}

}  // namespace zelk
