// One query round trip through the pool against the bare client library doing
// the same work (same process, same server, same statement, every column read
// into a record), for PostgreSQL and MariaDB. Also the price of preparing the
// statement on every call, which the pool's per-connection statement cache
// avoids.
//
// Needs the test servers: eval "$(scripts/dbservers.sh start)" first
// (ZELK_PG_HOST/PORT/USER/PASSWORD, ZELK_MYSQL_...); both use database
// zelk_bench, created when missing. The pool uses the connection strings that
// zelk::Cfg writes (for MySQL: parseTime=true&loc=Local). Run: build/bench/zelk-bench-pool
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "zelk/cfg.h"
#include "zelk/sql/sql.h"

namespace {

using zelk::sql::DB;

struct Item {
  long long id = 0;
  std::string code;
  std::string name;
  zelk::TimePoint created;
  zelk::Decimal amount;
  bool active = false;
  double score = 0;
  std::string note;
};

constexpr int kRows = 100;
const char* kPgOne =
    "SELECT id, code, name, created, amount, active, score, note FROM bench_item WHERE id = $1";
const char* kPgMany =
    "SELECT id, code, name, created, amount, active, score, note FROM bench_item WHERE id <= $1";
const char* kMyOne =
    "SELECT id, code, name, created, amount, active, score, note FROM bench_item WHERE id = ?";
const char* kMyMany =
    "SELECT id, code, name, created, amount, active, score, note FROM bench_item WHERE id <= ?";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Settings of the test server from ZELK_<prefix>_HOST/PORT/USER/PASSWORD.
std::optional<zelk::Cfg> settings(const char* driver, std::string prefix) {
  auto host = env((prefix + "_HOST").c_str()), port = env((prefix + "_PORT").c_str());
  auto user = env((prefix + "_USER").c_str()), pass = env((prefix + "_PASSWORD").c_str());
  if (!host || !port || !user || !pass) return std::nullopt;
  return zelk::Cfg{
      .Driver = driver, .Host = host, .Port = std::atoll(port), .User = user, .Password = pass};
}

// A pool on database zelk_bench of the server, created when missing.
DB openBench(const zelk::Cfg& cfg) {
  DB server = DB::Open(cfg.Driver, cfg.dns("")).value;
  auto exists = server.QueryRow(
      cfg.Driver == "postgres"
          ? "SELECT count(*) FROM pg_database WHERE datname = 'zelk_bench'"
          : "SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'zelk_bench'");
  long long n = 0;
  if (!exists.Scan(&n) && n == 0) {
    // Another run may create it at the same moment; opening it below tells.
    (void)server.Exec("CREATE DATABASE zelk_bench");
  }
  (void)server.Close();  // only needed to create the database
  return DB::Open(cfg.Driver, cfg.dns("zelk_bench")).value;
}

const auto pgCfg = settings("postgres", "ZELK_PG");
const auto myCfg = settings("mysql", "ZELK_MYSQL");

// Creates and fills the table once per server.
bool fill(DB& db, bool pg) {
  if (db.Exec("DROP TABLE IF EXISTS bench_item").err) return false;
  auto ddl =
      pg ? "CREATE TABLE bench_item (id bigint primary key, code varchar(50), name varchar(100), "
           "created timestamp, amount numeric(10,2), active boolean, score double precision, note "
           "text)"
         : "CREATE TABLE bench_item (id bigint primary key, code varchar(50), name varchar(100), "
           "created datetime(6), amount decimal(10,2), active bool, score double, note text)";
  if (db.Exec(ddl).err) return false;
  auto ins = pg ? "INSERT INTO bench_item VALUES ($1,$2,$3,$4,$5,$6,$7,$8)"
                : "INSERT INTO bench_item VALUES (?,?,?,?,?,?,?,?)";
  for (int i = 1; i <= kRows; ++i) {
    auto r = db.Exec(ins, {i, "C" + std::to_string(i), "Name number " + std::to_string(i),
                           zelk::TimePoint::Now(), zelk::Decimal{"123.45"}, i % 2 == 0, i * 1.5,
                           "a note of some length for row " + std::to_string(i)});
    if (r.err) return false;
  }
  return true;
}

DB& pgPool() {
  static DB db = [] {
    DB d;
    if (pgCfg) {
      d = openBench(*pgCfg);
      if (!fill(d, true)) d = DB();
    }
    return d;
  }();
  return db;
}

DB& myPool() {
  static DB db = [] {
    DB d;
    if (myCfg) {
      d = openBench(*myCfg);
      if (!fill(d, false)) d = DB();
    }
    return d;
  }();
  return db;
}

// ---------------------------------------------------------------------------
// Through the pool.

void scanAll(zelk::sql::Cursor& rows, std::vector<Item>& out, benchmark::State& state) {
  while (rows.Next()) {
    Item& it = out.emplace_back();
    if (auto e = rows.Scan(&it.id, &it.code, &it.name, &it.created, &it.amount, &it.active,
                           &it.score, &it.note)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
  }
}

void poolQuery(benchmark::State& state, DB& db, const char* sql, long long arg) {
  if (!db.valid()) {
    state.SkipWithError("server not configured (ZELK_PG_* / ZELK_MYSQL_* variables)");
    return;
  }
  std::vector<Item> items;
  items.reserve(kRows);
  for (auto _ : state) {
    items.clear();
    auto [rows, err] = db.Query(sql, {arg});
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    scanAll(rows, items, state);
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["rows"] = double(items.size());
}

void BM_Pool_Postgres_1Row(benchmark::State& s) {
  poolQuery(s, pgPool(), kPgOne, 7);
}
void BM_Pool_Postgres_100Rows(benchmark::State& s) {
  poolQuery(s, pgPool(), kPgMany, kRows);
}
void BM_Pool_Mysql_1Row(benchmark::State& s) {
  poolQuery(s, myPool(), kMyOne, 7);
}
void BM_Pool_Mysql_100Rows(benchmark::State& s) {
  poolQuery(s, myPool(), kMyMany, kRows);
}

// ---------------------------------------------------------------------------
// Bare libpq: one connection, a named statement prepared once (or, for the
// "unnamed" variant, parsed on every call with PQexecParams).

void pgRaw(benchmark::State& state, const char* sql, long long arg, bool prepareOnce) {
  if (!pgPool().valid()) {
    state.SkipWithError("server not configured (ZELK_PG_HOST/PORT/USER/PASSWORD)");
    return;
  }
  PGconn* c = PQconnectdb(pgCfg->dns("zelk_bench").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(c));
    PQfinish(c);
    return;
  }
  if (prepareOnce) PQclear(PQprepare(c, "s", sql, 0, nullptr));
  std::string argText = std::to_string(arg);
  const char* values[] = {argText.c_str()};
  std::vector<Item> items;
  items.reserve(kRows);
  for (auto _ : state) {
    items.clear();
    PGresult* r = prepareOnce ? PQexecPrepared(c, "s", 1, values, nullptr, nullptr, 0)
                              : PQexecParams(c, sql, 1, nullptr, values, nullptr, nullptr, 0);
    int n = PQntuples(r);
    for (int i = 0; i < n; ++i) {
      Item& it = items.emplace_back();
      const char* v = PQgetvalue(r, i, 0);
      std::from_chars(v, v + PQgetlength(r, i, 0), it.id);
      it.code.assign(PQgetvalue(r, i, 1), PQgetlength(r, i, 1));
      it.name.assign(PQgetvalue(r, i, 2), PQgetlength(r, i, 2));
      it.created = zelk::ParseTimeText({PQgetvalue(r, i, 3), size_t(PQgetlength(r, i, 3))})
                       .value_or(zelk::TimePoint{});
      it.amount.text.assign(PQgetvalue(r, i, 4), PQgetlength(r, i, 4));
      it.active = PQgetvalue(r, i, 5)[0] == 't';
      v = PQgetvalue(r, i, 6);
      std::from_chars(v, v + PQgetlength(r, i, 6), it.score);
      it.note.assign(PQgetvalue(r, i, 7), PQgetlength(r, i, 7));
    }
    PQclear(r);
    benchmark::DoNotOptimize(items.data());
  }
  state.counters["rows"] = double(items.size());
  PQfinish(c);
}

void BM_Raw_Postgres_1Row(benchmark::State& s) {
  pgRaw(s, kPgOne, 7, true);
}
void BM_Raw_Postgres_100Rows(benchmark::State& s) {
  pgRaw(s, kPgMany, kRows, true);
}
void BM_Raw_Postgres_1Row_ParseEachTime(benchmark::State& s) {
  pgRaw(s, kPgOne, 7, false);
}

// ---------------------------------------------------------------------------
// Bare MariaDB Connector/C: one connection, a MYSQL_STMT prepared once (or
// prepared and closed on every call), unbuffered fetch into bound buffers.

void myRaw(benchmark::State& state, const char* sql, long long arg, bool prepareOnce) {
  if (!myPool().valid()) {
    state.SkipWithError("server not configured (ZELK_MYSQL_HOST/PORT/USER/PASSWORD)");
    return;
  }
  MYSQL* m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, myCfg->Host.c_str(), myCfg->User.c_str(), myCfg->Password.c_str(),
                          "zelk_bench", unsigned(myCfg->Port), nullptr, 0)) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_BIND param{};
  long long argValue = arg;
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &argValue;

