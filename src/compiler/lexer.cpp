#include "compiler/lexer.h"

#include <array>
#include <cassert>
#include <cstring>

#include "core/ascii.h"

namespace zelk::sqlparse {
namespace {

constexpr std::uint8_t R = 1;  // reserved
constexpr std::uint8_t F = 2;  // reserved, but callable as a function

struct KeywordInfo {
  std::string_view text;
  Kw kw;
  std::uint8_t flags;
};

constexpr KeywordInfo kKeywordsById[] = {
    {"", Kw::None, 0},
#define ZELK_KEYWORD(id, text, flags) {text, Kw::id, flags},
#include "compiler/keywords.inc"
#undef ZELK_KEYWORD
};
constexpr std::size_t kKeywordCount = sizeof(kKeywordsById) / sizeof(kKeywordsById[0]);
constexpr std::size_t kLongestKeyword = 24;

// Character classes, one table lookup per character. A plain word start
// is a character that begins a word and nothing else: not a digit (a
// number), and not a letter that may prefix a string (X'..', B'..', N'..').
// The text ends in a NUL (see Tokenize), which is of no class, so that
// the loops over a class stop at the end without a bounds check.
enum : std::uint8_t { kIdent = 1, kDigit = 2, kSpace = 4, kHex = 8, kPlainWordStart = 16 };

constexpr std::array<std::uint8_t, 256> MakeCharClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kIdent | kPlainWordStart;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kIdent | kPlainWordStart;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kIdent | kDigit | kHex;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  for (unsigned char c : {'x', 'X', 'b', 'B', 'n', 'N'}) t[c] &= std::uint8_t(~kPlainWordStart);
  t['_'] |= kIdent | kPlainWordStart;
  t['$'] |= kIdent | kPlainWordStart;
  // Any byte of a multi-byte UTF-8 character belongs to an identifier.
  for (int c = 0x80; c <= 0xFF; ++c) t[c] |= kIdent | kPlainWordStart;
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) t[c] |= kSpace;
  return t;
}
constexpr std::array<std::uint8_t, 256> kCharClass = MakeCharClasses();

// The token of a character that is a token by itself whatever follows it;
// Tok::End for every other character.
constexpr std::array<Tok, 256> MakeSingleCharTokens() {
  std::array<Tok, 256> t{};
  t['?'] = Tok::Question;
  t['('] = Tok::LParen;
  t[')'] = Tok::RParen;
  t[','] = Tok::Comma;
  t[';'] = Tok::Semicolon;
  t['*'] = Tok::Star;
  t['+'] = Tok::Plus;
  t['%'] = Tok::Percent;
  t['^'] = Tok::Caret;
  t['~'] = Tok::Tilde;
  t['='] = Tok::Eq;
  return t;
}
constexpr std::array<Tok, 256> kSingleCharToken = MakeSingleCharTokens();

inline bool Has(char c, std::uint8_t cls) noexcept {
  return (kCharClass[static_cast<unsigned char>(c)] & cls) != 0;
}
inline bool IsDigit(char c) noexcept {
  return Has(c, kDigit);
}
inline bool IsHexDigit(char c) noexcept {
  return Has(c, kHex);
}
inline bool IsIdentChar(char c) noexcept {
  return Has(c, kIdent);
}
inline bool IsSpace(char c) noexcept {
  return Has(c, kSpace);
}

// Keyword lookup: an open-addressing table keyed by the shape of a word
// (its length and its first, second and last characters, case folded), built
// at compile time. Finding a word costs a few operations however long it is,
// and one case-insensitive comparison with the keyword of its slot; most
// identifiers stop at a slot whose keyword has another length.
constexpr std::size_t kSlots = 512;  // a power of two, more than twice the keyword count
static_assert(kKeywordCount * 2 < kSlots && kKeywordCount < 256);

constexpr std::size_t ShapeSlot(std::string_view word) noexcept {
  // "| 0x20" folds letters to lower case; other characters change alike for
  // keywords and words, so only the slot depends on it, never a match.
  const std::size_t n = word.size();
  const auto fold = [](char c) { return std::uint32_t(static_cast<unsigned char>(c) | 0x20); };
  std::uint32_t h = (std::uint32_t(n) << 24) ^ (fold(word[0]) << 16) ^
                    (fold(word[n > 1 ? 1 : 0]) << 8) ^ fold(word[n - 1]);
  return (h * 0x9E3779B1u) >> 23;
}
static_assert(kSlots == std::size_t(1) << 9, "ShapeSlot keeps nine bits");

