// Identifier quoting, the name dictionary fold, parameter test and the
// literal predicates of Node.
#include <gtest/gtest.h>

#include <cmath>

#include "zelk/compiler.h"
#include "zelk/compiler_postgres.h"

namespace zelk {
namespace {

const QuoteIdentifier kBrackets{"[", "]"};
const QuoteIdentifier kDouble{"\"", "\""};

TEST(QuoteIdentifier, QuotesEachNameAndJoinsWithDots) {
  EXPECT_EQ(kBrackets.Quote({}), "");
  EXPECT_EQ(kBrackets.Quote({"Employees"}), "[Employees]");
  EXPECT_EQ(kBrackets.Quote({"dbo", "Employees"}), "[dbo].[Employees]");
  EXPECT_EQ(QuoteIdentifier({"<<", ">>"}).Quote({"a", "b"}), "<<a>>.<<b>>");
}

TEST(QuoteIdentifier, DoublesTheClosingQuoteSoANameStaysOneName) {
  EXPECT_EQ(kBrackets.Quote({"a]b"}), "[a]]b]");
  EXPECT_EQ(kBrackets.Quote({"[x]"}), "[[x]]]");
  EXPECT_EQ(QuoteIdentifier({"`", "`"}).Quote({"a` OR 1=1 -- "}), "`a`` OR 1=1 -- `");
  EXPECT_EQ(kDouble.Quote({"say \"hi\""}), "\"say \"\"hi\"\"\"");
  // Quoting and unquoting give the name back.
  for (std::string name : {"a]b", "]]", "plain", ""}) {
    EXPECT_EQ(kBrackets.UnQuote({kBrackets.Quote({name})}), name) << name;
  }
}

// Short names are quoted on the stack, several bytes at a time, and long
// ones the general way: at every length, with the closing quote at every
// place (or nowhere), the name comes out whole with each closing quote
// doubled.
TEST(QuoteIdentifier, DoublesTheClosingQuoteAtEveryLengthAndPlace) {
  for (std::size_t length = 0; length <= 200; ++length) {
    for (std::size_t quoteAt = 0; quoteAt <= length; ++quoteAt) {
      std::string name(length, 'n');
      if (quoteAt < length) name[quoteAt] = ']';
      std::string want = "[";
      for (char c : name) want += c == ']' ? "]]" : std::string(1, c);
      want += "]";
      std::string out = "prefix ";
      kBrackets.AppendQuoted(out, name);
      ASSERT_EQ(out, "prefix " + want) << "length " << length << ", quote at " << quoteAt;
    }
  }
}

TEST(QuoteIdentifier, UnQuoteRemovesOnePairFromEachWholeArgument) {
  EXPECT_EQ(kBrackets.UnQuote({}), "");
  EXPECT_EQ(kBrackets.UnQuote({"[Employees]"}), "Employees");
  EXPECT_EQ(kBrackets.UnQuote({"Employees"}), "Employees");
  EXPECT_EQ(kBrackets.UnQuote({"[Employees"}), "[Employees");
  EXPECT_EQ(kBrackets.UnQuote({"[a].[b]"}), "a].[b");
  EXPECT_EQ(kBrackets.UnQuote({"[a]", "[b]"}), "a.b");
  EXPECT_EQ(kDouble.UnQuote({"\""}), "\"");
  EXPECT_EQ(kDouble.UnQuote({"\"\""}), "");
}

TEST(IsParam, NeedsAPrefixAndAName) {
  EXPECT_TRUE(isParam(":v1"));
  EXPECT_TRUE(isParam("@id"));
  EXPECT_FALSE(isParam(":"));
  EXPECT_FALSE(isParam("@"));
  EXPECT_FALSE(isParam("v1"));
  EXPECT_FALSE(isParam("x:y"));
}

TEST(Dictionary, FoldKeepsTheFirstSpellingOfANameInBothDictionaries) {
  Compiler c;
  c.AddCatalogueRow("Employees", "Code");
  c.AddCatalogueRow("Employees", "Name");
  c.AddCatalogueRow("Emp", "Id");
  c.AddCatalogueRow("emp", "ID");
  ASSERT_EQ(c.TableDict->size(), 2u);
  EXPECT_EQ(c.TableDict->at("employees").TableName, "Employees");
  EXPECT_TRUE(c.TableDict->at("employees").Cols.empty());
  EXPECT_EQ(c.TableDict->at("emp").TableName, "Emp");
  ASSERT_EQ(c.FieldDict->size(), 3u);
  EXPECT_EQ(c.FieldDict->at("employees.code"), "Employees.Code");
  EXPECT_EQ(c.FieldDict->at("employees.name"), "Employees.Name");
  EXPECT_EQ(c.FieldDict->at("emp.id"), "Emp.Id");
}

TEST(Dictionary, KeysUseTheUnicodeLowerCase) {
  Compiler c;
  c.AddCatalogueRow("Ärzte", "ŁÓDŹ");
  EXPECT_EQ(c.TableDict->at("ärzte").TableName, "Ärzte");
  EXPECT_EQ(c.FieldDict->at("ärzte.łódź"), "Ärzte.ŁÓDŹ");
  EXPECT_EQ(ToLower("ΑΒΓ Déjà"), "αβγ déjà");
}

// Names past the lengths the compiler lowers and quotes on the stack,
// beyond ASCII or holding a quote, are found and printed as the catalogue
// spells them all the same.
TEST(Dictionary, LongAndUnusualNamesPrintAsTheCatalogueSpellsThem) {
  const std::string longTable = "Invoice" + std::string(120, 'X') + "Lines";
  const std::string longColumn = "Amount" + std::string(90, 'Y');
  const struct {
    std::string table, column;  // as the catalogue spells them
    std::string writtenTable, writtenColumn;
    std::string printed;  // the statement for PostgreSQL
  } cases[] = {
      {longTable, longColumn, ToLower(longTable), ToLower(longColumn),
       "SELECT \"" + longTable + "\".\"" + longColumn + "\" FROM \"" + longTable + "\""},
      {"Ärzte" + std::string(70, 'z'), "Łódź", "ärzte" + std::string(70, 'Z'), "ŁÓDŹ",
       "SELECT \"Ärzte" + std::string(70, 'z') + "\".\"Łódź\" FROM \"Ärzte" + std::string(70, 'z') +
           "\""},
      {"Say\"Hi\"Table", "Col\"Umn", "say\"hi\"table", "col\"umn",
       "SELECT \"Say\"\"Hi\"\"Table\".\"Col\"\"Umn\" FROM \"Say\"\"Hi\"\"Table\""},
  };
  for (const auto& c : cases) {
    CompilerPostgres pg;
    pg.compiler.AddCatalogueRow(c.table, c.column);
    const QuoteIdentifier backquotes{"`", "`"};
    const std::string sql = "SELECT " + backquotes.Quote({c.writtenColumn}) + " FROM " +
                            backquotes.Quote({c.writtenTable});
    auto [text, err] = pg.Parse(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
    EXPECT_EQ(text, c.printed) << sql;
  }
}

TEST(Dictionary, CopiesOfACompilerShareTheDictionaries) {
  Compiler a;
  Compiler b = a;
  a.AddCatalogueRow("T", "C");
  EXPECT_EQ(b.FieldDict->at("t.c"), "T.C");
}

TEST(NodeType, StringNamesEveryValue) {
  EXPECT_EQ(String(NodeType::Field), "Field");
  EXPECT_EQ(String(NodeType::OffsetAndLimit), "OffsetAndLimit");
  EXPECT_EQ(String(NodeType::Selector), "Selector");
  EXPECT_EQ(String(NodeType::Using), "Using");
  EXPECT_EQ(String(static_cast<NodeType>(99)), "Unknown");
  EXPECT_EQ(String(static_cast<NodeType>(-1)), "Unknown");
}

Node value(std::string v) {
  Node n;
  n.Nt = NodeType::Value;
  n.V = std::move(v);
  return n;
}

TEST(NodePredicates, IsNumber) {
  EXPECT_EQ(value("42").IsNumber(), 42.0);
  EXPECT_EQ(value("-3.5e2").IsNumber(), -350.0);
  EXPECT_EQ(value("0x1p4").IsNumber(), 16.0);
  EXPECT_EQ(value(".5").IsNumber(), 0.5);
  EXPECT_EQ(value("+Inf").IsNumber(), INFINITY);
  EXPECT_TRUE(std::isnan(*value("NaN").IsNumber()));
  for (const char* no : {"1e400", "0x10", "12abc", " 42", "42 ", "", "1e", ".", "nan1", "0x.p1"}) {
    EXPECT_FALSE(value(no).IsNumber()) << no;
  }
}

TEST(NodePredicates, IsDate) {
  using namespace std::chrono;
  auto at = [](int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
    return TimePoint(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
                     microseconds{us});
  };
  EXPECT_EQ(value("2024-02-29").IsDate(), at(2024, 2, 29));
  EXPECT_EQ(value("2024-02-29 9:05:07").IsDate(), at(2024, 2, 29, 9, 5, 7));
  EXPECT_EQ(value("2024-02-29 23:59:59.5").IsDate(), at(2024, 2, 29, 23, 59, 59, 500000));
  EXPECT_EQ(value("2024-02-29 23:59:59,25").IsDate(), at(2024, 2, 29, 23, 59, 59, 250000));
  for (const char* no : {"2023-02-29", "2024-2-29", "2024-02-29T10:00:00", "2024-02-29 24:00:00",
                         "2024-02-29 10:00", "2024-02-29 10:00:00.", "2024-13-01", "x"}) {
    EXPECT_FALSE(value(no).IsDate()) << no;
  }
}

TEST(NodePredicates, IsBool) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(value(yes).IsBool(), true);
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(value(no).IsBool(), false);
  for (const char* neither : {"yes", "2", "tRUE", ""})
    EXPECT_FALSE(value(neither).IsBool()) << neither;
}

TEST(Masking, ReplacesEachStringLiteralByAQuestionMark) {
  EXPECT_EQ(replaceStringLiteralsWithQuestionMark("SELECT 'x from y'"), "SELECT ?");
  EXPECT_EQ(replaceStringLiteralsWithQuestionMark("a = 'it\\'s' AND b = 'c'"), "a = ? AND b = ?");
  EXPECT_EQ(replaceStringLiteralsWithQuestionMark("'a''b'"), "??");
  EXPECT_EQ(replaceStringLiteralsWithQuestionMark("x = 'open"), "x = 'open");
  // A backslash does not take a line break; the match starts again later.
  EXPECT_EQ(replaceStringLiteralsWithQuestionMark("'a\\\nb' 'c'"), "'a\\\nb?c'");
}

TEST(BaseInsertRewriting, AppendsAReturningClause) {
  Compiler c;
  EXPECT_EQ(c.ParseInsertSQL("INSERT x", {"a", "b"}, {"z"}).value,
            "INSERT x returning \"a\",\"b\"");
  EXPECT_EQ(c.ParseInsertSQL("INSERT x", {}, {}).value, "INSERT x returning \"\"");
}

}  // namespace
}  // namespace zelk
