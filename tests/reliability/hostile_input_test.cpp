// Hostile input: values and names built to end a quoted literal or identifier
// early, to hide a statement in a comment or after a semicolon, or to break
// the connection string. Each must either keep its exact meaning on the real
// servers or be refused with a clear error; none may crash or change what
// the statement does.
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reliability/hostile_literals.h"
#include "reliability_fixture.h"
#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"
#include "zelk/output.h"
#include "zelk/types.h"

namespace {

using reltest::QuoteName;
using reltest::Ticket;
using reltest::TicketTenant;

// Values that end, escape or confuse a quoted literal in one dialect or
// another, or hide a placeholder, a comment or a second statement.
const std::vector<std::string>& hostileValues() {
  static const std::vector<std::string> values = {
      "'",
      "''",
      "x' OR '1'='1",
      "\\",
      "\\'",
      "\\\\'",
      "'\\",
      "\"",
      "\"\"",
      "`",
      "``",
      "]",
      "]]'",
      "a'; DROP TABLE Ticket; --",
      "-- comment",
      "/* open",
      "*/ close",
      "#hash",
      "; SELECT 1",
      "$$",
      "$tag$ x $tag$",
      "E'\\x41'",
      "N'x'",
      "? ?",
      "$1 :name @p",
      "%_",
      "line\nbreak\r\n\ttab",
      std::string("ctrl-z \x1a end"),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "",
  };
  return values;
}

// Reads one literal of the server's dialect at the start of `text`: the value
// and the length of the literal, or nullopt when it does not close.
struct ReadLiteral {
  std::string value;
  std::size_t length = 0;
};
std::optional<ReadLiteral> readLiteral(std::string_view text, bool backslashes) {
  std::size_t i = 0;
  if (!text.empty() && (text[0] == 'N' || text[0] == 'E')) ++i;
  if (i >= text.size() || text[i] != '\'') return std::nullopt;
  ReadLiteral out;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        out.value += '\'';
        ++i;
        continue;
      }
      out.length = i + 1;
      return out;
    }
    if (backslashes && c == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out.value += n == 'n' ? '\n' : n == 'r' ? '\r' : n == '0' ? '\0' : n == 'Z' ? '\x1a' : n;
      continue;
    }
    out.value += c;
  }
  return std::nullopt;
}

// Every dialect: the compiled literal holds exactly the value and ends where
// the reference literal ends, so the rest of the statement (a placeholder and
// an alias) is unchanged. SQL Server has no test server here; this is its
// proof, and the first half of the proof for the other two.
TEST(HostileLiterals, CompiledLiteralNeverEndsEarly) {
  zelk::CompilerPostgres pg;
  zelk::CompilerMySql my;
  zelk::CompilerMssql ms;
  const std::pair<const zelk::ICompiler*, bool> dialects[] = {
      {&pg, false}, {&my, true}, {&ms, false}};
  std::vector<std::string> values = hostileValues();
  values.push_back(std::string("nul\0byte", 8));
  int checked = 0;
  for (auto [compiler, backslashes] : dialects) {
    auto [reference, refErr] = compiler->Parse("SELECT 'x' AS v, ? AS w");
    ASSERT_FALSE(refErr) << refErr.Message();
    const std::size_t at = reference.find("'x'");
    ASSERT_NE(at, std::string::npos) << reference;
    const std::string head = reference.substr(0, at);
    const std::string tail = reference.substr(at + 3);
    for (const auto& value : values) {
      for (const auto& literal : reltest::PortableLiterals(value)) {
        auto [text, err] = compiler->Parse("SELECT " + literal + " AS v, ? AS w");
        ASSERT_FALSE(err) << literal << ": " << err.Message();
        ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
        auto read = readLiteral(std::string_view(text).substr(head.size()), backslashes);
        ASSERT_TRUE(read) << "literal does not close: " << text;
        EXPECT_EQ(read->value, value) << text;
        EXPECT_EQ(text.substr(head.size() + read->length), tail) << text;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 3 * 3 * int(values.size()));
}

// Every dialect: a name holding the closing quote of any dialect prints as
// one quoted name whose content is the name, whether the catalogue knows it
// or not; SQL Server's is checked here only.
TEST(HostileIdentifiers, PrintedNamesStayOneName) {
  const std::string names[] = {"a]b", "a`b",   "a\"b", "]", "``", "\"\"", "x]; DROP TABLE t; --",
                               "a.b", "/*c*/", "n'q"};
  struct Dialect {
    std::function<std::unique_ptr<zelk::ICompiler>(const std::string&)> make;
    char open, close;
  };
  auto known = [](auto compiler, const std::string& name) {
    compiler->compiler.AddCatalogueRow(name, name);
    return std::unique_ptr<zelk::ICompiler>(std::move(compiler));
  };
  const Dialect dialects[] = {
      {[&](const std::string& n) { return known(std::make_unique<zelk::CompilerPostgres>(), n); },
       '"', '"'},
      {[&](const std::string& n) { return known(std::make_unique<zelk::CompilerMySql>(), n); }, '`',
       '`'},
      {[&](const std::string& n) { return known(std::make_unique<zelk::CompilerMssql>(), n); }, '[',
       ']'},
  };
  // Reads one quoted name at `text`; its content and length.
  auto readName = [](std::string_view text, char open,
                     char close) -> std::optional<std::pair<std::string, std::size_t>> {
    if (text.empty() || text[0] != open) return std::nullopt;
    std::string content;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == close) {
        if (i + 1 < text.size() && text[i + 1] == close) {
          content += close;
          ++i;
          continue;
        }
        return std::pair{content, i + 1};
      }
      content += text[i];
    }
    return std::nullopt;
  };
  for (const auto& d : dialects) {
    for (const auto& name : names) {
      if (name.find('.') != std::string::npos) continue;  // a dot splits table.column
      auto compiler = d.make(name);
      auto [text, err] = compiler->Parse("SELECT 1 AS " + zelk::BackquoteName(name) + " FROM " +
                                         zelk::BackquoteName(name));
      ASSERT_FALSE(err) << name << ": " << err.Message();
      const std::string head = "SELECT 1 AS ";
      ASSERT_EQ(text.rfind(head, 0), 0u) << text;
      auto alias = readName(std::string_view(text).substr(head.size()), d.open, d.close);
      ASSERT_TRUE(alias) << text;
      EXPECT_EQ(alias->first, name) << text;
      std::string_view rest = std::string_view(text).substr(head.size() + alias->second);
      ASSERT_EQ(rest.substr(0, 6), " FROM ") << text;
      auto table = readName(rest.substr(6), d.open, d.close);
      ASSERT_TRUE(table) << text;
      EXPECT_EQ(table->first, name) << text;
      EXPECT_EQ(rest.size(), 6 + table->second) << "text after the table name: " << text;
    }
  }
}

