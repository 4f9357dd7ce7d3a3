// Parser tests: statement text in, the tree's compact dump out (see
// sqlparse::Dump for the notation: s-expressions, literals as 'str', 42, 1.5f,
// 0x1F, x'1F', b'01', placeholders as :vN).
#include "compiler/parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "compile_helpers.h"
#include "compiler/ast.h"
#include "compiler/lexer.h"

namespace zelk::sqlparse {
namespace {

struct Case {
  const char* sql;
  const char* tree;
};

// The dump of the parsed statement, or "ERROR: " and the message.
std::string Parsed(std::string_view sql) {
  ast::Tree tree;
  Error err = Parse(sql, tree);
  if (err) return "ERROR: " + err.Message();
  return Dump(tree.root);
}

// Parse, print, parse: a statement the compiler prints for MySQL (names as
// written, no catalogue) is portable input again, parses, and prints to the
// same text. Statements the compiler refuses are left out.
void ExpectRoundTrip(std::string_view sql) {
  static const CompilerMySql my;
  std::string printed;
  try {
    auto [text, err] = my.compiler.parse(sql);
    if (err) return;
    printed = std::move(text);
  } catch (const Failure&) {
    return;
  }
  ast::Tree tree;
  Error err = Parse(printed, tree);
  ASSERT_FALSE(err) << "input: " << sql << "\n  printed: " << printed << "\n  " << err.Message();
  // parse, not Parse: the process-wide cache would hand a printed text back
  // unparsed.
  std::string again;
  try {
    auto [text, againErr] = my.compiler.parse(printed);
    again = againErr ? "ERROR: " + againErr.Message() : text;
  } catch (const Failure& f) {
    again = std::string("RAISE: ") + f.what();
  }
  EXPECT_EQ(again, printed) << "input: " << sql;
}

void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.sql), c.tree) << "input: " << c.sql;
    ExpectRoundTrip(c.sql);
  }
}

// Every keyword is found in any letter case, at every length (the lookup
// compares up to eight bytes at once); a word that differs in one byte, or
// holds a byte beyond ASCII where the keyword has a letter, is no keyword.
TEST(Lexer, KeywordsAreFoundInAnyCaseAndNothingElseIs) {
  using zelk::sqlparse::Kw;
  const std::vector<std::pair<std::string, Kw>> keywords{
#define ZELK_KEYWORD(id, text, flags) {text, Kw::id},
#include "compiler/keywords.inc"
#undef ZELK_KEYWORD
  };
  for (const auto& [lower, kw] : keywords) {
    std::string upper = lower, mixed = lower;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      upper[i] = char(std::toupper(static_cast<unsigned char>(lower[i])));
      if (i % 2) mixed[i] = upper[i];
    }
    for (const std::string& word : {lower, upper, mixed}) {
      EXPECT_EQ(zelk::sqlparse::LookupKeyword(word), kw) << word;
    }
    for (std::size_t i = 0; i < lower.size(); ++i) {
      std::string other = lower;
      other[i] = other[i] == 'q' ? 'x' : 'q';
      if (zelk::sqlparse::LookupKeyword(other) == kw) ADD_FAILURE() << other << " for " << lower;
      other[i] = '\xc1';  // whose lowering carries into the next byte
      EXPECT_NE(zelk::sqlparse::LookupKeyword(other), kw) << lower << " at " << i;
    }
  }
}

