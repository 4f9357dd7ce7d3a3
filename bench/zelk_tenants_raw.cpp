// See zelk_tenants_raw.h. Each client is used with the connection string or
// parameters of the settings, its own defaults for everything else, and the
// simple text protocol.
#include "zelk_tenants_raw.h"

#include <libpq-fe.h>
#include <mysql.h>

namespace tenants_bench {

struct BareConnection::State {
  bool postgres = true;
  PGconn* pg = nullptr;
  MYSQL* my = nullptr;
};

namespace {

std::string withoutNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

BareConnection::BareConnection() : state_(std::make_unique<State>()) {}
BareConnection::~BareConnection() {
  Close();
}

std::string BareConnection::Connect(const zelk::Cfg& cfg, const std::string& dbName) {
  Close();
  state_->postgres = cfg.Driver == "postgres";
  if (state_->postgres) {
    // The connection string zelk builds from the same settings (a libpq URI).
    state_->pg = PQconnectdb(cfg.dns(dbName).c_str());
    if (PQstatus(state_->pg) == CONNECTION_OK) {
      // Notices (a DROP ... IF EXISTS of nothing) are no figures.
      PQsetNoticeProcessor(
          state_->pg, [](void*, const char*) {}, nullptr);
      return {};
    }
    std::string err = withoutNewline(PQerrorMessage(state_->pg));
    Close();
    return err;
  }
  state_->my = mysql_init(nullptr);
  if (!state_->my) return "mysql_init failed";
  if (mysql_real_connect(state_->my, cfg.Host.c_str(), cfg.User.c_str(), cfg.Password.c_str(),
                         dbName.empty() ? nullptr : dbName.c_str(), static_cast<unsigned>(cfg.Port),
                         nullptr, 0)) {
    return {};
  }
  std::string err = mysql_error(state_->my);
  Close();
  return err;
}

std::string BareConnection::FirstRow(const std::string& query, std::vector<std::string>& row) {
  row.clear();
  if (state_->pg) {
    PGresult* res = PQexec(state_->pg, query.c_str());
    std::string err;
    if (PQresultStatus(res) != PGRES_TUPLES_OK || PQntuples(res) < 1) {
      err = withoutNewline(PQerrorMessage(state_->pg));
      if (err.empty()) err = "no row";
    } else {
      for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetvalue(res, 0, c));
    }
    PQclear(res);
    return err;
  }
  if (!state_->my) return "not connected";
  if (mysql_real_query(state_->my, query.data(), query.size())) return mysql_error(state_->my);
  MYSQL_RES* res = mysql_store_result(state_->my);
  if (!res) return mysql_error(state_->my);
  std::string err;
  if (MYSQL_ROW r = mysql_fetch_row(res)) {
    for (unsigned c = 0; c < mysql_num_fields(res); ++c) row.emplace_back(r[c] ? r[c] : "");
  } else {
    err = "no row";
  }
  mysql_free_result(res);
  return err;
}

std::string BareConnection::Exec(const std::string& statement) {
  if (state_->pg) {
    PGresult* res = PQexec(state_->pg, statement.c_str());
    std::string err;
    if (PQresultStatus(res) != PGRES_COMMAND_OK) err = withoutNewline(PQerrorMessage(state_->pg));
    PQclear(res);
    return err;
  }
  if (!state_->my) return "not connected";
  if (mysql_real_query(state_->my, statement.data(), statement.size())) {
    return mysql_error(state_->my);
  }
  return {};
}

void BareConnection::Close() {
  if (state_->pg) PQfinish(state_->pg);
  if (state_->my) mysql_close(state_->my);
  state_->pg = nullptr;
  state_->my = nullptr;
}

std::string bareConnectQuery(const zelk::Cfg& cfg, const std::string& dbName,
                             const std::string& query) {
  BareConnection conn;
  if (std::string err = conn.Connect(cfg, dbName); !err.empty()) return err;
  std::vector<std::string> row;
  return conn.FirstRow(query, row);
}

}  // namespace tenants_bench