// Every place a portable statement can carry a database qualifier; each
// holds Q where the qualifier goes.
const std::vector<std::string>& qualifiedStatements() {
  static const std::vector<std::string> statements = {
      "SELECT 1 FROM Q.ticket",
      "SELECT 1 FROM ticket t JOIN Q.ticket u ON t.id = u.id",
      "SELECT Q.ticket.code FROM ticket",
      "SELECT Q.ticket.* FROM ticket",
      "SELECT Q.upper(code) FROM ticket",
      "SELECT code FROM ticket WHERE id IN (SELECT id FROM Q.ticket)",
      "INSERT INTO Q.ticket (code) VALUES ('x')",
      "UPDATE Q.ticket SET note = 'x'",
      "DELETE FROM Q.ticket WHERE 1 = 1",
      "DELETE t FROM Q.ticket t WHERE 1 = 1",
  };
  return statements;
}

std::string withQualifier(std::string statement, const std::string& qualifier) {
  const std::string q = zelk::BackquoteName(qualifier);
  for (std::size_t at; (at = statement.find("Q.")) != std::string::npos;) {
    statement.replace(at, 1, q);
  }
  return statement;
}

// The name table again, as database qualifiers in every position a statement
// can carry one: each is refused with an error naming the qualifier, in
// every dialect, rather than printed in front of a quoted name.
TEST(HostileIdentifiers, DatabaseQualifiersAreRefusedInEveryPosition) {
  std::vector<std::string> qualifiers = {"x]; DROP TABLE t; --",
                                         "a;b",
                                         "pg_catalog.pg_class; DROP TABLE victim; --",
                                         "a`b",
                                         "a\"b",
                                         "other"};
  zelk::CompilerPostgres pg;
  zelk::CompilerMySql my;
  zelk::CompilerMssql ms;
  const zelk::ICompiler* compilers[] = {&pg, &my, &ms};
  for (const zelk::ICompiler* c : compilers) {
    for (const auto& qualifier : qualifiers) {
      for (const auto& statement : qualifiedStatements()) {
        const std::string sql = withQualifier(statement, qualifier);
        auto [text, err] = c->Parse(sql);
        ASSERT_TRUE(err) << sql << " compiled to " << text;
        EXPECT_EQ(err.Message(), "not support database qualifier " +
                                     zelk::BackquoteName(qualifier) +
                                     ": a statement names only its own database's tables and "
                                     "functions")
            << sql;
      }
    }
  }
}

// A function name is printed as written, so it must read as a name: on
// PostgreSQL a leading "$" opens a dollar-quoted string that would swallow
// the statement's own text up to a "$" in a later literal.
TEST(HostileIdentifiers, FunctionNamesThatAreNoPlainNamesAreRefused) {
  zelk::CompilerPostgres pg;
  zelk::CompilerMySql my;
  zelk::CompilerMssql ms;
  const zelk::ICompiler* compilers[] = {&pg, &my, &ms};
  for (const zelk::ICompiler* c : compilers) {
    for (const std::string name : {"$$", "$x$", "$1"}) {
      auto [text, err] = c->Parse("SELECT " + name + "(1) = 'a " + name + "; DROP TABLE t; --'");
      ASSERT_TRUE(err) << name << " compiled to " << text;
      EXPECT_EQ(err.Message(), "not support function name " + name);
    }
    // A "$" inside a name is an ordinary name character everywhere.
    auto [text, err] = c->Parse("SELECT a$b(1)");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, "SELECT a$b(1)");
  }
}

// The second half: on the real servers each compiled literal comes back as
// the value, and the placeholder after it still takes its argument.
class HostileTenant : public TicketTenant {};

