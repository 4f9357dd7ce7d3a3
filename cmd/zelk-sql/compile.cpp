// zelk-sql compile: portable statements from standard input, compiled for one
// server, one output line per input line.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when `text` holds a line break (\n or \r). One pass over the text,
// sixteen bytes a step, both bytes compared at once: every answer is
// scanned, and nearly none holds one.
bool hasLineBreak(std::string_view text) {
  using Bytes = char __attribute__((vector_size(16)));
  auto breaksIn = [](const char* at) {
    Bytes b;
    std::memcpy(&b, at, sizeof b);
    const Bytes hits = (b == '\n') | (b == '\r');
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    return (halves[0] | halves[1]) != 0;
  };
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n < sizeof(Bytes)) {
    char tail[sizeof(Bytes)] = {};
    std::memcpy(tail, p, n);
    return breaksIn(tail);
  }
  for (std::size_t at = 0; at + sizeof(Bytes) <= n; at += sizeof(Bytes)) {
    if (breaksIn(p + at)) return true;
  }
  return breaksIn(p + n - sizeof(Bytes));  // the last bytes, overlapping the steps before
}

// One output line per statement: a line break inside a compiled literal is
// shown as \n (and \r likewise) so that lines stay aligned. Lines are
// collected in `out`, which is written out before the tool waits for more
// input (see RunCompile).
void printLine(std::string& out, std::string_view prefix, std::string_view text) {
  out.append(prefix);
  if (!hasLineBreak(text)) {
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

// Standard input as it comes, in one buffer that lines are read from in
// place: a read appends to what is left of the last one (a line not yet
// ended), which moves to the front first; the buffer grows only for a line
// longer than itself.
class LineReader {
 public:
  // Reads once; false at the end of input (or on an error).
  bool fill() {
    if (from_ > 0) {
      std::memmove(buf_.data(), buf_.data() + from_, end_ - from_);
      end_ -= from_;
      from_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += std::size_t(n);
      return true;
    }
  }
  // The next whole line read (without its line break), or nullopt when
  // the rest has no line break yet.
  std::optional<std::string_view> next() {
    const char* start = buf_.data() + from_;
    const void* lf = std::memchr(start, '\n', end_ - from_);
    if (!lf) return std::nullopt;
    const auto length = std::size_t(static_cast<const char*>(lf) - start);
    from_ += length + 1;
    return std::string_view(start, length);
  }
  // What is left after the last line break.
  std::string_view rest() const { return {buf_.data() + from_, end_ - from_}; }

 private:
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  std::size_t from_ = 0;  // the first byte not yet returned
  std::size_t end_ = 0;   // the end of what was read
};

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
  LineReader in;
  std::string out;
  std::string text;  // each statement's answer, in the storage of the one before
  auto compileLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Error err = compiler->compiler->ParseInto(line, text);
    if (err) {
      printLine(out, "ERROR: ", err.Message());
    } else {
      printLine(out, "", text);
    }
  };
  auto flush = [&] {
    std::cout.write(out.data(), std::streamsize(out.size()));
    std::cout.flush();
    out.clear();
  };
  while (in.fill()) {
    while (auto line = in.next()) compileLine(*line);
    flush();
  }
  if (!in.rest().empty()) compileLine(in.rest());  // a last line without a line break
  flush();
  return 0;
}

}  // namespace zelk::tool