TEST(Parser, SelectClauses) {
  ExpectAll({
      {"SELECT * FROM Employees WHERE len(code)>=?",
       "(select (items *) (from Employees) (where (>= (call len code) :v1)))"},
      {"select distinct a, b as c, d e, f 'g' from t",
       "(select distinct (items a (as b c) (as d e) (as f g)) (from t))"},
      {"SELECT DISTINCTROW sql_calc_found_rows a FROM t",
       "(select distinct sql_calc_found_rows (items a) (from t))"},
      {"SELECT ALL a FROM t", "(select (items a) (from t))"},
      {"SELECT a FROM t WHERE b = 1 GROUP BY a, c WITH ROLLUP HAVING count(*) > 2 ORDER BY a, c "
       "DESC LIMIT 10",
       "(select (items a) (from t) (where (= b 1)) (group-by a c with-rollup) "
       "(having (> (call count *) 2)) (order-by (asc a) (desc c)) (limit 10))"},
      {"SELECT a FROM t LIMIT 5, 10", "(select (items a) (from t) (limit offset 5 10))"},
      {"SELECT a FROM t LIMIT 10 OFFSET 5", "(select (items a) (from t) (limit offset 5 10))"},
      {"SELECT a FROM t LIMIT ?, ?", "(select (items a) (from t) (limit offset :v1 :v2))"},
      {"SELECT a FROM t FOR UPDATE", "(select (items a) (from t) (lock for update))"},
      {"SELECT a FROM t FOR UPDATE SKIP LOCKED",
       "(select (items a) (from t) (lock for update skip locked))"},
      {"SELECT a FROM t FOR SHARE NOWAIT", "(select (items a) (from t) (lock for share nowait))"},
      {"SELECT a FROM t LOCK IN SHARE MODE",
       "(select (items a) (from t) (lock lock in share mode))"},
      {"SELECT 1 FROM DUAL", "(select (items 1))"},
      {"SELECT t.*, db.t.*, db.t.c FROM db.t", "(select (items t.* db.t.* db.t.c) (from db.t))"},
      {"SELECT a FROM t;", "(select (items a) (from t))"},
      {"SELECT a FROM t ; ", "(select (items a) (from t))"},
  });
}

TEST(Parser, TableReferencesAndJoins) {
  ExpectAll({
      {"SELECT e.code FROM Employees e join Departments AS d ON e.deptid = d.id",
       "(select (items e.code) (from (join (table Employees as e) (table Departments as d) "
       "(on (= e.deptid d.id)))))"},
      {"SELECT * FROM a INNER JOIN b ON a.x = b.x LEFT OUTER JOIN c USING (x, y) RIGHT JOIN d ON 1",
       "(select (items *) (from (right join (left join (join a b (on (= a.x b.x))) c (using x y)) "
       "d (on 1))))"},
      {"SELECT * FROM a CROSS JOIN b STRAIGHT_JOIN c ON c.x = b.x NATURAL JOIN d NATURAL RIGHT "
       "OUTER JOIN e",
       "(select (items *) (from (natural right join (natural join (straight_join (cross join a b) "
       "c "
       "(on (= c.x b.x))) d) e)))"},
      {"SELECT * FROM a JOIN b", "(select (items *) (from (join a b)))"},
      {"SELECT * FROM t1, db.t2 AS x, (t3 JOIN t4 ON t3.a = t4.a)",
       "(select (items *) (from t1 (table db.t2 as x) (tables (join t3 t4 (on (= t3.a t4.a))))))"},
      {"SELECT s.a FROM (SELECT a FROM t) AS s",
       "(select (items s.a) (from (table (subquery (select (items a) (from t))) as s)))"},
      {"SELECT * FROM t PARTITION (p0, p1) AS x USE INDEX (i1) IGNORE KEY FOR ORDER BY (i2)",
       "(select (items *) (from (table t as x (partition p0 p1) (use index i1) (ignore index for "
       "order by i2))))"},
      // The third table of a nested join keeps its alias.
      {"SELECT * FROM a x JOIN (b y JOIN c z ON y.i = z.i) ON x.i = y.i",
       "(select (items *) (from (join (table a as x) (tables (join (table b as y) (table c as z) "
       "(on (= y.i z.i)))) (on (= x.i y.i)))))"},
  });
}

TEST(Parser, UnionsAndSubqueries) {
  ExpectAll({
      {"SELECT a FROM t1 UNION SELECT b FROM t2",
       "(union (select (items a) (from t1)) (select (items b) (from t2)))"},
      {"SELECT a FROM t1 UNION ALL SELECT b FROM t2 UNION DISTINCT SELECT c FROM t3 ORDER BY 1 "
       "DESC LIMIT 3",
       "(union (union all (select (items a) (from t1)) (select (items b) (from t2))) "
       "(select (items c) (from t3)) (order-by (desc 1)) (limit 3))"},
      {"(SELECT a FROM t) UNION (SELECT b FROM u) ORDER BY a",
       "(union (paren-select (select (items a) (from t))) (paren-select (select (items b) (from "
       "u))) "
       "(order-by (asc a)))"},
      {"SELECT a FROM t WHERE a IN (SELECT b FROM u) AND EXISTS (SELECT 1 FROM v WHERE v.x = t.x)",
       "(select (items a) (from t) (where (and (in a (subquery (select (items b) (from u)))) "
       "(exists (select (items 1) (from v) (where (= v.x t.x)))))))"},
      {"SELECT (SELECT max(a) FROM u) m, ((SELECT 1) UNION (SELECT 2)), (SELECT 1) + 1",
       "(select (items (as (subquery (select (items (call max a)) (from u))) m) "
       "(subquery (union (paren-select (select (items 1))) (paren-select (select (items 2))))) "
       "(+ (subquery (select (items 1))) 1)))"},
  });
}

