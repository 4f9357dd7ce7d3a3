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

// What a tenant statement may call on MySQL and MariaDB. All tenants'
// databases share the server, and often one login: these functions reach
// past the statement into the server's files, locks that every session sees,
// or its replication. (User variables, @@ settings and SELECT ... INTO are
// no expressions of the portable dialect: the parser refuses them.)
constexpr dialect::FunctionRule kFunctionRules[] = {
    {"load_file", true, "reads a file of the server host"},
    // Named locks are the server's, not the database's: one tenant's lock
    // blocks every other tenant that takes the same name, and stays held by
    // the pooled connection after the statement.
    {"get_lock", true, "takes a server-wide lock that outlives the statement"},
    {"release_lock", true, "releases a server-wide lock"},
    {"release_all_locks", true, "releases server-wide locks"},
    {"is_used_lock", true, "tells which session holds a server-wide lock"},
    {"is_free_lock", true, "tells whether another session holds a server-wide lock"},
    {"master_pos_wait", true, "waits on the server's replication"},
    {"master_gtid_wait", true, "waits on the server's replication"},
    {"source_pos_wait", true, "waits on the server's replication"},
    {"wait_for_executed_gtid_set", true, "waits on the server's replication"},
    {"wait_until_sql_thread_after_gtids", true, "waits on the server's replication"},
    {"binlog_gtid_pos", true, "reads the server's binary log"},
    // Galera's (wsrep_sync_wait_upto_gtid waits on the cluster, the others
    // read its state).
    {"wsrep_*", true, "waits on or reads the cluster's replication"},
    // The usual names of user-defined functions that run commands of the
    // host (sys_exec, sys_eval) or read and write its environment.
    {"sys_*", true, "runs commands or reads the environment of the server host"},
    {"des_encrypt", true, "takes its keys from the server's key file"},
    {"des_decrypt", true, "takes its keys from the server's key file"},
    // Busy or waiting within the statement, which the time limit ends like
    // any other slow statement.
    {"sleep", false, "waits within the statement's time limit"},
    {"benchmark", false, "busies the server within the statement's time limit"},
};

constexpr dialect::DialectPrinters kPrinters{
    // MySQL reads a backslash in a literal as an escape.
    {"TRUE", "FALSE", /*hexAsWritten=*/true, /*backslashEscapes=*/true, /*nationalText=*/false},
    dialect::FunctionRules(kFunctionRules),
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
  compiler.Traits.LimitedInSubqueryAsDerived = true;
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
