#include "compiler/dialect.h"

#include "compiler/lower_name.h"
#include "compiler/text.h"
#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"

namespace zelk::dialect {

bool putTableName(const Compiler& w, std::string_view name, ShortText& printed,
                  std::string_view& table, bool& unknown) {
  if (!singleCharQuotes(w.Quote)) return false;
  auto it = w.TableDict->find(LowerName(name).view());
  unknown = it == w.TableDict->end();
  table = unknown ? name : std::string_view(it->second.TableName);
  if (!w.Schema.empty()) {
    printed.putQuoted(w.Schema, w.Quote.Left[0], w.Quote.Right[0]);
    printed.put('.');
  }
  printed.putQuoted(table, w.Quote.Left[0], w.Quote.Right[0]);
  return printed.fits();
}

void printTableName(const Compiler& w, Node& node) {
  auto it = w.TableDict->find(LowerName(node.V).view());
  if (it != w.TableDict->end()) {
    node.Table.assign(it->second.TableName);
    node.IsResolved = true;
  } else {
    node.Unknown = true;
    node.Table.assign(node.V);
  }
  if (singleCharQuotes(w.Quote)) {
    ShortText printed;
    if (!w.Schema.empty()) {
      printed.putQuoted(w.Schema, w.Quote.Left[0], w.Quote.Right[0]);
      printed.put('.');
    }
    printed.putQuoted(node.Table, w.Quote.Left[0], w.Quote.Right[0]);
    if (printed.fits()) {
      node.V.assign(printed.view());
      return;
    }
  }
  node.V.clear();
  if (!w.Schema.empty()) {
    w.Quote.AppendQuoted(node.V, w.Schema);
    node.V.push_back('.');
  }
  w.Quote.AppendQuoted(node.V, node.Table);
}

namespace {

// "t.c" between the one-character quotes, each piece apart, the table being
// the text before the first "." (so a column name holding "." stays one
// name). Returns where the column's piece starts.
std::size_t putFieldText(ShortText& printed, std::string_view text, char left, char right) {
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    printed.putQuoted(text.substr(0, dot), left, right);
    printed.put('.');
  }
  const std::size_t columnAt = printed.size();
  printed.putQuoted(dot == std::string_view::npos ? text : text.substr(dot + 1), left, right);
  return columnAt;
}

// "t.c" in the dialect's quotes, each piece apart (see putFieldText), into
// `node`'s V, with ColumnAt where the column's piece starts. `text` may be
// V itself.
void printFieldText(const Compiler& w, Node& node, std::string_view text) {
  const std::size_t dot = text.find('.');
  if (singleCharQuotes(w.Quote)) {
    ShortText printed;
    const std::size_t columnAt = putFieldText(printed, text, w.Quote.Left[0], w.Quote.Right[0]);
    if (printed.fits()) {
      node.V.assign(printed.view());
      node.ColumnAt = columnAt;
      return;
    }
  }
  // Built apart, then copied back: the text may be V's own.
  std::string out;
  if (dot == std::string_view::npos) {
    node.ColumnAt = 0;
    w.Quote.AppendQuoted(out, text);
  } else {
    w.Quote.AppendQuoted(out, text.substr(0, dot));
    out.push_back('.');
    node.ColumnAt = out.size();
    w.Quote.AppendQuoted(out, text.substr(dot + 1));
  }
  node.V = std::move(out);
}

}  // namespace

void printField(const Compiler& w, Node& node) {
  auto it = w.FieldDict->find(LowerName(node.V).view());
  if (it != w.FieldDict->end()) {
    printFieldText(w, node, it->second);
    return;
  }
  node.Unknown = true;
  printFieldText(w, node, node.V);
}

