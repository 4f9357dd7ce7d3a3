#include "compiler/dialect.h"

namespace zelk::dialect {

namespace {

// The lower-case form of `text` in a per-thread buffer: the hooks look every
// name up without allocating.
std::string_view lowered(std::string_view text) {
  thread_local std::string buffer;
  buffer.clear();
  AppendLower(buffer, text);
  return buffer;
}

}  // namespace

// The printed form is built in a per-thread buffer and copied into the
// node's text, whose capacity the walker reserved: no allocation per name.
namespace {
std::string& scratch() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}
}  // namespace

void printTableName(const Compiler& w, Node& node) {
  auto it = w.TableDict->find(lowered(node.V));
  std::string& out = scratch();
  w.Quote.AppendQuoted(out, it != w.TableDict->end() ? std::string_view(it->second.TableName)
                                                     : std::string_view(node.V));
  node.V.assign(out);
}

void printField(const Compiler& w, Node& node) {
  auto it = w.FieldDict->find(lowered(node.V));
  std::string_view text = it != w.FieldDict->end() ? std::string_view(it->second) : node.V;
  std::string& out = scratch();
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    w.Quote.AppendQuoted(out, text);
  } else {
    // A column name holding "." stays one name: the table is the first piece.
    w.Quote.AppendQuoted(out, text.substr(0, dot));
    out.push_back('.');
    w.Quote.AppendQuoted(out, text.substr(dot + 1));
  }
  node.V.assign(out);
}

void printAlias(const Compiler& w, Node& node) {
  std::string& out = scratch();
  w.Quote.AppendQuoted(out, node.V);
  node.V.assign(out);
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

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return out;
}

std::string functionKey(const Node& node) {
  return ToLower(node.V);
}

Error loadCatalogue(Compiler& w, sql::DB& db, std::string_view query, sql::ArgsView args) {
  auto [rows, err] = db.Query(query, args);
  if (err) return err;
  std::string table, column;
  while (rows.Next()) {
    if (Error e = rows.Scan(&table, &column)) {
      rows.Close();
      return e;
    }
    w.AddCatalogueRow(table, column);
  }
  // A read that broke off is reported: the dictionary would be incomplete.
  Error stepping = rows.Err();
  rows.Close();
  return stepping;
}

}  // namespace zelk::dialect