TEST(Parser, NamedQueries) {
  ExpectAll({
      {"WITH r AS (SELECT a FROM t) SELECT a FROM r",
       "(with (cte r (select (items a) (from t))) (select (items a) (from r)))"},
      {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r), s AS (SELECT 2) "
       "SELECT * FROM r, s ORDER BY n LIMIT 3",
       "(with-recursive (cte r (columns n) (union all (select (items 1)) (select (items (+ n 1)) "
       "(from r)))) (cte s (select (items 2))) (select (items *) (from r s) (order-by (asc n)) "
       "(limit 3)))"},
  });
}

TEST(Parser, InsertUpdateDelete) {
  ExpectAll({
      {"INSERT INTO employees (code, name) VALUES (?, ?)",
       "(insert employees (cols code name) (values (:v1 :v2)))"},
      {"insert into t (a) values (1), (2), (DEFAULT)",
       "(insert t (cols a) (values (1) (2) (default)))"},
      {"INSERT t VALUES ()", "(insert t (values ()))"},
      {"INSERT IGNORE INTO t PARTITION (p1) (a) VALUE (1) ON DUPLICATE KEY UPDATE a = VALUES(a) + "
       "1",
       "(insert ignore t (partition p1) (cols a) (values (1)) (on-duplicate (= a (+ (values a) "
       "1))))"},
      {"INSERT LOW_PRIORITY INTO t SET a = 1, b = 'x'",
       "(insert low_priority t (cols a b) (values (1 'x')))"},
      {"REPLACE INTO t (a) VALUES (1)", "(replace t (cols a) (values (1)))"},
      {"INSERT INTO t (a, b) SELECT x, y FROM u WHERE z = ? ON DUPLICATE KEY UPDATE b = ?",
       "(insert t (cols a b) (select (items x y) (from u) (where (= z :v1))) (on-duplicate (= b "
       ":v2)))"},
      {"INSERT INTO t (SELECT x FROM u)", "(insert t (paren-select (select (items x) (from u))))"},
      {"INSERT INTO t SELECT a FROM u UNION SELECT b FROM v",
       "(insert t (union (select (items a) (from u)) (select (items b) (from v))))"},
      {"UPDATE Employees SET name = ?", "(update (tables Employees) (set (= name :v1)))"},
      {"UPDATE LOW_PRIORITY IGNORE t AS x JOIN u ON x.a = u.a SET x.b = u.b, c = DEFAULT WHERE u.d "
       "> 3 "
       "ORDER BY x.a DESC LIMIT 10",
       "(update low_priority ignore (tables (join (table t as x) u (on (= x.a u.a)))) "
       "(set (= x.b u.b) (= c default)) (where (> u.d 3)) (order-by (desc x.a)) (limit 10))"},
      {"DELETE FROM Employees WHERE code = ?", "(delete (from Employees) (where (= code :v1)))"},
      {"DELETE FROM t", "(delete (from t))"},
      {"DELETE QUICK IGNORE FROM t AS x PARTITION (p1, p2) WHERE x.a = 1 ORDER BY b LIMIT 1",
       "(delete quick ignore (from (table t as x)) (partition p1 p2) (where (= x.a 1)) "
       "(order-by (asc b)) (limit 1))"},
      {"DELETE t1, t2.* FROM t1 JOIN t2 ON t1.id = t2.id WHERE t1.x = ?",
       "(delete (targets t1 t2) (from (join t1 t2 (on (= t1.id t2.id)))) (where (= t1.x :v1)))"},
      {"DELETE FROM t1.*, t2 USING t1 LEFT JOIN t2 USING (id)",
       "(delete (targets t1 t2) (from (left join t1 t2 (using id))))"},
  });
}