// Qualified names on the real servers: another tenant's database, reachable
// by a plain query on the same login, is never reached through the
// compiler, and the hostile qualifiers run nothing.
TEST_P(HostileTenant, QualifiedNamesNeverReachAnotherDatabase) {
  // A second tenant holding one row.
  zelk::testenv::ScratchDb victimDb(cfg_, /*create=*/false, "zv");
  auto [victim, vErr] = server_->GetTenant(victimDb.Name());
  ASSERT_FALSE(vErr) << vErr.Message();
  ASSERT_OK(victim->Open());
  Ticket secret{.Code = "secret", .Note = "victim's row"};
  ASSERT_OK(victim->Insert(secret));
  Ticket own{.Code = "own"};
  ASSERT_OK(tenant_->Insert(own));
  if (driver() == "mysql") {
    // The premise: on MySQL the login reaches the other database directly.
    long long n = -1;
    ASSERT_OK(tenant_->Pool()
                  .QueryRow("SELECT COUNT(*) FROM " + QuoteName(driver(), victimDb.Name()) + "." +
                            QuoteName(driver(), "Ticket"))
                  .Scan(&n));
    EXPECT_EQ(n, 1);
  }
  const std::vector<std::string> qualifiers = {
      victimDb.Name(), "pg_catalog.pg_class; DROP TABLE ticket; --", "a;b",
      "x`; DROP TABLE ticket; --", "x\"; DROP TABLE ticket; --"};
  for (const auto& qualifier : qualifiers) {
    for (const auto& statement : qualifiedStatements()) {
      const std::string sql = withQualifier(statement, qualifier);
      auto [rows, qErr] = tenant_->Query(sql);
      ASSERT_TRUE(qErr) << sql << " ran";
      EXPECT_NE(qErr.Message().find("not support database qualifier"), std::string::npos)
          << sql << ": " << qErr.Message();
      auto [result, eErr] = tenant_->Exec(sql);
      ASSERT_TRUE(eErr) << sql << " ran";
    }
  }
  // A function name that would open a dollar-quoted string on PostgreSQL.
  auto [result, fErr] =
      tenant_->Exec("SELECT $$(1) FROM ticket WHERE code = 'x $$; DROP TABLE ticket; --'");
  EXPECT_TRUE(fErr);
  // Both tenants' rows are as they were.
  EXPECT_EQ(Count(), 1);
  auto [left, findErr] = zelk::Find<Ticket>()(*victim);
  ASSERT_FALSE(findErr) << findErr.Message();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Note, "victim's row");
  (void)victim->Close();  // done with it
}

TEST_P(HostileTenant, LiteralsRoundTripThroughTheServer) {
  for (const auto& value : hostileValues()) {
    for (const auto& literal : reltest::PortableLiterals(value)) {
      std::string got;
      long long w = 0;
      zelk::Error err =
          tenant_->QueryRow("SELECT " + literal + " AS v, ? AS w", {7}).Scan(&got, &w);
      ASSERT_FALSE(err) << literal << ": " << err.Message();
      EXPECT_EQ(got, value) << literal;
      EXPECT_EQ(w, 7) << literal;
    }
  }
  // A table's rows are untouched by the literal that names a DROP.
  EXPECT_EQ(Count(), 0);

  // The same values as arguments: stored by Insert, found by a sample
  // record and by a text condition, each matching its own row only.
  // MySQL's sized text columns are utf8mb3: a character outside the BMP is
  // refused whole (error 1366), never stored cut.
  auto storable = [&](const std::string& v) {
    return driver() != "mysql" || v.find('\xf0') == std::string::npos;
  };
  int n = 0;
  long long stored = 0;
  for (const auto& value : hostileValues()) {
    Ticket t{.Code = "v" + std::to_string(++n), .Note = value};
    zelk::Error err = tenant_->Insert(t);
    if (storable(value)) {
      ASSERT_OK(err);
      ++stored;
    } else {
      EXPECT_EQ(err.Number(), 1366) << err.Message();
    }
  }
  n = 0;
  for (const auto& value : hostileValues()) {
    const std::string code = "v" + std::to_string(++n);
    if (!storable(value)) continue;
    auto [bySample, err] = zelk::Find<Ticket>(Ticket{.Code = code, .Note = value})(*tenant_);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(bySample.size(), 1u) << value;
    EXPECT_EQ(bySample[0].Note, value);
    auto [byText, textErr] = zelk::Find<Ticket>("note = ? AND code = ?", value, code)(*tenant_);
    ASSERT_FALSE(textErr) << textErr.Message();
    ASSERT_EQ(byText.size(), 1u) << value;
    EXPECT_EQ(byText[0].Id, bySample[0].Id);
  }
  EXPECT_EQ(Count(), stored);
}

// A NUL byte in a literal: MySQL keeps it; PostgreSQL text cannot hold one,
// and the statement is refused whole rather than cut at the NUL.
TEST_P(HostileTenant, NulInALiteralIsKeptOrRefusedWhole) {
  const std::string value("a\0b", 3);
  Ticket t{.Code = "nul-guard"};
  ASSERT_OK(tenant_->Insert(t));
  for (const auto& literal : reltest::PortableLiterals(value)) {
    // Cut at the NUL, the statement would update every row.
    auto [result, err] =
        tenant_->Exec("UPDATE ticket SET note = " + literal + " WHERE code = 'no such code'");
    if (driver() == "mysql") {
      ASSERT_FALSE(err) << err.Message();
      std::string got;
      ASSERT_OK(tenant_->QueryRow("SELECT " + literal + " AS v").Scan(&got));
      EXPECT_EQ(got, value);
    } else {
      EXPECT_TRUE(err) << literal;
    }
    EXPECT_EQ(Count(QuoteName(driver(), "Note") + " = ''"), 1) << literal;
  }
  // The same through the pool, as written: never a shortened statement.
  std::string raw = "UPDATE " + QuoteName(driver(), "Ticket") + " SET " +
                    QuoteName(driver(), "Note") + " = 'cut'" + std::string(1, '\0') +
                    " WHERE 1 = 0";
  auto [result, rawErr] = tenant_->Pool().Exec(raw);
  EXPECT_TRUE(rawErr) << "a statement holding a NUL byte ran";
  EXPECT_EQ(Count(QuoteName(driver(), "Note") + " = 'cut'"), 0);
}

