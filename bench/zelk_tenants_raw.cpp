// See zelk_tenants_raw.h. Each client is used as an application without zelk
// would use it: the connection string or parameters of the settings, the
// client's own defaults for everything else, the simple text protocol.
#include "zelk_tenants_raw.h"

#include <libpq-fe.h>
#include <mysql.h>

namespace tenants_bench {

namespace {

std::string postgresConnectQuery(const zelk::Cfg& cfg, const std::string& dbName,
                                 const std::string& query) {
  // The connection string zelk builds from the same settings (a libpq URI).
  PGconn* conn = PQconnectdb(cfg.dns(dbName).c_str());
  std::string err;
  if (PQstatus(conn) != CONNECTION_OK) {
    err = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, query.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) != 1) err = PQerrorMessage(conn);
    PQclear(res);
  }
  PQfinish(conn);
  return err.empty() || err.back() != '\n' ? err : err.substr(0, err.size() - 1);
}

std::string mysqlConnectQuery(const zelk::Cfg& cfg, const std::string& dbName,
                              const std::string& query) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return "mysql_init failed";
  std::string err;
  if (!mysql_real_connect(m, cfg.Host.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                          dbName.c_str(), static_cast<unsigned>(cfg.Port), nullptr, 0)) {
    err = mysql_error(m);
  } else if (mysql_real_query(m, query.data(), query.size())) {
    err = mysql_error(m);
  } else {
    MYSQL_RES* res = mysql_store_result(m);
    if (!res || !mysql_fetch_row(res)) err = "no row";
    if (res) mysql_free_result(res);
  }
  mysql_close(m);
  return err;
}

}  // namespace

std::string bareConnectQuery(const zelk::Cfg& cfg, const std::string& dbName,
                             const std::string& query) {
  return cfg.Driver == "postgres" ? postgresConnectQuery(cfg, dbName, query)
                                  : mysqlConnectQuery(cfg, dbName, query);
}

}  // namespace tenants_bench