// Statements the compiler refuses are recognised as their own kinds.
TEST(Parser, RecognisedOnlyToBeRefused) {
  ExpectAll({
      {"CREATE DATABASE x", "(create-database x)"},
      {"create schema if not exists `a b` default character set utf8mb4",
       "(create-database a b if-exists)"},
      {"DROP DATABASE IF EXISTS x", "(drop-database x if-exists)"},
      {"CREATE TABLE IF NOT EXISTS db.t (id int primary key, name varchar(10) default 'from')",
       "(ddl create table db.t)"},
      {"CREATE TEMPORARY TABLE t (a int)", "(ddl create table t)"},
      {"ALTER TABLE t ADD COLUMN c int", "(ddl alter table t)"},
      {"DROP TABLE t", "(ddl drop table t)"},
      {"TRUNCATE TABLE t", "(ddl truncate table t)"},
      {"TRUNCATE t", "(ddl truncate table t)"},
      {"RENAME TABLE a TO b", "(ddl rename table a)"},
      {"CREATE UNIQUE INDEX ix ON emp (code)", "(ddl create index emp)"},
      {"DROP INDEX ix ON emp", "(ddl drop index emp)"},
      {"CREATE VIEW v AS SELECT a FROM t", "(ddl create view v)"},
      {"SET x = 1", "(set)"},
      {"SET NAMES utf8mb4", "(set)"},
      {"SHOW TABLES FROM x", "(show tables)"},
      {"USE db1", "(use db1)"},
      {"BEGIN", "(begin)"},
      {"START TRANSACTION READ ONLY", "(begin)"},
      {"COMMIT", "(commit)"},
      {"ROLLBACK", "(rollback)"},
      {"EXPLAIN SELECT a FROM t", "(explain)"},
      {"CALL proc(1)", "(admin call)"},
      {"LOCK TABLES t WRITE", "(admin lock)"},
  });
}

TEST(Parser, OperatorPrecedence) {
  ExpectAll({
      {"SELECT a OR b XOR c AND NOT d = e",
       "(select (items (or a (xor b (and c (not (= d e)))))))"},
      {"SELECT a || b && c", "(select (items (or a (and b c))))"},
      {"SELECT NOT a AND b", "(select (items (and (not a) b)))"},
      {"SELECT a = b | c & d << e + f * g ^ h",
       "(select (items (= a (| b (& c (<< d (+ e (* f (^ g h)))))))))"},
      {"SELECT a - b - c, a / b * c, a DIV b MOD c % d",
       "(select (items (- (- a b) c) (* (/ a b) c) (% (% (div a b) c) d)))"},
      {"SELECT (a + b) * c", "(select (items (* (paren (+ a b)) c)))"},
      {"SELECT a = 1 OR b = 2 AND c = 3", "(select (items (or (= a 1) (and (= b 2) (= c 3)))))"},
      {"SELECT (a = 1 OR b = 2) AND c", "(select (items (and (paren (or (= a 1) (= b 2))) c)))"},
      {"SELECT a < b, a <= b, a > b, a >= b, a <> b, a != b, a <=> b",
       "(select (items (< a b) (<= a b) (> a b) (>= a b) (!= a b) (!= a b) (<=> a b)))"},
      {"SELECT a = b = c", "(select (items (= (= a b) c)))"},
      {"SELECT a + 1 BETWEEN b AND c + 1 AND d",
       "(select (items (and (between (+ a 1) b (+ c 1)) d)))"},
      {"SELECT a NOT BETWEEN 1 AND 2", "(select (items (not between a 1 2)))"},
      {"SELECT a LIKE 'x%' ESCAPE '!', a NOT LIKE b, a REGEXP 'r', a NOT RLIKE 'r'",
       "(select (items (like a 'x%' (escape '!')) (not like a b) (regexp a 'r') (not regexp a "
       "'r')))"},
      {"SELECT a IN (1, 2), a NOT IN (3), (a, b) IN ((1, 2))",
       "(select (items (in a (tuple 1 2)) (not in a (tuple 3)) (in (tuple a b) (tuple (tuple 1 "
       "2)))))"},
      {"SELECT a IS NULL, a IS NOT NULL, a IS TRUE, a IS NOT FALSE, a IS UNKNOWN",
       "(select (items (is null a) (is not null a) (is true a) (is not false a) (is unknown a)))"},
      {"SELECT NOT a IS NULL", "(select (items (not (is null a))))"},
      {"SELECT -a, +a, ~a, !a, BINARY a, - - a",
       "(select (items (unary - a) (unary + a) (unary ~ a) (unary ! a) (unary binary a) (unary - "
       "(unary - a))))"},
      {"SELECT !a = b", "(select (items (= (unary ! a) b)))"},
      {"SELECT a - -1, -2 ^ 3, 1-2", "(select (items (- a -1) (^ -2 3) (- 1 2)))"},
      {"SELECT a COLLATE utf8mb4_bin = b", "(select (items (= (collate a utf8mb4_bin) b)))"},
      {"SELECT d + INTERVAL 1 DAY, date_add(d, INTERVAL ? HOUR_MINUTE)",
       "(select (items (+ d (interval 1 day)) (call date_add d (interval :v1 hour_minute))))"},
  });
}