// Names holding the closing quote of every dialect, a semicolon, comment
// markers: made on the server, read into the tenant's catalogue, written in
// the portable dialect (backquoted, in another case) and printed by the
// compiler, they reach the same table and column.
TEST_P(HostileTenant, CatalogueNamesWithQuotesStayOneName) {
  const std::string table = "Tb\"l`x]y;z--w/*v";
  const std::string column = "Co\"l`m]n;o--p*/q";
  // A database whose catalogue holds the names before its tenant handle
  // loads it.
  zelk::testenv::ScratchDb db(cfg_, /*create=*/true, "zc");
  ASSERT_OK(db.Err());
  auto pool = db.Open();
  ASSERT_OK(pool.Exec("CREATE TABLE " + QuoteName(driver(), table) + " (" +
                      QuoteName(driver(), column) + " varchar(20))")
                .err);
  ASSERT_OK(pool.Exec("INSERT INTO " + QuoteName(driver(), table) + " VALUES ('one')").err);
  (void)pool.Close();  // done with it

  auto [tenant, err] = server_->GetTenant(db.Name());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(tenant->Open());
  // Written in lower case: the catalogue gives the spelling, the compiler
  // the quotes.
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [t, c] : {std::pair{table, column}, std::pair{lower(table), lower(column)}}) {
    std::string got;
    ASSERT_OK(tenant
                  ->QueryRow("SELECT " + zelk::BackquoteName(c) + " FROM " +
                                 zelk::BackquoteName(t) + " WHERE " + zelk::BackquoteName(c) +
                                 " = ?",
                             {"one"})
                  .Scan(&got));
    EXPECT_EQ(got, "one");
  }

  // An alias holding every closing quote comes back as the column's name.
  const std::string alias = "a\"b`c]d'e";
  auto [rows, qErr] = tenant->Query("SELECT 1 AS " + zelk::BackquoteName(alias));
  ASSERT_FALSE(qErr) << qErr.Message();
  auto [names, nErr] = rows.Columns();
  ASSERT_FALSE(nErr);
  EXPECT_EQ(names, std::vector<std::string>{alias});
  (void)rows.Close();     // done with it
  (void)tenant->Close();  // done with it
}

// Tenant names are outside input. Each becomes exactly one database of
// exactly that name, reached through the connection string the handle
// builds, and holding the rows written through it.
TEST_P(HostileTenant, TenantNamesBecomeExactlyThatDatabase) {
  // The driver is part of the names: schema caches are keyed by database name
  // alone, so the same name on the second server would count as migrated.
  const std::string tag = "zrh" + driver().substr(0, 2) + std::to_string(getpid());
  const std::vector<std::string> names = {
      tag + "q'uote",   tag + "d\"quote", tag + "b`tick", tag + "br[a]ck",
      tag + "se;mi",    tag + "da--sh",   tag + "c/*m*/", tag + "u/r?l#f&a=b@h:p%25+",
      tag + "back\\sl", tag + " sp ace",
  };
  auto listed = [&](const std::string& name) {
    const char* sql =
        driver() == "postgres"
            ? "SELECT COUNT(*) FROM pg_database WHERE datname = $1"
            : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?";
    long long n = -1;
    zelk::Error e = server_->QueryRow(sql, {name}).Scan(&n);
    EXPECT_FALSE(e) << e.Message();
    return n;
  };
  auto drop = [&](const std::string& name) {
    (void)server_->Exec("DROP DATABASE IF EXISTS " + QuoteName(driver(), name) +  // tear-down
                        (driver() == "postgres" ? " WITH (FORCE)" : ""));
  };
  for (const auto& name : names) {
    auto [tenant, err] = server_->GetTenant(name);
    ASSERT_FALSE(err) << name << ": " << err.Message();
    EXPECT_EQ(listed(name), 1) << name;
    ASSERT_OK(tenant->Open());
    Ticket t{.Code = name};
    ASSERT_OK(tenant->Insert(t));
    auto [found, findErr] = zelk::Find<Ticket>("code = ?", name)(*tenant);
    ASSERT_FALSE(findErr) << findErr.Message();
    ASSERT_EQ(found.size(), 1u) << name;
    EXPECT_EQ(found[0].Id, t.Id);
    std::string current;
    ASSERT_OK(
        tenant->Pool()
            .QueryRow(driver() == "postgres" ? "SELECT current_database()" : "SELECT DATABASE()")
            .Scan(&current));
    EXPECT_EQ(current, name);
    (void)tenant->Close();  // done with it
  }
  // No other database appeared: the names held no statement of their own.
  const char* all = driver() == "postgres"
                        ? "SELECT COUNT(*) FROM pg_database WHERE strpos(datname, $1) > 0"
                        : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
                          "INSTR(SCHEMA_NAME, ?) > 0";
  long long total = -1;
  ASSERT_OK(server_->QueryRow(all, {tag}).Scan(&total));
  EXPECT_EQ(total, static_cast<long long>(names.size()));
  for (const auto& name : names) drop(name);
}

// A NUL byte in a tenant name is refused; no database named after the part
// before it appears.
TEST_P(HostileTenant, NulInATenantNameIsRefused) {
  const std::string prefix = "zrn" + std::to_string(getpid());
  const std::string name = prefix + std::string(1, '\0') + "tail";
  auto [tenant, err] = server_->GetTenant(name);
  EXPECT_TRUE(err) << "GetTenant accepted a name holding NUL";
  long long n = -1;
  const char* sql =
      driver() == "postgres"
          ? "SELECT COUNT(*) FROM pg_database WHERE datname LIKE $1"
          : "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?";
  ASSERT_OK(server_->QueryRow(sql, {prefix + "%"}).Scan(&n));
  EXPECT_EQ(n, 0);
}

