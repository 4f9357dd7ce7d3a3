// zelk-sql compile: portable statements from standard input, compiled for one
// server, one output line per input line.
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"
#include "zelk/compiler_mssql.h"
#include "zelk/compiler_mysql.h"
#include "zelk/compiler_postgres.h"
#include "zelk/sql/sql.h"

namespace zelk::tool {

namespace {

struct Options {
  std::string dialect;
  std::string catalog;
  std::string url;
  std::string driver;
  std::string db;
};

int usageError(const std::string& message) {
  std::cerr << "zelk-sql compile: " << message << " (see zelk-sql compile --help)\n";
  return 2;
}

// The compiler record of a dialect and the ICompiler that owns it.
struct DialectCompiler {
  std::unique_ptr<ICompiler> owner;
  Compiler* compiler = nullptr;
};

std::optional<DialectCompiler> makeCompiler(const std::string& dialect) {
  DialectCompiler d;
  if (dialect == "mssql") {
    auto c = std::make_unique<CompilerMssql>();
    d.compiler = &c->compiler;
    d.owner = std::move(c);
  } else if (dialect == "mysql") {
    auto c = std::make_unique<CompilerMySql>();
    d.compiler = &c->compiler;
    d.owner = std::move(c);
  } else if (dialect == "postgres") {
    auto c = std::make_unique<CompilerPostgres>();
    d.compiler = &c->compiler;
    d.owner = std::move(c);
  } else {
    return std::nullopt;
  }
  return d;
}

// Splits one CSV record: fields separated by ",", a field in double quotes
// may hold commas and doubled quotes.
std::optional<std::vector<std::string>> splitCsv(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

void chompCr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Folds table,column rows in file order, as a catalogue load folds the rows
// of its query.
bool loadCsvCatalog(const std::string& path, Compiler& compiler) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "zelk-sql compile: cannot read " << path << "\n";
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    chompCr(line);
    if (line.empty()) continue;
    auto fields = splitCsv(line);
    if (!fields || fields->size() != 2 || (*fields)[0].empty() || (*fields)[1].empty()) {
      std::cerr << "zelk-sql compile: " << path << ":" << number
                << ": want one table,column row per line\n";
      return false;
    }
    compiler.AddCatalogueRow((*fields)[0], (*fields)[1]);
  }
  return true;
}

// The database a connection string names: the last path segment.
std::string databaseOf(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

bool loadLiveCatalog(const Options& o, ICompiler& compiler) {
  std::string driver = o.driver.empty() ? o.dialect : o.driver;
  auto [db, err] = sql::DB::Open(driver, o.url);
  if (!err) err = compiler.LoadDbDictionary(o.db.empty() ? databaseOf(o.url) : o.db, db);
  (void)db.Close();  // the catalogue is loaded, or err says why not
  if (err) {
    std::cerr << "zelk-sql compile: loading the catalogue: " << err.Message() << "\n";
    return false;
  }
  return true;
}

// One output line per statement: a line break inside a compiled literal is
// shown as \n (and \r likewise) so that lines stay aligned. Lines are
// collected in `out`, which is written out before the tool waits for more
// input (see RunCompile).
void printLine(std::string& out, std::string_view prefix, std::string_view text) {
  out.append(prefix);
  if (text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
    out.append(text).push_back('\n');
    return;
  }
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != '\n' && c != '\r') continue;
    out.append(text.substr(from, at - from)).append(c == '\n' ? "\\n" : "\\r");
    from = at + 1;
  }
  out.append(text.substr(from));
  out.push_back('\n');
}

}  // namespace

void CompileHelp() {
  std::cout <<
      R"(zelk-sql compile --dialect mssql|mysql|postgres [--catalog FILE]
zelk-sql compile --dialect D --url URL [--driver D] [--db NAME]

Reads portable statements (the MySQL dialect with "?" placeholders) from
standard input, one per line, compiles each as the library would before
sending it to the server, and prints exactly one line per input line:
  the compiled statement,
  ERROR: <message>   when compiling returned an error (the statement is refused).
A line break inside a compiled string literal is printed as \n.

Names are printed as the catalogue spells them, and, as for a tenant, a
table the catalogue lacks is refused:
  --catalog FILE  CSV, one "table,column" row per line, in catalogue order;
                  names that differ only in case keep the first spelling.
  --url URL       load the catalogue from a live tenant database instead;
                  --driver names the client (default: the dialect) and --db the
                  database name (default: the last path segment of URL).
Without either, every name is printed quoted as written.
Functions that reach past the statement (files, server-wide locks, other
sessions, settings) are refused by name, with or without a catalogue.

Example:
  echo "SELECT * FROM employees WHERE len(code) >= ?" |
    zelk-sql compile --dialect postgres --catalog tables.csv
)";
}

int RunCompile(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* target = a == "--dialect"   ? &o.dialect
                          : a == "--catalog" ? &o.catalog
                          : a == "--url"     ? &o.url
                          : a == "--driver"  ? &o.driver
                          : a == "--db"      ? &o.db
                                             : nullptr;
    if (!target) return usageError("unknown argument \"" + a + "\"");
    if (i + 1 >= args.size()) return usageError(a + " needs a value");
    *target = args[++i];
  }
  auto compiler = makeCompiler(o.dialect);
  if (!compiler) return usageError("--dialect must be mssql, mysql or postgres");
  if (!o.catalog.empty() && !o.url.empty()) return usageError("give --catalog or --url, not both");
  if (o.url.empty() && (!o.driver.empty() || !o.db.empty())) {
    return usageError("--driver and --db need --url");
  }
  if (!o.catalog.empty() && !loadCsvCatalog(o.catalog, *compiler->compiler)) return 1;
  if (!o.url.empty() && !loadLiveCatalog(o, *compiler->owner)) return 1;
  compiler->compiler->OwnTablesOnly = !o.catalog.empty() || !o.url.empty();

  // Standard input is read as it comes (a read returns what is there), and
  // the answers to the lines read are written before the next read waits:
  // piped statements are answered together, typed ones one at a time.
  std::ios::sync_with_stdio(false);
  std::string pending, out;
  char chunk[64 * 1024];
  auto compileLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto [text, err] = compiler->owner->Parse(line);
    if (err) {
      printLine(out, "ERROR: ", err.Message());
    } else {
      printLine(out, "", text);
    }
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, std::size_t(n));
    std::size_t from = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
      compileLine(std::string_view(pending).substr(from, end - from));
    }
    pending.erase(0, from);
    std::cout.write(out.data(), std::streamsize(out.size()));
    std::cout.flush();
    out.clear();
  }
  if (!pending.empty()) compileLine(pending);  // a last line without a line break
  std::cout.write(out.data(), std::streamsize(out.size()));
  std::cout.flush();
  return 0;
}

}  // namespace zelk::tool