TEST(Parser, Literals) {
  ExpectAll({
      {"SELECT 'a', \"b\", 'it''s', \"say \"\"hi\"\"\", 'x\\'y', \"x\\\"y\"",
       "(select (items 'a' 'b' 'it\\'s' 'say \"hi\"' 'x\\'y' 'x\"y'))"},
      {"SELECT 'a\\nb\\tc\\rd\\0e\\Zf\\\\g\\bh\\qi'",
       "(select (items 'a\\nb\\tc\\rd\\0e\\Zf\\\\g\\bhqi'))"},
      // \% and \_ keep their backslash, as MySQL does for LIKE patterns.
      {"SELECT 'a\\%b\\_c'", "(select (items 'a\\\\%b\\\\_c'))"},
      {"SELECT 'a' 'b' \"c\"", "(select (items 'abc'))"},
      {"SELECT 'a' 'b' 'c' 'd' 'e' 'f' 'g' 'h' 'i' 'j' 'k' 'l'", "(select (items 'abcdefghijkl'))"},
      {"SELECT '', ''''", "(select (items '' '\\''))"},
      {"SELECT N'national'", "(select (items 'national'))"},
      {"SELECT 42, 1.5, .5, 1., 1e10, 2.5E-3, 0x1F, X'4142', x'', b'0101', 0b11",
       "(select (items 42 1.5f .5f 1.f 1e10f 2.5E-3f 0x1F x'4142' x'' b'0101' b'11'))"},
      {"SELECT -5, - 2.5e-3, -0x1F", "(select (items -5 -2.5e-3f (unary - 0x1F)))"},
      {"SELECT TRUE, false, NULL, null", "(select (items true false null null))"},
      {"SELECT ':abc', '@home', '?'", "(select (items ':abc' '@home' '?'))"},
  });
}

// Literals carry their kind, so '2' stays a string and 2 a number.
TEST(Parser, LiteralKinds) {
  ast::Tree tree;
  ASSERT_FALSE(Parse("SELECT '2', 2, 2.0, 0x2, X'02', b'10', ?, TRUE, NULL", tree));
  auto* sel = ast::As<ast::Select>(tree.root);
  ASSERT_EQ(sel->items.size(), 9u);
  auto lit = [&](int i) {
    return ast::Cast<ast::Literal>(ast::As<ast::AliasedItem>(sel->items[i])->expr);
  };
  const ast::LiteralType kinds[] = {ast::LiteralType::String,    ast::LiteralType::Int,
                                    ast::LiteralType::Float,     ast::LiteralType::HexNum,
                                    ast::LiteralType::HexString, ast::LiteralType::Bit,
                                    ast::LiteralType::ValueArg};
  const char* values[] = {"2", "2", "2.0", "0x2", "02", "10", ":v1"};
  for (int i = 0; i < 7; ++i) {
    ASSERT_NE(lit(i), nullptr) << i;
    EXPECT_EQ(lit(i)->type, kinds[i]) << i;
    EXPECT_EQ(lit(i)->value, values[i]) << i;
  }
  EXPECT_EQ(ast::As<ast::AliasedItem>(sel->items[7])->expr->kind, ast::SyntaxKind::BoolLiteral);
  EXPECT_EQ(ast::As<ast::AliasedItem>(sel->items[8])->expr->kind, ast::SyntaxKind::NullLiteral);
}