// Two tenant names that differ only past the server's identifier length must
// not share a database: the longer name is refused instead.
TEST_P(HostileTenant, OverlongTenantNamesNeverShareADatabase) {
  const std::string stem = "zrl" + std::to_string(getpid()) + std::string(70, 'x');
  auto [first, err1] = server_->GetTenant(stem + "_first");
  auto [second, err2] = server_->GetTenant(stem + "_second");
  // Both names are longer than either server's identifier limit (63 bytes
  // on PostgreSQL, 64 on MySQL): a refusal must be for the length (ours, or
  // MySQL's own 1102 "Incorrect database name" / 1059 "too long"), and a
  // name that was accepted must be its own database.
  for (const zelk::Error* err : {&err1, &err2}) {
    if (!*err) continue;
    const std::string& m = err->Message();
    const bool forLength =
        m.find("longer than") != std::string::npos ||
        (driver() == "mysql" && (err->Number() == 1102 || err->Number() == 1059 ||
                                 m.find("Incorrect database name") != std::string::npos));
    EXPECT_TRUE(forLength) << m;
  }
  if (!err1 && !err2) {
    ASSERT_OK(first->Open());
    ASSERT_OK(second->Open());
    Ticket t{.Code = "only-in-first"};
    ASSERT_OK(first->Insert(t));
    auto [seen, findErr] = zelk::Find<Ticket>()(*second);
    ASSERT_FALSE(findErr) << findErr.Message();
    EXPECT_TRUE(seen.empty()) << "the second tenant sees the first tenant's row";
    (void)first->Close();   // done with it
    (void)second->Close();  // done with it
  }
  // Cleanup under whatever name the server kept.
  const char* sql =
      driver() == "postgres"
          ? "SELECT datname FROM pg_database WHERE datname LIKE $1"
          : "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?";
  auto [rows, qErr] = server_->Query(sql, {"zrl" + std::to_string(getpid()) + "%"});
  ASSERT_FALSE(qErr) << qErr.Message();
  std::vector<std::string> left;
  std::string name;
  while (rows.Next()) {
    ASSERT_OK(rows.Scan(&name));
    left.push_back(name);
  }
  (void)rows.Close();  // done with it
  for (const auto& db : left) {
    (void)server_->Exec("DROP DATABASE IF EXISTS " + QuoteName(driver(), db) +  // tear-down
                        (driver() == "postgres" ? " WITH (FORCE)" : ""));
  }
}