// Whether `word`, in any letter case, is the keyword `lower` (ASCII, in
// lower case): a word of four to eight bytes in one step (two overlapping
// four-byte pieces, lowered at once), a longer one eight bytes a step.
// A piece holding a byte beyond ASCII (in no keyword) is refused before it
// is lowered, whose sums it would carry into its neighbour.
inline bool isKeyword(std::string_view word, std::string_view lower) noexcept {
  const std::size_t n = word.size();
  if (n != lower.size()) return false;
  if (n < 4) return ascii::equalsLower(word, lower);
  const char* w = word.data();
  const char* k = lower.data();
  auto same = [](std::uint64_t written, std::uint64_t keyword) {
    return (written & ascii::detail::kHighBits) == 0 &&
           ascii::detail::lowerWord(written) == keyword;
  };
  if (n <= 8) {
    auto pieces = [n](const char* p) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return std::uint64_t(a) | (std::uint64_t(b) << 32);
    };
    return same(pieces(w), pieces(k));
  }
  for (std::size_t i = 0;;) {
    std::uint64_t a, b;
    std::memcpy(&a, w + i, 8);
    std::memcpy(&b, k + i, 8);
    if (!same(a, b)) return false;
    if (i + 8 == n) return true;
    i = i + 16 <= n ? i + 8 : n - 8;  // the last step may overlap the one before
  }
}

struct KeywordTable {
  std::array<std::uint8_t, kSlots> slots{};  // index into kKeywordsById, 0 = empty

  constexpr KeywordTable() {
    for (std::size_t id = 1; id < kKeywordCount; ++id) {
      std::size_t i = ShapeSlot(kKeywordsById[id].text);
      while (slots[i] != 0) i = (i + 1) & (kSlots - 1);
      slots[i] = static_cast<std::uint8_t>(id);
    }
  }

  // `word` is not empty and at most kLongestKeyword long.
  Kw Find(std::string_view word) const noexcept {
    for (std::size_t i = ShapeSlot(word);; i = (i + 1) & (kSlots - 1)) {
      std::uint8_t id = slots[i];
      if (id == 0) return Kw::None;
      const KeywordInfo& k = kKeywordsById[id];
      if (isKeyword(word, k.text)) return k.kw;
    }
  }
};
constexpr KeywordTable kKeywordTable;

// Builds the token array, growing it in the arena by doubling.
class Lexer {
 public:
  Lexer(std::string_view src, ast::Arena& arena, std::string& error)
      : s_(src), arena_(arena), error_(error) {}

  bool Run(TokenList& out) {
    capacity_ = kEndPadding + 8 + static_cast<std::uint32_t>(s_.size() / 3);
    tokens_ = static_cast<Token*>(arena_.Allocate(sizeof(Token) * capacity_, alignof(Token)));
    const char* const s = s_.data();
    const std::size_t size = s_.size();
    for (;;) {
      // Spaces, plain words and one-character tokens (most of a statement)
      // here; comments and the other tokens in SkipSpaceAndComments and
      // Next. The NUL after the text stops every loop.
      while (IsSpace(s[p_])) ++p_;
      if (p_ >= size) break;
      const char c = s[p_];
      if (Has(c, kPlainWordStart)) {
        LexWord(p_);
        continue;
      }
      if (const Tok single = kSingleCharToken[static_cast<unsigned char>(c)]; single != Tok::End) {
        Push(single, static_cast<std::uint32_t>(p_), 1, s_.substr(p_, 1));
        ++p_;
        continue;
      }
      if ((c == '#' || c == '-' || c == '/') && !SkipSpaceAndComments()) return false;
      if (p_ >= size) break;
      if (!Next()) return false;
    }
    const Token end{Tok::End, Kw::None, static_cast<std::uint32_t>(s_.size()), 0, {}};
    Push(end.type, end.pos, 0, {});
    Reserve(kEndPadding - 1);
    for (std::uint32_t i = 1; i < kEndPadding; ++i) tokens_[count_++] = end;
    out.items = tokens_;
    out.count = count_ - (kEndPadding - 1);
    return true;
  }

 private:
  bool Fail(std::size_t pos, std::string_view what) {
    error_ = "syntax error at position " + std::to_string(pos + 1) + ": ";
    error_.append(what);
    return false;
  }