TEST(Parser, PlaceholdersAreNumberedLeftToRight) {
  ExpectAll({
      {"SELECT ? FROM t WHERE a = ? AND b IN (?, ?) LIMIT ?",
       "(select (items :v1) (from t) (where (and (= a :v2) (in b (tuple :v3 :v4)))) (limit :v5))"},
      {"UPDATE t SET a = ? WHERE b = (SELECT c FROM u WHERE d = ?) AND e = ?",
       "(update (tables t) (set (= a :v1)) (where (and (= b (subquery (select (items c) (from u) "
       "(where (= d :v2))))) (= e :v3))))"},
      {"SELECT :name, ?", "(select (items :name :v1))"},
  });
  std::string many = "SELECT ?";
  for (int i = 2; i <= 12; ++i) many += ", ?";
  EXPECT_EQ(Parsed(many), "(select (items :v1 :v2 :v3 :v4 :v5 :v6 :v7 :v8 :v9 :v10 :v11 :v12))");
}

TEST(Parser, IdentifiersAndComments) {
  ExpectAll({
      {"SELECT `select`.`from`, `a``b`, `名前` FROM `select`",
       "(select (items select.from a`b 名前) (from select))"},
      {"SELECT t.select, end, mode, value, year(d), `left` FROM t",
       "(select (items t.select end mode value (call year d) left) (from t))"},
      {"SELECT code FROM`Employees`", "(select (items code) (from Employees))"},
      {"SELECT\tcode\nFROM\r\nEmployees", "(select (items code) (from Employees))"},
      {"SELECT a -- comment\nFROM t # another\nWHERE /* inline */ b = 1 /* last */",
       "(select (items a) (from t) (where (= b 1)))"},
      {"SELECT a--1", "(select (items (- a -1)))"},
      {"SELECT a /*+ hint */ FROM t --", "(select (items a) (from t))"},
      {"SELECT 'not -- a comment', '/* nor */ this'",
       "(select (items 'not -- a comment' '/* nor */ this'))"},
      {"SELECT 1abc, t.1x FROM t", "(select (items 1abc t.1x) (from t))"},
  });
}

TEST(Parser, Functions) {
  ExpectAll({
      {"SELECT count(*), COUNT(DISTINCT a), sum(ALL b), now(), db.f(1)",
       "(select (items (call count *) (call COUNT distinct a) (call sum b) (call now) (call db.f "
       "1)))"},
      {"SELECT IF(a, LEFT(b, 2), RIGHT(c, 3)), MOD(4, 3), REPLACE(x, 'a', 'b'), INSERT(s, 1, 2, "
       "'x'), "
       "CHAR(65), DATABASE()",
       "(select (items (call IF a (call LEFT b 2) (call RIGHT c 3)) (call MOD 4 3) (call REPLACE x "
       "'a' 'b') "
       "(call INSERT s 1 2 'x') (call CHAR 65) (call DATABASE)))"},
      {"SELECT CURRENT_TIMESTAMP, current_date(), UTC_TIMESTAMP",
       "(select (items (call CURRENT_TIMESTAMP bare) (call current_date) (call UTC_TIMESTAMP "
       "bare)))"},
      {"SELECT year(d), month(d), day(d), hour(d), minute(d), second(d), year()",
       "(select (items (call year d) (call month d) (call day d) (call hour d) (call minute d) "
       "(call second d) (call year)))"},
      {"SELECT CAST(a AS CHAR(10) CHARACTER SET utf8mb4), CAST(b AS DECIMAL(10, 2)), CONVERT(c, "
       "SIGNED INTEGER), "
       "CONVERT(d USING latin1), CAST(e AS BINARY)",
       "(select (items (cast a char(10) charset utf8mb4) (cast b decimal(10,2)) (convert c signed) "
       "(convert-using d latin1) (cast e binary)))"},
      {"SELECT group_concat(DISTINCT a, b ORDER BY a DESC SEPARATOR '; '), GROUP_CONCAT(c)",
       "(select (items (group_concat distinct a b (order-by (desc a)) (separator '; ')) "
       "(group_concat c)))"},
      {"SELECT MATCH (a, t.b) AGAINST ('x' IN BOOLEAN MODE), MATCH (a) AGAINST (?)",
       "(select (items (match a t.b (against 'x') \"in boolean mode\") (match a (against :v1))))"},
      {"SELECT EXTRACT(YEAR_MONTH FROM d), SUBSTRING(s FROM 2 FOR 3), substr(s, 1), SUBSTRING(s "
       "FROM 2)",
       "(select (items (extract year_month d) (call SUBSTRING s 2 3) (call substr s 1) (call "
       "SUBSTRING s 2)))"},
      {"SELECT CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END, CASE WHEN a > 1 THEN 2 END",
       "(select (items (case x (when 1 'a') (when 2 'b') (else 'c')) (case (when (> a 1) 2))))"},
      {"SELECT ROW(1, 2), (1, 2), DEFAULT(a)",
       "(select (items (tuple 1 2) (tuple 1 2) (default a)))"},
  });
}

