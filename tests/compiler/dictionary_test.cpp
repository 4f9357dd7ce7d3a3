// Identifier quoting, the name dictionary fold, parameter test and the
// literal predicates of Node.
#include <gtest/gtest.h>

#include <cmath>

#include "zelk/compiler.h"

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
