// Identifier quoting, the name dictionary, literal classification, the
// statement cache and the front door `Parse`. The statement and expression
// printers live in walker.cpp.
#include "zelk/compiler.h"

#include <locale.h>
#include <wctype.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "compiler/caches.h"
#include "compiler/dialect.h"
#include "compiler/text.h"
#include "compiler/text_hash.h"
#include "core/ascii.h"

namespace zelk {

// ---------------------------------------------------------------------------
// Quoting
// ---------------------------------------------------------------------------

void QuoteIdentifier::AppendQuoted(std::string& out, std::string_view name) const {
  if (singleCharQuotes(*this)) {
    // The usual one-character quotes around a short name, in one append.
    ShortText quoted;
    quoted.putQuoted(name, Left[0], Right[0]);
    if (quoted.fits()) {
      out.append(quoted.view());
      return;
    }
  }
  out.append(Left);
  if (Right.empty() || name.find(Right) == std::string_view::npos) {
    out.append(name);
  } else {
    // Double every closing quote so that the name cannot end early.
    std::size_t from = 0;
    for (std::size_t at; (at = name.find(Right, from)) != std::string_view::npos;
         from = at + Right.size()) {
      out.append(name.substr(from, at + Right.size() - from));
      out.append(Right);
    }
    out.append(name.substr(from));
  }
  out.append(Right);
}

std::string QuoteIdentifier::Quote(std::initializer_list<std::string_view> names) const {
  std::string out;
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out.push_back('.');
    first = false;
    AppendQuoted(out, name);
  }
  return out;
}

std::string QuoteIdentifier::UnQuoteOne(std::string_view name) const {
  std::size_t pair = Left.size() + Right.size();
  if (name.size() < pair || !name.starts_with(Left) || !name.ends_with(Right)) {
    return std::string(name);
  }
  std::string_view inner = name.substr(Left.size(), name.size() - pair);
  if (Right.empty()) return std::string(inner);
  std::string doubled = Right + Right;
  std::string out;
  out.reserve(inner.size());
  std::size_t from = 0;
  for (std::size_t at; (at = inner.find(doubled, from)) != std::string_view::npos;
       from = at + doubled.size()) {
    out.append(inner.substr(from, at - from));
    out.append(Right);
  }
  out.append(inner.substr(from));
  return out;
}

std::string QuoteIdentifier::UnQuote(std::initializer_list<std::string_view> names) const {
  std::string out;
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out.push_back('.');
    first = false;
    out.append(UnQuoteOne(name));
  }
  return out;
}

std::size_t NameHash::operator()(std::string_view name) const noexcept {
  return hashText(name);
}