TEST(Parser, SyntaxErrorsCarryThePosition) {
  ExpectAll({
      {"SELECT a, FROM t",
       "ERROR: syntax error at position 11 near 'FROM': expected an expression"},
      {"SELECT a FROM t WHERE",
       "ERROR: syntax error at position 22: unexpected end of statement, expected an expression"},
      {"SELECT a FROM t WHERE (a = 1",
       "ERROR: syntax error at position 29: unexpected end of statement, expected ')'"},
      {"SELECT 'abc", "ERROR: syntax error at position 8: unterminated string literal"},
      {"SELECT `abc", "ERROR: syntax error at position 8: unterminated quoted identifier"},
      {"SELECT a /* open", "ERROR: syntax error at position 10: unterminated comment"},
      {"SELECT a FROM t; SELECT b",
       "ERROR: syntax error at position 18 near 'SELECT': expected ';' or end of statement"},
      {"FOO bar", "ERROR: syntax error at position 1 near 'FOO': expected a statement"},
      {"", "ERROR: syntax error at position 1: unexpected end of statement, expected a statement"},
      {";", "ERROR: syntax error at position 1 near ';': expected a statement"},
      {"SELECT a FROM t WHERE a = {x}",
       "ERROR: syntax error at position 27: unexpected character '{'"},
      {"SELECT a FROM t LEFT JOIN u",
       "ERROR: syntax error at position 28: unexpected end of statement, expected ON or USING"},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
       "ERROR: syntax error at position 28 near 'UNION': expected ';' or end of statement"},
      {"DELETE FROM t LIMIT 1, 2",
       "ERROR: syntax error at position 22 near ',': expected ';' or end of statement"},
      {"SELECT x'123'",
       "ERROR: syntax error at position 8: hexadecimal literal needs an even number of digits"},
      {"SELECT /*! STRAIGHT_JOIN */ a FROM t",
       "ERROR: syntax error at position 8: MySQL-specific comment /*! ... */ not supported"},
      {"SELECT CASE WHEN a END", "ERROR: syntax error at position 20 near 'END': expected THEN"},
      {"SELECT a FROM t WHERE b IN ()",
       "ERROR: syntax error at position 29 near ')': expected an expression"},
      {"SELECT a FROM t WITH x AS (SELECT 1)",
       "ERROR: syntax error at position 17 near 'WITH': expected ';' or end of statement"},
      {"SELECT a FROM t WHERE a = 'x' 'y",
       "ERROR: syntax error at position 31: unterminated string literal"},
      // What the grammar takes where it stopped.
      {"INSERT INTO t (a) 1",
       "ERROR: syntax error at position 19 near '1': expected VALUES, SELECT or SET"},
      {"SELECT a FROM t WHERE a IS 5",
       "ERROR: syntax error at position 28 near '5': expected NULL, TRUE, FALSE or UNKNOWN"},
      {"SELECT a FROM t WHERE a = 1 ORDER a",
       "ERROR: syntax error at position 35 near 'a': expected BY"},
  });
}