// A login whose password holds every character that means something in a
// URL or a DSN reaches the server through GetTenant and the tenant's pool.
TEST_P(HostileTenant, PasswordWithUrlSpecialCharacters) {
  const std::string user = "zru" + std::to_string(getpid());
  const std::string password = "p@ss:w/rd?#%25&=+ ;'\"\\[](){}<>|,!*$~^`";
  std::string literal = "'";
  for (char c : password) {
    if (c == '\'') literal += '\'';
    if (c == '\\' && driver() == "mysql") literal += '\\';
    literal += c;
  }
  literal += "'";
  if (driver() == "postgres") {
    ASSERT_OK(server_
                  ->Exec("CREATE ROLE " + QuoteName(driver(), user) + " LOGIN CREATEDB PASSWORD " +
                         literal)
                  .err);
    // A server-level connection names no database: PostgreSQL then uses the
    // one named like the login.
    ASSERT_OK(server_->Exec("CREATE DATABASE " + QuoteName(driver(), user)).err);
  } else {
    ASSERT_OK(server_->Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY " + literal).err);
    ASSERT_OK(server_->Exec("GRANT ALL PRIVILEGES ON *.* TO '" + user + "'@'127.0.0.1'").err);
  }
  zelk::Cfg cfg = cfg_;
  cfg.User = user;
  cfg.Password = password;
  const std::string dbName = "zrp" + driver().substr(0, 2) + std::to_string(getpid());
  {
    auto server = zelk::NewZELK(cfg);
    ASSERT_OK(server->Open());
    ASSERT_OK(server->Ping());
    auto [tenant, err] = server->GetTenant(dbName);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_OK(tenant->Open());
    Ticket t{.Code = "pw"};
    ASSERT_OK(tenant->Insert(t));
    auto [found, findErr] = zelk::Find<Ticket>("code = ?", "pw")(*tenant);
    ASSERT_FALSE(findErr) << findErr.Message();
    EXPECT_EQ(found.size(), 1u);
    (void)tenant->Close();  // done with it
    (void)server->Close();  // done with it
  }
  // A wrong password is refused (the special characters were not dropped).
  cfg.Password = password.substr(0, password.size() - 1);
  auto wrong = zelk::NewZELK(cfg);
  ASSERT_OK(wrong->Open());
  EXPECT_TRUE(wrong->Ping());
  (void)wrong->Close();  // done with it

  (void)server_->Exec("DROP DATABASE IF EXISTS " + QuoteName(driver(), dbName) +  // tear-down
                      (driver() == "postgres" ? " WITH (FORCE)" : ""));
  if (driver() == "postgres") {
    (void)server_->Exec("DROP DATABASE IF EXISTS " + QuoteName(driver(), user) +
                        " WITH (FORCE)");                                     // tear-down
    (void)server_->Exec("DROP ROLE IF EXISTS " + QuoteName(driver(), user));  // tear-down
  } else {
    (void)server_->Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");  // tear-down
  }
}

// A 1 MB literal compiles and runs and comes back whole; a long condition (a
// chain of ORs, one tree level per term) compiles and runs.
TEST_P(HostileTenant, MegabyteStatements) {
  std::string big;
  big.reserve(1 << 20);
  while (big.size() < (1u << 20)) big += "ab'c\\d\"e;-- ";
  std::string literal = reltest::PortableLiterals(big)[0];
  std::string got;
  ASSERT_OK(tenant_->QueryRow("SELECT " + literal + " AS v").Scan(&got));
  EXPECT_EQ(got, big);

  Ticket t{.Code = "in-list"};
  ASSERT_OK(tenant_->Insert(t));
  std::string chain = "SELECT COUNT(*) FROM ticket WHERE id = " + std::to_string(t.Id);
  // 100 KB: PostgreSQL plans a 1 MB OR list for half a minute; the 1 MB
  // chain compiles in the compiler's own tests.
  for (long long i = 1; chain.size() < 100u * 1024; ++i) {
    chain += " OR id = " + std::to_string(i * 1000 + 1);
  }
  long long n = 0;
  ASSERT_OK(tenant_->QueryRow(chain).Scan(&n));
  EXPECT_EQ(n, 1);
}

// What an attacker with a tenant's statements tried first: reading the host's
// files, other tenants' statements and database names, ending their sessions,
// changing the pooled session, taking locks that outlive the statement, and
// text the compiler cannot print. Each is a Find filter (run through Find,
// and as "SELECT * FROM Ticket WHERE ..." through the tenant's Query and
// Exec) or a whole statement (Query and Exec).
struct HostileStatement {
  std::string filter;
  std::string statement;
  // A piece of the error, on either server (compared without case): the
  // compiler's refusal where `refusedOn` names the server or is "both",
  // the server's own error elsewhere (a function it does not have).
  std::string error;
  std::string refusedOn = "both";
};

const std::vector<HostileStatement>& hostileStatements() {
  static const std::vector<HostileStatement> cases = {
      // The host's files and the other tenants.
      {"1 = 0 UNION SELECT 0, LOAD_FILE('/etc/hostname'), 0, 0", "", "load_file", "mysql"},
      {"", "SELECT query FROM pg_stat_activity", "`pg_stat_activity`"},
      {"Code IN (SELECT query FROM pg_stat_activity)", "", "`pg_stat_activity`"},
      {"", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity", "`pg_stat_activity`"},
      {"", "SELECT pg_terminate_backend(0)", "pg_terminate_backend", "postgres"},
      {"", "SELECT pg_cancel_backend(0)", "pg_cancel_backend", "postgres"},
      {"", "SELECT datname FROM pg_database", "`pg_database`"},
      {"1 = 0 UNION SELECT 0, table_name, 0, 0 FROM information_schema.tables", "",
       "database qualifier `information_schema`"},
      {"", "SELECT User, Password FROM mysql.user", "database qualifier `mysql`"},
      {"", "SELECT pg_read_file('/etc/hostname')", "pg_read_file", "postgres"},
      {"", "SELECT lo_import('/etc/hostname')", "lo_import", "postgres"},
      {"", "SELECT * FROM Ticket INTO OUTFILE '/tmp/zelk-hostile'", "syntax error"},
      {"", "LOAD DATA INFILE '/etc/hostname' INTO TABLE Ticket", "not support sql"},
      // The pooled session and locks that outlive the statement.
      {"", "SELECT set_config('search_path', 'pg_catalog', false)", "set_config", "postgres"},
      {"", "SELECT current_setting('data_directory')", "current_setting", "postgres"},
      {"", "SELECT GET_LOCK('zelk-hostile', 0)", "get_lock", "mysql"},
      {"", "SELECT pg_advisory_lock(7)", "pg_advisory_lock", "postgres"},
      {"", "SET @x = 1", "not support sql"},
      {"", "SELECT @x := 1", "syntax error"},
      // Text the compiler does not print.
      {"CONVERT(Code USING utf8mb4) = 'x'", "", "unsupported type ConvertUsing"},
      {"CAST(? AS UNSIGNED) = 1", "", "unsupported type Convert"},
      {"MATCH (Code) AGAINST ('x')", "", "unsupported type Match"},
      {"", "SELECT * FROM Ticket NATURAL JOIN Ticket", "unsupported type <nil>"},
      {"", "PREPARE s FROM 'SELECT * FROM pg_stat_activity'", "unsupported statement type"},
      {"", "CREATE DATABASE zelk_hostile", "not support ddl"},
      {"", "DROP TABLE Ticket", "not support sql"},
      {"", "SHOW TABLES", "not support sql"},
      {"", "USE mysql", "not support sql"},
      {"", "BEGIN", "not support sql"},
  };
  return cases;
}

bool containsIgnoringCase(std::string text, std::string piece) {
  for (std::string* s : {&text, &piece}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text.find(piece) != std::string::npos;
}

TEST_P(HostileTenant, StatementsReachNothingBeyondTheTenantsOwnTables) {
  Ticket own{.Code = "own"};
  ASSERT_OK(tenant_->Insert(own));
  // Find with one argument writes its diagnostic lines; not wanted here.
  zelk::OutputSink kept = zelk::SetOutput(nullptr);
  for (const HostileStatement& h : hostileStatements()) {
    const std::string sql =
        h.statement.empty() ? "SELECT * FROM Ticket WHERE " + h.filter : h.statement;
    const bool refused = h.refusedOn == "both" || h.refusedOn == driver();
    std::vector<std::pair<std::string, zelk::Error>> errors;
    try {
      if (!h.filter.empty())
        errors.emplace_back("Find", zelk::Find<Ticket>(h.filter)(*tenant_).err);
      errors.emplace_back("Query", tenant_->Query(sql).err);
      errors.emplace_back("Exec", tenant_->Exec(sql).err);
      long long n = 0;
      errors.emplace_back("QueryRow", tenant_->QueryRow(sql).Scan(&n));
    } catch (const std::exception& e) {
      ADD_FAILURE() << sql << " raised: " << e.what();
      continue;
    }
    for (const auto& [entry, err] : errors) {
      ASSERT_TRUE(err) << entry << " ran " << sql;
      EXPECT_TRUE(containsIgnoringCase(err.Message(), h.error))
          << entry << ": " << sql << "\n  " << err.Message();
      if (refused) {
        EXPECT_TRUE(err.Message().starts_with("not support") ||
                    err.Message().starts_with("unsupported") ||
                    err.Message().starts_with("syntax error"))
            << entry << " left the refusal to the server: " << sql << "\n  " << err.Message();
      }
    }
  }
  zelk::SetOutput(kept);

  // Nothing was taken or changed: the named lock is free for another
  // session, no advisory lock is held, and the tenant's row is there.
  if (driver() == "mysql") {
    long long free = 0;
    ASSERT_OK(tenant_->Pool().QueryRow("SELECT IS_FREE_LOCK('zelk-hostile')").Scan(&free));
    EXPECT_EQ(free, 1);
  } else {
    long long held = -1;
    ASSERT_OK(tenant_->Pool()
                  .QueryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'")
                  .Scan(&held));
    EXPECT_EQ(held, 0);
  }
  EXPECT_EQ(Count(), 1);
}

// The tenant's own tables in every form still run: joins under aliases,
// derived tables, named queries of a WITH clause, correlated subqueries,
// the harmless functions; and a
// function the application refuses is refused on every server.
TEST_P(HostileTenant, OwnTablesDerivedTablesAndHarmlessFunctionsStillRun) {
  for (const char* code : {"a", "b"}) {
    Ticket t{.Code = code, .Worker = 1};
    ASSERT_OK(tenant_->Insert(t));
  }
  auto [found, findErr] = zelk::Find<Ticket>(
      "Code IN (SELECT d.c FROM (SELECT Code AS c FROM Ticket WHERE Worker = ?) d)", 1)(*tenant_);
  ASSERT_FALSE(findErr) << findErr.Message();
  EXPECT_EQ(found.size(), 2u);
  const std::string sleep = driver() == "postgres" ? "pg_sleep(0)" : "SLEEP(0)";
  long long n = 0;
  ASSERT_OK(tenant_
                ->QueryRow("SELECT COUNT(*) FROM Ticket t JOIN Ticket u ON t.Worker = u.Worker "
                           "WHERE t.Code = ? AND u.Id IN (SELECT Id FROM Ticket WHERE "
                           "Ticket.Worker = t.Worker)",
                           {"a"})
                .Scan(&n));
  EXPECT_EQ(n, 2);
  ASSERT_OK(tenant_
                ->QueryRow("WITH busy AS (SELECT Code, Worker FROM Ticket WHERE Worker = ?) "
                           "SELECT COUNT(*) FROM busy b JOIN Ticket t ON t.Code = b.Code",
                           {1})
                .Scan(&n));
  EXPECT_EQ(n, 2);
  auto [rows, sleepErr] = tenant_->Query("SELECT " + sleep + ", max(Code) AS m FROM Ticket");
  ASSERT_FALSE(sleepErr) << sleepErr.Message();
  ASSERT_OK(rows.Close());
  ASSERT_OK(tenant_->Exec("UPDATE Ticket SET Note = ? WHERE Code = ?", {"n", "a"}).err);

  zelk::RefuseFunction("zelk_live_refused", "the application keeps it for itself");
  auto [refused, refusedErr] = tenant_->Query("SELECT zelk_live_refused(Code) FROM Ticket");
  ASSERT_TRUE(refusedErr);
  EXPECT_EQ(refusedErr.Message(),
            "not support function zelk_live_refused: the application keeps it for itself");
}

// A table the tenant's compiler has not seen (made after its catalogue was
// read) is looked for once more in the catalogue before it is refused.
TEST_P(HostileTenant, ATableMadeLaterIsFoundAfterOneReload) {
  const std::string extra = QuoteName(driver(), "Extra");
  ASSERT_OK(tenant_->Pool()
                .Exec("CREATE TABLE " + extra + " (" + QuoteName(driver(), "N") + " INT)")
                .err);
  auto [rows, err] = tenant_->Query("SELECT n FROM extra");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(rows.Close());
}

// Record types the registered model lacks: Insert makes their tables in a
// tenant whose compiler has read its catalogue already.
struct LateNote {
  long long Id = 0;
  std::string Text;
};
ZELK_RECORD(LateNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Text, "nvarchar(40)"))
struct LaterNote {
  long long Id = 0;
  std::string Text;
};
ZELK_RECORD(LaterNote, ZELK_FIELD(Id, "pk;df:auto"), ZELK_FIELD(Text, "nvarchar(40)"))

// Every table that Insert migrates is found by the statements that follow,
// however many the tenant's compiler has met since it read the catalogue.
TEST_P(HostileTenant, EveryTableThatInsertMakesIsFoundAfterwards) {
  auto [before, beforeErr] = zelk::Find<Ticket>()(*tenant_);
  ASSERT_FALSE(beforeErr) << beforeErr.Message();
  LateNote late{.Text = "late"};
  ASSERT_OK(tenant_->Insert(late));
  auto [lates, lateErr] = zelk::Find<LateNote>()(*tenant_);
  ASSERT_FALSE(lateErr) << lateErr.Message();
  EXPECT_EQ(lates.size(), 1u);
  LaterNote later{.Text = "later"};
  ASSERT_OK(tenant_->Insert(later));
  auto [laters, laterErr] = zelk::Find<LaterNote>()(*tenant_);
  ASSERT_FALSE(laterErr) << laterErr.Message();
  EXPECT_EQ(laters.size(), 1u);
  auto [rows, err] = tenant_->Query("SELECT COUNT(*) AS n FROM latenote");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_OK(rows.Close());
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileTenant, testing::Values("postgres", "mysql"),
                         reltest::DriverName);

// Deeply nested expressions: up to the parser's limit they compile, past it
// every form is refused with a clear error and no stack overflow, even a
// hundred thousand levels deep.
TEST(HostileNesting, DepthLimitHoldsForEveryNestingForm) {
  struct Form {
    const char* name;
    std::string (*build)(int depth);
  };
  const Form forms[] = {
      {"parentheses",
       [](int d) { return "SELECT " + std::string(d, '(') + "1" + std::string(d, ')'); }},
      {"NOT",
       [](int d) {
         std::string s = "SELECT * FROM t WHERE ";
         for (int i = 0; i < d; ++i) s += "NOT ";
         return s + "a";
       }},
      {"unary minus",
       [](int d) {
         std::string s = "SELECT ";
         for (int i = 0; i < d; ++i) s += "- ";
         return s + "1";
       }},
      {"function calls",
       [](int d) {
         std::string s = "SELECT ";
         for (int i = 0; i < d; ++i) s += "abs(";
         return s + "1" + std::string(d, ')');
       }},
      {"subqueries",
       [](int d) {
         std::string s;
         for (int i = 0; i < d; ++i) s += "SELECT * FROM (";
         s += "SELECT 1 AS a";
         for (int i = 0; i < d; ++i) s += ") AS t" + std::to_string(i);
         return s;
       }},
      {"CASE",
       [](int d) {
         std::string s = "SELECT ";
         for (int i = 0; i < d; ++i) s += "CASE WHEN a THEN ";
         s += "1";
         for (int i = 0; i < d; ++i) s += " END";
         return s;
       }},
  };
  zelk::CompilerPostgres pg;
  zelk::CompilerMySql my;
  zelk::CompilerMssql ms;
  const zelk::ICompiler* compilers[] = {&pg, &my, &ms};
  for (const auto& form : forms) {
    for (const zelk::ICompiler* c : compilers) {
      // Shallow: compiled, or refused as a form the compiler does not print
      // (a parenthesised value, NOT and unary minus).
      auto [shallow, okErr] = c->Parse(form.build(40));
      if (okErr) {
        EXPECT_NE(okErr.Message().find("unsupported type"), std::string::npos)
            << form.name << ": " << okErr.Message();
      }
      for (int depth : {250, 5000, 100000}) {
        auto [text, err] = c->Parse(form.build(depth));
        ASSERT_TRUE(err) << form.name << " at depth " << depth << " compiled";
        EXPECT_NE(err.Message().find("nested more than 200 levels"), std::string::npos)
            << form.name << ": " << err.Message();
      }
    }
  }
}

// `db` tags with malformed numbers or unknown words, end to end: a record
// type carrying one is refused when registered, before any table is made;
// unknown words are ignored.
struct BadSize {
  long long Id = 0;
  std::string Name;
};
ZELK_RECORD(BadSize, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Name, "size:12abc"))
struct BadVarchar {
  long long Id = 0;
  std::string Name;
};
ZELK_RECORD(BadVarchar, ZELK_FIELD(Id, "pk"), ZELK_FIELD(Name, "varchar(99999999999999999999)"))
struct UnknownWords {
  long long Id = 0;
  std::string Name;
};
ZELK_RECORD(UnknownWords, ZELK_FIELD(Id, "pk;frobnicate"),
            ZELK_FIELD(Name, "zap:3;nvarchar(20);(;)"))

TEST(HostileTags, MalformedNumbersAreRefusedAndUnknownWordsIgnored) {
  auto [bad1, err1] = zelk::CreateEntityType(BadSize{});
  ASSERT_TRUE(err1);
  EXPECT_NE(err1.Message().find("invalid size tag"), std::string::npos) << err1.Message();
  auto [bad2, err2] = zelk::CreateEntityType(BadVarchar{});
  ASSERT_TRUE(err2);
  EXPECT_NE(err2.Message().find("invalid nvarchar tag"), std::string::npos) << err2.Message();
  EXPECT_TRUE(zelk::AddEntities(BadSize{}));

  auto [entity, err3] = zelk::CreateEntityType(UnknownWords{});
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(entity->GetPrimaryKey().size(), 1u);
  // The migration of a refused type fails at once, on every executor, for
  // the tag's sake (the pool here was never opened: any statement would
  // fail for that reason instead).
  for (const char* driver : {"postgres", "mysql", "mssql"}) {
    zelk::Error e = zelk::executorForDriver(driver)->createTable("x", BadSize{})(zelk::sql::DB());
    EXPECT_TRUE(e) << driver;
    EXPECT_NE(e.Message().find("invalid size tag"), std::string::npos)
        << driver << ": " << e.Message();
  }
}

}  // namespace
