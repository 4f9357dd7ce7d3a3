// PostgreSQL: names in double quotes, numbered placeholders $1.., LENGTH,
// NOW(), EXTRACT for the date parts, and a RETURNING clause on inserts.
#include "zelk/compiler_postgres.h"

#include "compiler/caches.h"
#include "compiler/dialect.h"
#include "core/ascii.h"

namespace zelk {

namespace {

// "?" arrives as v1, v2, ...: the server numbers its placeholders $1, $2, ...
Error printParam(Node& node) {
  std::string_view digits = std::string_view(node.V).substr(1);
  bool numbered = node.V.size() > 1 && node.V[0] == 'v' &&
                  digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (!numbered) return Error(Format("not support parameter name %s", {node.V}));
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

constexpr dialect::DialectPrinters kPrinters{
    // Backslashes in PostgreSQL's standard strings are literal characters.
    {"TRUE", "FALSE", /*hexAsWritten=*/false, /*backslashEscapes=*/false, /*nationalText=*/false},
    printParam,
    postgresParseFunction,
    printOperator,
    printLimit};

}  // namespace

Error postgresParseFunction(const Compiler&, Node& node) {
  std::string_view name = dialect::functionName(node);
  if (name == "round" && node.C.size() == 2) {
    // round(x, n) exists for numeric only; a float column would be refused.
    node.C[0].V = "CAST(" + node.C[0].V + " AS numeric)";
  } else if (name == "len") {
    node.V = "LENGTH";
  } else if (name == "now") {
    node.V = "NOW()";
    node.IsResolved = true;
  } else if ((name == "year" || name == "month" || name == "day" || name == "hour" ||
              name == "minute" || name == "second") &&
             !node.C.empty()) {
    node.V = "EXTRACT(" + ascii::toUpper(name) + " FROM " + node.C[0].V + ")";
    node.IsResolved = true;
  }
  return {};
}

Error onCompilerPostgres(const Compiler& w, Node& node) {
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