  void Push(Tok type, std::uint32_t pos, std::uint32_t len, std::string_view text,
            Kw kw = Kw::None) {
    if (count_ == capacity_) Reserve(1);
    tokens_[count_++] = Token{type, kw, pos, len, text};
  }

  // Room for `more` tokens after the current ones.
  void Reserve(std::uint32_t more) {
    if (count_ + more <= capacity_) return;
    std::uint32_t bigger = capacity_ * 2 >= count_ + more ? capacity_ * 2 : count_ + more;
    auto* items = static_cast<Token*>(arena_.Allocate(sizeof(Token) * bigger, alignof(Token)));
    std::memcpy(static_cast<void*>(items), tokens_, sizeof(Token) * count_);
    tokens_ = items;
    capacity_ = bigger;
  }

  char At(std::size_t i) const noexcept { return i < s_.size() ? s_[i] : '\0'; }

  bool SkipSpaceAndComments() {
    {
      const char* const s = s_.data();
      const std::size_t size = s_.size();
      std::size_t p = p_;
      while (p < size && IsSpace(s[p])) ++p;
      p_ = p;
    }
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (IsSpace(c)) {
        ++p_;
      } else if (c == '#' || (c == '-' && At(p_ + 1) == '-' &&
                              (p_ + 2 >= s_.size() || IsSpace(s_[p_ + 2]) ||
                               static_cast<unsigned char>(s_[p_ + 2]) < 0x20))) {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else if (c == '/' && At(p_ + 1) == '*') {
        // MySQL runs the text of /*! ... */ as part of the statement;
        // dropping it would change the statement, so it is refused.
        if (At(p_ + 2) == '!') return Fail(p_, "MySQL-specific comment /*! ... */ not supported");
        auto close = s_.find("*/", p_ + 2);
        if (close == std::string_view::npos) return Fail(p_, "unterminated comment");
        p_ = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool Next() {
    const std::size_t start = p_;
    const char c = s_[p_];
    const char n = At(p_ + 1);

    // Prefixed strings: X'..', B'..', N'..'.
    if (n == '\'') {
      if (c == 'x' || c == 'X') return LexHexString(start);
      if (c == 'b' || c == 'B') return LexBitString(start);
      if (c == 'n' || c == 'N') {
        ++p_;
        return LexString(start, '\'');
      }
    }
    if (IsDigit(c) || (c == '.' && IsDigit(n) && !AfterName())) return LexNumber(start);
    if (IsIdentChar(c)) return LexWord(start);

    switch (c) {
      case '\'':
      case '"':
        return LexString(start, c);
      case '`':
        return LexQuotedIdent(start);
      case '?':
        return Op(Tok::Question, 1);
      case '(':
        return Op(Tok::LParen, 1);
      case ')':
        return Op(Tok::RParen, 1);
      case ',':
        return Op(Tok::Comma, 1);
      case '.':
        return Op(Tok::Dot, 1);
      case ';':
        return Op(Tok::Semicolon, 1);
      case '*':
        return Op(Tok::Star, 1);
      case '+':
        return Op(Tok::Plus, 1);
      case '-':
        return Op(Tok::Minus, 1);
      case '/':
        return Op(Tok::Slash, 1);
      case '%':
        return Op(Tok::Percent, 1);
      case '^':
        return Op(Tok::Caret, 1);
      case '~':
        return Op(Tok::Tilde, 1);
      case '=':
        return Op(Tok::Eq, 1);
      case '!':
        return n == '=' ? Op(Tok::Ne, 2) : Op(Tok::Bang, 1);
      case '&':
        return n == '&' ? Op(Tok::AmpAmp, 2) : Op(Tok::Amp, 1);
      case '|':
        return n == '|' ? Op(Tok::PipePipe, 2) : Op(Tok::Pipe, 1);
      case '<':
        if (n == '=' && At(p_ + 2) == '>') return Op(Tok::NullSafeEq, 3);
        if (n == '=') return Op(Tok::Le, 2);
        if (n == '>') return Op(Tok::Ne, 2);
        if (n == '<') return Op(Tok::ShiftLeft, 2);
        return Op(Tok::Lt, 1);
      case '>':
        if (n == '=') return Op(Tok::Ge, 2);
        if (n == '>') return Op(Tok::ShiftRight, 2);
        return Op(Tok::Gt, 1);
      case ':':
        if (n == '=') return Op(Tok::Assign, 2);
        if (IsIdentChar(n)) {
          p_ += 1;
          while (p_ < s_.size() && IsIdentChar(s_[p_])) ++p_;
          Push(Tok::NamedArg, start, p_ - start, s_.substr(start, p_ - start));
          return true;
        }
        break;
      case '@': {
        p_ += (n == '@') ? 2 : 1;
        if (At(p_) == '`' || At(p_) == '\'' || At(p_) == '"') break;
        while (p_ < s_.size() && (IsIdentChar(s_[p_]) || s_[p_] == '.')) ++p_;
        Push(Tok::Variable, start, p_ - start, s_.substr(start, p_ - start));
        return true;
      }
      default:
        break;
    }
    std::string what = "unexpected character '";
    what += s_[start];
    what += "'";
    return Fail(start, what);
  }

  // True when the previous token is a name or ")" written right before the
  // current position, so that ".5" in "t.5" is a dot, not a number.
  bool AfterName() const noexcept {
    if (count_ == 0) return false;
    const Token& prev = tokens_[count_ - 1];
    return (prev.type == Tok::Word || prev.type == Tok::QuotedIdent || prev.type == Tok::RParen) &&
           prev.pos + prev.len == p_;
  }

  bool Op(Tok type, std::uint32_t len) {
    Push(type, static_cast<std::uint32_t>(p_), len, s_.substr(p_, len));
    p_ += len;
    return true;
  }

  bool LexWord(std::size_t start) {
    // Locals keep the loop in registers: stores into the token array may
    // alias members. The NUL after the text ends the word.
    const char* const s = s_.data();
    const char* p = s + start;
    while (IsIdentChar(*p)) ++p;
    const std::size_t n = static_cast<std::size_t>(p - s) - start;
    p_ = start + n;
    const std::string_view word(s + start, n);
    Kw kw = n <= kLongestKeyword ? kKeywordTable.Find(word) : Kw::None;
    Push(Tok::Word, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(n), word, kw);
    return true;
  }

  bool LexNumber(std::size_t start) {
    if (s_[p_] == '0' && (At(p_ + 1) == 'x' || At(p_ + 1) == 'X') && IsHexDigit(At(p_ + 2))) {
      p_ += 2;
      while (p_ < s_.size() && IsHexDigit(s_[p_])) ++p_;
      if (p_ < s_.size() && IsIdentChar(s_[p_])) return LexWordFrom(start);
      Push(Tok::HexNum, start, p_ - start, s_.substr(start, p_ - start));
      return true;
    }
    if (s_[p_] == '0' && (At(p_ + 1) == 'b') && (At(p_ + 2) == '0' || At(p_ + 2) == '1')) {
      p_ += 2;
      while (p_ < s_.size() && (s_[p_] == '0' || s_[p_] == '1')) ++p_;
      if (p_ < s_.size() && IsIdentChar(s_[p_])) return LexWordFrom(start);
      Push(Tok::Bit, start, p_ - start, s_.substr(start + 2, p_ - start - 2));
      return true;
    }
    bool is_float = false;
    while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
    if (At(p_) == '.') {
      is_float = true;
      ++p_;
      while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
    }
    if ((At(p_) == 'e' || At(p_) == 'E')) {
      std::size_t q = p_ + 1;
      if (At(q) == '+' || At(q) == '-') ++q;
      if (IsDigit(At(q))) {
        is_float = true;
        p_ = q;
        while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
      }
    }
    // MySQL reads 1abc as an identifier that happens to begin with digits.
    if (!is_float && p_ < s_.size() && IsIdentChar(s_[p_])) return LexWordFrom(start);
    Push(is_float ? Tok::Float : Tok::Int, start, p_ - start, s_.substr(start, p_ - start));
    return true;
  }

  bool LexWordFrom(std::size_t start) {
    p_ = start;
    return LexWord(start);
  }

  bool LexHexString(std::size_t start) {
    p_ += 2;
    std::size_t digits = p_;
    while (p_ < s_.size() && IsHexDigit(s_[p_])) ++p_;
    if (At(p_) != '\'') return Fail(start, "malformed hexadecimal literal");
    if ((p_ - digits) % 2 != 0)
      return Fail(start, "hexadecimal literal needs an even number of digits");
    Push(Tok::HexString, start, p_ + 1 - start, s_.substr(digits, p_ - digits));
    ++p_;
    return true;
  }

  bool LexBitString(std::size_t start) {
    p_ += 2;
    std::size_t digits = p_;
    while (p_ < s_.size() && (s_[p_] == '0' || s_[p_] == '1')) ++p_;
    if (At(p_) != '\'') return Fail(start, "malformed bit literal");
    Push(Tok::Bit, start, p_ + 1 - start, s_.substr(digits, p_ - digits));
    ++p_;
    return true;
  }

  // '...' or "..." starting at p_ (the quote). Content without escapes or
  // doubled quotes is a view into the source; otherwise it is rebuilt in the
  // arena with the escapes resolved.
  bool LexString(std::size_t start, char quote) {
    const std::size_t content = p_ + 1;
    std::size_t i = content;
    bool plain = true;
    for (;;) {
      if (i >= s_.size()) return Fail(start, "unterminated string literal");
      char c = s_[i];
      if (c == '\\') {
        if (i + 1 >= s_.size()) return Fail(start, "unterminated string literal");
        plain = false;
        i += 2;
      } else if (c == quote) {
        if (At(i + 1) == quote) {
          plain = false;
          i += 2;
        } else {
          break;
        }
      } else {
        ++i;
      }
    }
    const std::size_t close = i;
    std::string_view text = s_.substr(content, close - content);
    if (!plain) text = Unescape(text, quote);
    Push(Tok::String, start, close + 1 - start, text);
    p_ = close + 1;
    return true;
  }

  std::string_view Unescape(std::string_view raw, char quote) {
    char* out = static_cast<char*>(arena_.Allocate(raw.size() ? raw.size() : 1, 1));
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == quote) {  // doubled quote
        out[n++] = quote;
        ++i;
      } else if (c == '\\') {
        char e = raw[++i];
        switch (e) {
          case '0':
            out[n++] = '\0';
            break;
          case 'b':
            out[n++] = '\b';
            break;
          case 'n':
            out[n++] = '\n';
            break;
          case 'r':
            out[n++] = '\r';
            break;
          case 't':
            out[n++] = '\t';
            break;
          case 'Z':
            out[n++] = '\x1a';
            break;
          case '%':
          case '_':  // kept with the backslash, for LIKE patterns
            out[n++] = '\\';
            out[n++] = e;
            break;
          default:
            out[n++] = e;
            break;
        }
      } else {
        out[n++] = c;
      }
    }
    return {out, n};
  }

  bool LexQuotedIdent(std::size_t start) {
    std::size_t i = p_ + 1;
    bool doubled = false;
    for (;;) {
      if (i >= s_.size()) return Fail(start, "unterminated quoted identifier");
      if (s_[i] == '`') {
        if (At(i + 1) == '`') {
          doubled = true;
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    std::string_view text = s_.substr(p_ + 1, i - p_ - 1);
    if (text.empty()) return Fail(start, "empty quoted identifier");
    if (doubled) {
      char* out = static_cast<char*>(arena_.Allocate(text.size(), 1));
      std::size_t n = 0;
      for (std::size_t k = 0; k < text.size(); ++k) {
        out[n++] = text[k];
        if (text[k] == '`') ++k;
      }
      text = {out, n};
    }
    Push(Tok::QuotedIdent, start, i + 1 - start, text);
    p_ = i + 1;
    return true;
  }

  std::string_view s_;
  ast::Arena& arena_;
  std::string& error_;
  std::size_t p_ = 0;
  Token* tokens_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace

bool IsReserved(Kw kw) noexcept {
  return (kKeywordsById[std::size_t(kw)].flags & R) != 0;
}
bool IsFunctionKeyword(Kw kw) noexcept {
  return (kKeywordsById[std::size_t(kw)].flags & F) != 0;
}
std::string_view KeywordText(Kw kw) noexcept {
  return kKeywordsById[std::size_t(kw)].text;
}

Kw LookupKeyword(std::string_view word) noexcept {
  if (word.empty() || word.size() > kLongestKeyword) return Kw::None;
  return kKeywordTable.Find(word);
}

bool Tokenize(std::string_view source, ast::Arena& arena, TokenList& out, std::string& error) {
  assert(source.data()[source.size()] == '\0');
  return Lexer(source, arena, error).Run(out);
}

}  // namespace zelk::sqlparse