bool appendField(const Compiler& w, std::string_view table, std::string_view column,
                 PrintedText& out, std::size_t& columnAt, bool& unknown) {
  if (!singleCharQuotes(w.Quote)) return false;
  ShortText written;
  if (!table.empty()) {
    written.put(table);
    written.put('.');
  }
  written.put(column);
  if (!written.fits()) return false;
  auto it = w.FieldDict->find(LowerName(written.view()).view());
  unknown = it == w.FieldDict->end();
  // Split at the first "." as putFieldText splits.
  const std::string_view text = unknown ? written.view() : std::string_view(it->second);
  const char left = w.Quote.Left[0], right = w.Quote.Right[0];
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    out.appendQuoted(text.substr(0, dot), left, right);
    out.push_back('.');
  }
  columnAt = out.size();
  out.appendQuoted(dot == std::string_view::npos ? text : text.substr(dot + 1), left, right);
  return true;
}

BuiltinHook builtinHookOf(const OnCompilerHook& hook) {
  using Hook = Error (*)(const Compiler&, Node&);
  const Hook* f = hook.target<Hook>();
  if (!f) return BuiltinHook::None;
  if (*f == onCompilerPostgres) return BuiltinHook::Numbered;
  if (*f == onCompilerMySql || *f == onCompilerMssql) return BuiltinHook::Positional;
  return BuiltinHook::None;
}

void printAlias(const Compiler& w, Node& node) {
  if (singleCharQuotes(w.Quote)) {
    ShortText printed;
    printed.putQuoted(node.V, w.Quote.Left[0], w.Quote.Right[0]);
    if (printed.fits()) {
      node.V.assign(printed.view());
      return;
    }
  }
  std::string quoted;
  w.Quote.AppendQuoted(quoted, node.V);
  node.V = std::move(quoted);
}

std::string quoteString(std::string_view text, bool backslashes) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out.append("''");
    } else if (!backslashes) {
      out.push_back(c);
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");  // keeps a compiled statement on one line
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\0') {
      out.append("\\0");
    } else if (c == '\x1a') {
      out.append("\\Z");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::optional<std::string> digitsToDecimal(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    if (value > (~0ULL - unsigned(d)) / unsigned(base)) return std::nullopt;
    value = value * unsigned(base) + unsigned(d);
  }
  return std::to_string(value);
}

std::string_view functionName(const Node& node) {
  thread_local std::string buffer;
  buffer.clear();
  AppendLower(buffer, node.V);
  return buffer;
}

namespace {

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Hexadecimal or binary digits in the dialect's form.
Error printDigits(const LiteralStyle& style, Node& node) {
  const bool hex = node.Kind == LiteralKind::Hex;
  if (style.hexAsWritten) {
    if (hex) {
      // X'' is the empty one: "0x" alone would read as a name.
      node.V = node.V.empty() ? "X''" : "0x" + node.V;
    } else {
      node.V = "b'" + node.V + "'";
    }
    return {};
  }
  auto decimal = digitsToDecimal(node.V, hex ? 16 : 2);
  if (!decimal) return Error(Format("not support literal: %s", {node.V}));
  node.V = std::move(*decimal);
  return {};
}

}  // namespace

Error printLiteral(const LiteralStyle& style, Node& node) {
  switch (node.Kind) {
    case LiteralKind::Bool:
      node.V = node.V == "true" ? style.trueText : style.falseText;
      return {};
    case LiteralKind::Number:
      return {};
    case LiteralKind::Hex:
    case LiteralKind::Bit:
      return printDigits(style, node);
    case LiteralKind::String:
    case LiteralKind::Unknown:
      if (node.Kind == LiteralKind::Unknown && node.IsNumber()) return {};
      node.V = (style.nationalText && !isAscii(node.V) ? "N" : "") +
               quoteString(node.V, style.backslashEscapes);
      return {};
  }
  return {};
}

Error printPositionalParam(Node& node) {
  node.V = "?";
  return {};
}

Error loadCatalogue(Compiler& w, sql::DB& db, std::string_view query, sql::ArgsView args) {
  auto [rows, err] = db.Query(query, args);
  if (err) return err;
  std::string table, column;
  while (rows.Next()) {
    if (Error e = rows.Scan(&table, &column)) {
      (void)rows.Close();  // the scan's error is the one to tell
      return e;
    }
    w.AddCatalogueRow(table, column);
  }
  // A read that broke off is reported: the dictionary would be incomplete.
  Error stepping = rows.Err();
  Error closing = rows.Close();
  return stepping ? stepping : closing;
}

}  // namespace zelk::dialect
