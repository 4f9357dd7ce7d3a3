// MySQL: names in backquotes, "?" placeholders, backslashes escaped in
// string literals, LENGTH, and a read-back query after the insert.
#include "zelk/compiler_mysql.h"

#include "compiler/caches.h"
#include "compiler/dialect.h"

namespace zelk {

namespace {

// The clause as the source wrote it: "?" placeholders bind in text order.
Error printLimit(Node& node) {
  if (node.Limit.empty()) {
    // No OFFSET without LIMIT: the largest row count stands for "all".
    node.V = "LIMIT 18446744073709551615 OFFSET " + node.Offset;
  } else if (node.Offset.empty()) {
    node.V = "LIMIT " + node.Limit;
  } else if (node.OffsetFirst) {
    node.V = "LIMIT " + node.Offset + ", " + node.Limit;
  } else {
    node.V = "LIMIT " + node.Limit + " OFFSET " + node.Offset;
  }
  node.IsResolved = true;
  return {};
}

// The portable dialect's operators are MySQL's own.
Error printOperator(Node&) {
  return {};
}

constexpr dialect::DialectPrinters kPrinters{
    // MySQL reads a backslash in a literal as an escape.
    {"TRUE", "FALSE", /*hexAsWritten=*/true, /*backslashEscapes=*/true, /*nationalText=*/false},
    dialect::printPositionalParam,
    mysqlParseFunction,
    printOperator,
    printLimit};

}  // namespace

Error mysqlParseFunction(const Compiler&, Node& node) {
  std::string_view name = dialect::functionName(node);
  if (name == "len") {
    node.V = "LENGTH";
  } else if (name == "now") {
    node.V = "CURRENT_TIMESTAMP";
    node.IsResolved = true;
  }
  return {};
}

Error onCompilerMySql(const Compiler& w, Node& node) {
  return dialect::onCompiler(kPrinters, w, node);
}

CompilerMySql::CompilerMySql() {
  compiler.Quote = QuoteIdentifier{"`", "`"};
  compiler.OnCompiler = onCompilerMySql;
  compiler.Traits.CacheTag = 'M';
  compiler.Traits.BackslashEscapes = true;
  compiler.Traits.ComparisonsAssociate = true;
}

Error CompilerMySql::LoadDbDictionary(std::string_view dbName, sql::DB& db) {
  // The database name is bound, never written into the text.
  return dialect::loadCatalogue(
      compiler, db,
      "SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ?",
      {sql::Value(dbName)});
}

Result<std::string> CompilerMySql::parseInsertSQL(const parseInsertInfo& p) const {
  if (p.keyColsNames.size() != 1) return {p.SqlInsert, {}};
  const QuoteIdentifier& q = compiler.Quote;
  std::string out = p.SqlInsert;
  out.append("\nSELECT ");
  q.AppendQuoted(out, p.keyColsNames[0]);
  for (const std::string& col : p.DefaultValueCols) {
    out.push_back(',');
    q.AppendQuoted(out, col);
  }
  out.append(" from ");
  q.AppendQuoted(out, p.TableName);
  out.append(" where ");
  q.AppendQuoted(out, p.keyColsNames[0]);
  out.append(" = ?");
  return {std::move(out), {}};
}

ConcurrentMap<std::string, std::shared_ptr<CompilerMySql>, StringHash>& compilerMysqlCache() {
  static ConcurrentMap<std::string, std::shared_ptr<CompilerMySql>, StringHash> cache;
  return cache;
}

std::shared_ptr<ICompiler> newCompilerMysql(std::string_view dbName, sql::DB& db,
                                            std::string_view serverKey) {
  return dialect::cachedCompiler(compilerMysqlCache(), serverKey, dbName, db);
}

}  // namespace zelk
