// SQL Server: names in [ ], "?" placeholders, 1/0 for booleans, N'' for text
// beyond ASCII, LEN and DATEPART, and OUTPUT INSERTED for generated keys.
#include "zelk/compiler_mssql.h"

#include "compiler/caches.h"
#include "compiler/dialect.h"
#include "core/ascii.h"

namespace zelk {

namespace {

// OFFSET m ROWS FETCH NEXT n ROWS ONLY, which needs an ORDER BY: a neutral
// one when the statement has none. The offset comes first, so a source
// that wrote placeholders for both the other way round is refused: "?"
// binds in text order.
Error printLimit(Node& node) {
  const bool offsetHolds = node.Offset.find('?') != std::string::npos;
  const bool limitHolds = node.Limit.find('?') != std::string::npos;
  if (offsetHolds && limitHolds && !node.OffsetFirst) {
    return Error(
        "not support LIMIT ? OFFSET ? on this server, whose clause takes the offset "
        "first: write LIMIT ?, ?");
  }
  node.V = node.Ordered ? "" : "ORDER BY (SELECT NULL) ";
  node.V.append("OFFSET ").append(node.Offset.empty() ? "0" : node.Offset).append(" ROWS");
  if (!node.Limit.empty()) node.V.append(" FETCH NEXT ").append(node.Limit).append(" ROWS ONLY");
  node.IsResolved = true;
  return {};
}

// a <=> b: true when both are equal or both NULL. T-SQL before 2022 has no
// IS NOT DISTINCT FROM; INTERSECT compares NULLs as equal, and each operand
// is printed once, in its place, so placeholders keep their order.
Error printOperator(Node& node) {
  if (node.V == "<=>" && node.C.size() == 2) {
    node.V = "EXISTS (SELECT " + node.C[0].V + " INTERSECT SELECT " + node.C[1].V + ")";
    node.IsResolved = true;
  }
  // T-SQL's / divides integers as DIV does, but not decimals: no form.
  if (node.V == "div") return Error("not support operator DIV on this server");
  return {};
}

// What a tenant statement may call on SQL Server. All tenants' databases
// share the server, and often one login: these reach past the statement
// into the host, other servers, other databases or the server's files.
// (EXEC, BULK INSERT and OPENROWSET(BULK ...) are no statements or
// expressions of the portable dialect: the parser refuses them.)
constexpr dialect::FunctionRule kFunctionRules[] = {
    {"xp_*", true, "an extended procedure: commands, files and registry of the server host"},
    {"sp_*", true,
     "a system procedure: runs text (sp_executesql), changes the server (sp_configure), "
     "reaches other servers"},
    {"openrowset", true, "reads files and reaches other servers"},
    {"opendatasource", true, "reaches other servers"},
    {"openquery", true, "runs a query on a linked server"},
    // Reads a document that only sp_xml_preparedocument (refused above)
    // makes, in this session.
    {"openxml", false, "reads a document the session prepared"},
    {"fn_*", true, "a system function reading the server's trace, audit and log files"},
    // Other tenants' databases, by number or by name: DB_NAME(5) is the
    // name of another tenant.
    {"db_name", true, "names other databases"},
    {"db_id", true, "tells which databases exist"},
    {"has_dbaccess", true, "tells which databases exist"},
    {"databaseproperty", true, "describes other databases"},
    {"databasepropertyex", true, "describes other databases"},
    {"object_id", true, "looks up objects of other databases by name"},
    {"object_name", true, "names objects of other databases"},
    {"object_schema_name", true, "names objects of other databases"},
    {"col_length", true, "looks up columns of other databases by name"},
};

constexpr dialect::DialectPrinters kPrinters{
    // T-SQL has no boolean literal.
    {"1", "0", /*hexAsWritten=*/false, /*backslashEscapes=*/false, /*nationalText=*/true},
    dialect::FunctionRules(kFunctionRules),
    dialect::printPositionalParam,
    mssqlParseFunction,
    printOperator,
    printLimit};

}  // namespace

Error mssqlParseFunction(const Compiler&, Node& node) {
  std::string_view name = dialect::functionName(node);
  if (name == "len") {
    node.V = "LEN";
  } else if (name == "now") {
    node.V = "CURRENT_TIMESTAMP";
    node.IsResolved = true;
  } else if ((name == "hour" || name == "minute" || name == "second") && !node.C.empty()) {
    // T-SQL has YEAR, MONTH and DAY but no HOUR, MINUTE or SECOND.
    node.V = "DATEPART(" + ascii::toUpper(name) + ", " + node.C[0].V + ")";
    node.IsResolved = true;
  }
  return {};
}

Error onCompilerMssql(const Compiler& w, Node& node) {
  return dialect::onCompiler(kPrinters, w, node);
}

CompilerMssql::CompilerMssql() {
  compiler.Quote = QuoteIdentifier{"[", "]"};
  compiler.OnCompiler = onCompilerMssql;
  compiler.Traits.CacheTag = 'S';
  compiler.Traits.ConditionsAreValues = false;
  compiler.Traits.JoinedWrites = DialectTraits::JoinedWrite::AliasTarget;
  compiler.Traits.DefaultValuesInsert = true;
}

Error CompilerMssql::LoadDbDictionary(std::string_view, sql::DB& db) {
  return dialect::loadCatalogue(
      compiler, db,
      "SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = 'dbo'",
      {});
}

Result<std::string> CompilerMssql::parseInsertSQL(const parseInsertInfo& p) const {
  if (p.keyColsNames.size() != 1) return {p.SqlInsert, {}};
  std::size_t at = p.SqlInsert.find("VALUES (");
  if (at == std::string::npos) return {p.SqlInsert, {}};
  std::string out;
  out.reserve(p.SqlInsert.size() + 32);
  out.append(p.SqlInsert, 0, at);
  // The key is a name like any other: bracket-quoted, "]" doubled.
  out.append(" OUTPUT INSERTED.[");
  for (char c : p.keyColsNames[0]) {
    out += c;
    if (c == ']') out += ']';
  }
  out.append("] VALUES (");
  out.append(p.SqlInsert, at + 8);
  return {std::move(out), {}};
}

ConcurrentMap<std::string, std::shared_ptr<CompilerMssql>, StringHash>& compilerMssqlCache() {
  static ConcurrentMap<std::string, std::shared_ptr<CompilerMssql>, StringHash> cache;
  return cache;
}

std::shared_ptr<ICompiler> newCompilerMssql(std::string_view dbName, sql::DB& db,
                                            std::string_view serverKey) {
  return dialect::cachedCompiler(compilerMssqlCache(), serverKey, dbName, db);
}

}  // namespace zelk