  long long id;
  char code[64], name[128], amount[32], note[256];
  MYSQL_TIME created;
  long long active;
  double score;
  unsigned long lens[8];
  my_bool nulls[8];
  MYSQL_BIND res[8] = {};
  auto bindStr = [&](int i, char* buf, unsigned long size) {
    res[i].buffer_type = MYSQL_TYPE_STRING;
    res[i].buffer = buf;
    res[i].buffer_length = size;
  };
  res[0].buffer_type = MYSQL_TYPE_LONGLONG;
  res[0].buffer = &id;
  bindStr(1, code, sizeof code);
  bindStr(2, name, sizeof name);
  res[3].buffer_type = MYSQL_TYPE_DATETIME;
  res[3].buffer = &created;
  bindStr(4, amount, sizeof amount);
  res[5].buffer_type = MYSQL_TYPE_LONGLONG;
  res[5].buffer = &active;
  res[6].buffer_type = MYSQL_TYPE_DOUBLE;
  res[6].buffer = &score;
  bindStr(7, note, sizeof note);
  for (int i = 0; i < 8; ++i) {
    res[i].length = &lens[i];
    res[i].is_null = &nulls[i];
  }

  auto prepare = [&]() {
    MYSQL_STMT* st = mysql_stmt_init(m);
    mysql_stmt_prepare(st, sql, std::strlen(sql));
    mysql_stmt_bind_param(st, &param);
    mysql_stmt_bind_result(st, res);
    return st;
  };
  MYSQL_STMT* st = prepareOnce ? prepare() : nullptr;
  std::vector<Item> items;
  items.reserve(kRows);
  for (auto _ : state) {
    items.clear();
    if (!prepareOnce) st = prepare();
    if (mysql_stmt_execute(st)) {
      state.SkipWithError(mysql_stmt_error(st));
      break;
    }
    while (mysql_stmt_fetch(st) == 0) {
      Item& it = items.emplace_back();
      it.id = id;
      it.code.assign(code, lens[1]);
      it.name.assign(name, lens[2]);
      using namespace std::chrono;
      it.created = zelk::TimePoint(
          sys_days{year{int(created.year)} / int(created.month) / int(created.day)} +
          hours{created.hour} + minutes{created.minute} + seconds{created.second} +
          microseconds{created.second_part});
      it.amount.text.assign(amount, lens[4]);
      it.active = active != 0;
      it.score = score;
      it.note.assign(note, lens[7]);
    }
    mysql_stmt_free_result(st);
    if (!prepareOnce) mysql_stmt_close(st);
    benchmark::DoNotOptimize(items.data());
  }
  if (prepareOnce) mysql_stmt_close(st);
  state.counters["rows"] = double(items.size());
  mysql_close(m);
}

void BM_Raw_Mysql_1Row(benchmark::State& s) {
  myRaw(s, kMyOne, 7, true);
}
void BM_Raw_Mysql_100Rows(benchmark::State& s) {
  myRaw(s, kMyMany, kRows, true);
}
void BM_Raw_Mysql_1Row_PrepareEachTime(benchmark::State& s) {
  myRaw(s, kMyOne, 7, false);
}

BENCHMARK(BM_Raw_Postgres_1Row)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pool_Postgres_1Row)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_Postgres_1Row_ParseEachTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_Postgres_100Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pool_Postgres_100Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_Mysql_1Row)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pool_Mysql_1Row)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_Mysql_1Row_PrepareEachTime)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw_Mysql_100Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pool_Mysql_100Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