bool isParam(std::string_view text) {
  if (text.size() < 2) return false;
  for (std::string_view prefix : paramPrefix) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Lower case
// ---------------------------------------------------------------------------

namespace {

locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || b >= 0xF8 || i + len > s.size()) return 0;
  cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void AppendLower(std::string& out, std::string_view text) {
  // ASCII, the usual case, is copied and lowered in place (the copy is
  // read, so a text that is part of `out` itself is fine).
  const std::size_t start = out.size();
  out.append(text);
  const std::size_t size = out.size() - start;
  char* to = out.data() + start;
  const std::size_t prefix = ascii::lowerAsciiPrefix(to, size);
  if (prefix == size) return;
  const std::string rest(to + prefix, size - prefix);
  out.resize(start + prefix);
  for (std::size_t i = 0; i < rest.size();) {
    char c = rest[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(ascii::toLower(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = decodeUtf8(rest, i, cp);
    if (len == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    locale_t loc = utf8Locale();
    char32_t lower = loc != locale_t(0) ? char32_t(towlower_l(wint_t(cp), loc)) : cp;
    appendUtf8(out, lower);
    i += len;
  }
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLower(out, text);
  return out;
}

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

std::string_view String(NodeType t) {
  static constexpr std::array<std::string_view, 15> names{
      "Selector", "Value",    "Binary",      "Unary",          "Field",
      "Alias",    "Function", "FunctionArg", "Params",         "OrderBy",
      "Where",    "Join",     "TableName",   "OffsetAndLimit", "Using"};
  auto i = static_cast<int>(t);
  return i >= 0 && i < int(names.size()) ? names[i] : "Unknown";
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits with an optional fraction: at least one digit overall.
std::size_t scanMantissa(std::string_view s, std::size_t i, bool hex) {
  auto digit = hex ? isHexDigit : isDigit;
  std::size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  return digits ? i : std::string_view::npos;
}

std::size_t scanExponent(std::string_view s, std::size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > start ? i : std::string_view::npos;
}

// The grammar of a float literal; the value itself comes from strtod.
bool isFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (ascii::equalsLower(rest, "inf") || ascii::equalsLower(rest, "infinity")) return true;
  if (ascii::equalsLower(s, "nan")) return true;
  bool hex = rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  i = scanMantissa(s, i, hex);
  if (i == std::string_view::npos) return false;
  if (hex) {
    if (i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
    i = scanExponent(s, i + 1);
  } else if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i = scanExponent(s, i + 1);
  }
  return i == s.size();
}

}  // namespace

std::optional<double> Node::IsNumber() const {
  if (V.empty() || !isFloatSyntax(V)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(V.c_str(), &end);
  if (end != V.c_str() + V.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

std::optional<TimePoint> Node::IsDate() const {
  std::string_view s = V;
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + len; ++k) {
      if (!isDigit(s[k])) return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!number(0, 4, y) || s.size() < 10 || s[4] != '-' || !number(5, 2, m) || s[7] != '-' ||
      !number(8, 2, d)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  TimePoint::SysTime t = sys_days{ymd};
  if (s.size() == 10) return TimePoint(t);
  if (s[10] != ' ') return std::nullopt;
  std::size_t i = 11;
  int hh, mm, ss;
  std::size_t hourLen = (i + 1 < s.size() && isDigit(s[i + 1])) ? 2 : 1;
  if (!number(i, hourLen, hh) || hh > 23) return std::nullopt;
  i += hourLen;
  if (i >= s.size() || s[i] != ':' || !number(i + 1, 2, mm) || mm > 59) return std::nullopt;
  i += 3;
  if (i >= s.size() || s[i] != ':' || !number(i + 1, 2, ss) || ss > 59) return std::nullopt;
  i += 3;
  long long micros = 0;
  if (i < s.size()) {
    if (s[i] != '.' && s[i] != ',') return std::nullopt;
    ++i;
    if (i >= s.size()) return std::nullopt;
    long long scale = 100000;
    for (; i < s.size(); ++i) {
      if (!isDigit(s[i])) return std::nullopt;
      micros += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  t += hours{hh} + minutes{mm} + seconds{ss} + microseconds{micros};
  return TimePoint(t);
}

std::optional<bool> Node::IsBool() const {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : yes) {
    if (V == t) return true;
  }
  for (auto f : no) {
    if (V == f) return false;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Compiler
// ---------------------------------------------------------------------------

void Compiler::AddCatalogueRow(std::string_view table, std::string_view column) {
  Compiled->Clear();  // names may now print differently
  std::string t = ToLower(table);
  if (TableDict->find(t) == TableDict->end()) {
    TableDict->emplace(t, DbTableDictionaryItem{std::string(table), {}});
  }
  std::string key = std::move(t);
  key.push_back('.');
  AppendLower(key, column);
  if (FieldDict->find(key) == FieldDict->end()) {
    std::string value;
    value.reserve(table.size() + 1 + column.size());
    value.append(table).append(".").append(column);
    FieldDict->emplace(std::move(key), std::move(value));
  }
}

Error Compiler::LoadDbDictionary(std::string_view, sql::DB& db) {
  if (!Schema.empty()) {
    return dialect::loadCatalogue(*this, db,
                                  "SELECT table_name, column_name FROM information_schema.columns "
                                  "WHERE table_schema = $1 ORDER BY table_name, column_name",
                                  {Schema});
  }
  return dialect::loadCatalogue(*this, db,
                                "SELECT table_name, column_name FROM information_schema.columns "
                                "WHERE table_schema = 'public' ORDER BY table_name, column_name",
                                {});
}

void Compiler::noHook() {
  throw Failure("OnCompiler is nil, please set it by using Compiler.OnCompiler=???");
}

Result<std::string> Compiler::ParseInsertSQL(std::string_view sql,
                                             const std::vector<std::string>& autoValueCols,
                                             const std::vector<std::string>&) const {
  std::string out(sql);
  out.append(" returning \"");
  for (std::size_t i = 0; i < autoValueCols.size(); ++i) {
    if (i) out.append("\",\"");
    out.append(autoValueCols[i]);
  }
  out.push_back('"');
  return {std::move(out), {}};
}

StatementCache& cacheSqlParse() {
  // Never destroyed: a thread still compiling while the process exits must
  // not find it gone, and the process gives its memory back at once.
  // Presized: it serves every compiler of the process and fills.
  static StatementCache& cache = *new StatementCache(kMaxParsedStatements, /*presized=*/true);
  return cache;
}

std::string replaceStringLiteralsWithQuestionMark(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\'') {
      out.push_back(text[i++]);
      continue;
    }
    // A literal runs to the next quote not taken by a backslash; an
    // unterminated one is no literal and stays as it is.
    // (A backslash takes any character but a line break, as "." does.)
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '\'') {
      if (text[j] == '\\' && (j + 1 >= text.size() || text[j + 1] == '\n')) {
        j = text.size();
        break;
      }
      j += text[j] == '\\' ? 2 : 1;
    }
    if (j >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    out.push_back('?');
    i = j + 1;
  }
  return out;
}

// Trims spaces at both ends and turns every two spaces between printed parts
// into one, in one pass; string literals and quoted names are copied as they
// are. Untouched runs are copied in bulk.
std::string tidyCompiled(std::string_view text, const QuoteIdentifier& quote,
                         bool backslashEscapes) {
  std::string out;
  tidyCompiledInto(out, text, quote, backslashEscapes);
  return out;
}

// The printers join their parts with single spaces, so the usual text has
// nothing to tidy: then it is kept as it is, without a copy.
namespace {

// Whether two spaces stand side by side somewhere in the text; sixteen
// places a step where the processor compares sixteen bytes at once, eight
// elsewhere.
bool hasDoubleSpace(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kSpaces = kOnes * ' ';
  constexpr std::uint64_t kHighBits = kOnes * 0x80;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i spaces = _mm_set1_epi8(' ');
  for (; i + 17 <= text.size(); i += 16) {
    const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
    const __m128i here = _mm_cmpeq_epi8(_mm_loadu_si128(at), spaces);
    const __m128i next = _mm_cmpeq_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1)), spaces);
    if (_mm_movemask_epi8(_mm_and_si128(here, next)) != 0) return true;
  }
#endif
  for (; i + 9 <= text.size(); i += 8) {
    std::uint64_t here, next;
    std::memcpy(&here, text.data() + i, 8);
    std::memcpy(&next, text.data() + i + 1, 8);
    // A zero byte where a space is followed by a space.
    const std::uint64_t x = (here ^ kSpaces) | (next ^ kSpaces);
    if ((x - kOnes) & ~x & kHighBits) return true;
  }
  for (; i + 1 < text.size(); ++i) {
    if (text[i] == ' ' && text[i + 1] == ' ') return true;
  }
  return false;
}

}  // namespace

void tidyCompiledInPlace(std::string& text, const QuoteIdentifier& quote, bool backslashEscapes) {
  if (text.empty()) return;
  if (text.front() != ' ' && text.back() != ' ' && !hasDoubleSpace(text)) return;
  std::string out;
  tidyCompiledInto(out, text, quote, backslashEscapes);
  text = std::move(out);
}

void tidyCompiledInto(std::string& out, std::string_view text, const QuoteIdentifier& quote,
                      bool backslashEscapes) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return;
  std::size_t end = text.find_last_not_of(' ') + 1;
  text = text.substr(begin, end - begin);
  out.reserve(text.size());
  const char left = quote.Left.empty() ? '\0' : quote.Left[0];
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'') {
      i = skipStringLiteral(text, i, backslashEscapes);
    } else if (c == left && left != '\0' && text.compare(i, quote.Left.size(), quote.Left) == 0) {
      i = skipQuotedName(text, i, quote);
    } else if (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
      out.append(text.substr(copied, i + 1 - copied));
      i += 2;
      copied = i;
    } else {
      ++i;
    }
  }
  out.append(text.substr(copied));
}

namespace {

// Flipped in the cache tag of a tenant compiler (the dialects' tags are
// upper-case letters, so it gives the lower-case one).
constexpr char kTenantTagBit = 0x20;

}  // namespace

Result<std::string> Compiler::Parse(std::string_view sql) const {
  Result<std::string> compiled;
  compiled.err = compileInto(sql, compiled.value).first;
  return compiled;
}

CompileOutcome Compiler::compile(std::string_view sql) const {
  CompileOutcome outcome;
  auto [err, metUnknownName] = compileInto(sql, outcome.compiled.value);
  outcome.compiled.err = std::move(err);
  outcome.metUnknownName = metUnknownName;
  return outcome;
}

Error Compiler::ParseInto(std::string_view sql, std::string& out) const {
  return compileInto(sql, out).first;
}

std::pair<Error, bool> Compiler::compileInto(std::string_view sql, std::string& text) const {
  // One hash of the caller's text serves every look-up and the memo's store.
  const std::uint64_t hash = StatementCache::Hash(sql);
  // A statement run again (the common case: an application runs the same
  // texts over and over) is answered from this compiler's own memo; a text
  // some compiler of this dialect returned, from the process-wide cache.
  if (Compiled->Load(0, sql, hash, text)) return {};
  // A tenant compiler's texts are kept apart from those of a compiler that
  // lets any relation through: a text compiled unchecked is never taken
  // for a tenant's.
  const char tag = OwnTablesOnly ? char(Traits.CacheTag ^ kTenantTagBit) : Traits.CacheTag;
  // A tenant schema's texts name its tables: given as they are by another
  // tenant, the process-wide cache would hand them back unchecked.
  const bool processWide = Schema.empty();
  if (processWide && cacheSqlParse().Load(tag, sql, hash, text)) return {};
  auto [compiled, metUnknownName] = compileUncached(sql);
  auto& [tidy, err] = compiled;
  if (err) {
    text.clear();
    return {err, metUnknownName};
  }
  tidyCompiledInPlace(tidy, Quote, Traits.BackslashEscapes);
  // The same statement compiles to the same text: a store replaces an
  // equal value. Bounded: distinct texts (literals spliced in, hostile
  // filters) must not grow the process without limit.
  if (processWide) cacheSqlParse().Store(tag, tidy, StatementCache::Hash(tidy), tidy);
  Compiled->Store(0, sql, hash, tidy);
  text = std::move(tidy);
  return {Error(), metUnknownName};
}

}  // namespace zelk