TEST(Parser, NestingDepthIsBounded) {
  auto nested = [](int depth, std::string_view open, std::string_view core,
                   std::string_view close) {
    std::string s = "SELECT ";
    for (int i = 0; i < depth; ++i) s += open;
    s += core;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Within the limit everything parses.
  EXPECT_EQ(Parsed(nested(150, "(", "1", ")")).rfind("(select (items (paren (paren", 0), 0u);
  EXPECT_EQ(Parsed(nested(150, "NOT ", "1", "")).rfind("(select (items (not (not", 0), 0u);
  // Far beyond it, each form fails with a clear message instead of
  // exhausting the stack.
  const std::string too_deep[] = {
      nested(100000, "(", "1", ")"),
      nested(100000, "NOT ", "1", ""),
      nested(100000, "-", "a", ""),
      nested(100000, "~", "a", ""),
      nested(100000, "f(", "1", ")"),
      nested(100000, "(SELECT ", "1", ")"),
      nested(100000, "CASE WHEN ", "1 THEN 1 END", ""),
      "SELECT * FROM " + std::string(100000, '(') + "t",
  };
  for (const std::string& sql : too_deep) {
    std::string got = Parsed(sql);
    EXPECT_NE(got.find("nested more than 200 levels deep"), std::string::npos) << sql.substr(0, 40);
  }
}

// Every prefix of a valid statement either parses or fails with a syntax
// error: no crash, no exception, no read past the end.
TEST(Parser, EveryPrefixParsesOrFailsCleanly) {
  const char* statements[] = {
      "SELECT DISTINCT e.code AS c, count(*) FROM `Employees` e LEFT JOIN Departments d ON e.d = "
      "d.id "
      "WHERE e.x IN (1, 2) AND e.y BETWEEN ? AND ? OR e.z LIKE 'a\\'b' ESCAPE '!' GROUP BY e.code "
      "HAVING count(*) > 1 ORDER BY c DESC LIMIT 5, 10 FOR UPDATE",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (?, DEFAULT) ON DUPLICATE KEY UPDATE a = VALUES(a)",
      "UPDATE t SET a = CASE WHEN b THEN 1 ELSE 2 END WHERE c = (SELECT max(d) FROM u) LIMIT 1",
      "DELETE FROM t1, t2 USING t1 JOIN t2 ON t1.i = t2.i WHERE t1.x = 0x1F /* c */",
      "SELECT CAST(a AS DECIMAL(10,2)), group_concat(b ORDER BY b SEPARATOR ','), d + INTERVAL 1 "
      "DAY "
      "FROM t -- end",
  };
  for (const char* full : statements) {
    std::string_view sql(full);
    for (std::size_t n = 0; n <= sql.size(); ++n) {
      std::string got = Parsed(sql.substr(0, n));
      if (got.rfind("ERROR: ", 0) == 0) {
        EXPECT_EQ(got.rfind("ERROR: syntax error at position ", 0), 0u) << got;
      }
    }
    EXPECT_EQ(Parsed(sql).rfind("ERROR", 0), std::string::npos) << sql;
  }
}

// Large statements outgrow the inline arena block; every text must survive.
TEST(Parser, LargeStatementsAndTreeReuse) {
  std::string sql = "SELECT a FROM t WHERE a IN (";
  std::string want = "(select (items a) (from t) (where (in a (tuple";
  for (int i = 0; i < 3000; ++i) {
    sql += (i ? ", '" : "'") + std::to_string(i) + "\\n'";
    want += " '" + std::to_string(i) + "\\n'";
  }
  sql += ")";
  want += "))))";
  ast::Tree tree;
  ASSERT_FALSE(Parse(sql, tree));
  EXPECT_EQ(Dump(tree.root), want);
  // The same tree serves the next statement; a failed parse leaves no root.
  ASSERT_FALSE(Parse("SELECT b FROM u", tree));
  EXPECT_EQ(Dump(tree.root), "(select (items b) (from u))");
  EXPECT_TRUE(Parse("SELECT FROM", tree));
  EXPECT_EQ(tree.root, nullptr);
  // A large statement again reuses the block kept from the first one.
  ASSERT_FALSE(Parse(sql, tree));
  EXPECT_EQ(Dump(tree.root), want);
}

// The statement is the text the caller's view spans, not a byte more: the
// lexer stops at its end even where the caller's buffer goes on with more
// of a name or a number, and a NUL byte inside it is read as written (part
// of a string, an error elsewhere), never as its end.
TEST(Parser, TheTextEndsWhereItsViewEnds) {
  const std::string buffer = "SELECT abc FROM t WHERE a = 12345";
  EXPECT_EQ(Parsed(std::string_view(buffer).substr(0, 9)), "(select (items ab))");
  EXPECT_EQ(Parsed(std::string_view(buffer).substr(0, buffer.size() - 2)),
            "(select (items abc) (from t) (where (= a 123)))");
  EXPECT_EQ(Parsed(std::string_view(buffer).substr(0, 8)), "(select (items a))");
  const std::string nulInString("SELECT 'a\0b'", 12);
  EXPECT_EQ(Parsed(nulInString), "(select (items 'a\\0b'))");  // the dump writes NUL as \0
  const std::string nulOutside("SELECT a\0b", 10);
  EXPECT_EQ(Parsed(nulOutside),
            std::string("ERROR: syntax error at position 9: unexpected character '") + '\0' + "'");
}

}  // namespace
}  // namespace zelk::sqlparse
