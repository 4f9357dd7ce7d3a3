// Tokeniser for the portable (MySQL-dialect) SQL text.
//
// The lexer turns one statement into a flat token array held in the tree's
// arena, so the parser can look ahead freely and nothing is copied but the
// string literals whose escapes must be resolved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "compiler/ast.h"

namespace zelk::sqlparse {

enum class Tok : std::uint8_t {
  End,          // end of the statement text
  Word,         // an unquoted identifier or keyword (see Token::kw)
  QuotedIdent,  // `...` (text without the backquotes, doubled backquotes undone)
  String,       // '...' or "..." (text: content with escapes resolved)
  Int,          // 42
  Float,        // 1.5, .5, 1e3
  HexNum,       // 0x1F (text as written)
  HexString,    // X'1F' (text: the digits)
  Bit,          // b'01' or 0b01 (text: the digits)
  Question,     // ?
  NamedArg,     // :name (text with the colon)
  Variable,     // @name, @@name
  LParen,
  RParen,
  Comma,
  Dot,
  Semicolon,
  Star,
  Plus,
  Minus,
  Slash,
  Percent,
  Caret,
  Tilde,
  Bang,
  Amp,
  AmpAmp,
  Pipe,
  PipePipe,
  ShiftLeft,
  ShiftRight,
  Eq,
  NullSafeEq,
  Lt,
  Le,
  Gt,
  Ge,
  Ne,      // <> or !=
  Assign,  // :=
};

// Keywords the grammar needs. A keyword token is a Word with `kw` set; whether
// it may also serve as an identifier is `IsReserved`.
enum class Kw : std::uint8_t {
  None,
#define ZELK_KEYWORD(id, text, flags) id,
#include "compiler/keywords.inc"
#undef ZELK_KEYWORD
};

// Reserved words cannot be used as unquoted identifiers or aliases.
bool IsReserved(Kw kw) noexcept;
// Reserved words that MySQL still accepts as function names: IF(...), LEFT(...).
bool IsFunctionKeyword(Kw kw) noexcept;
// The keyword's lower-case text (static storage).
std::string_view KeywordText(Kw kw) noexcept;
// The keyword of an unquoted word, Kw::None when it is not one.
Kw LookupKeyword(std::string_view word) noexcept;

struct Token {
  Tok type = Tok::End;
  Kw kw = Kw::None;
  std::uint32_t pos = 0;  // byte offset of the first character in the source
  std::uint32_t len = 0;  // length in the source
  std::string_view text;
};

// The token array is followed by this many End tokens (one counted in
// `count`, the rest padding), so the parser may look ahead without checks.
inline constexpr std::uint32_t kEndPadding = 8;

struct TokenList {
  Token* items = nullptr;
  std::uint32_t count = 0;  // including the first End token
};

// Tokenises `source` (which must live in `arena`'s tree and be followed by a
// NUL, which is not part of it: the scanning loops stop there without
// checking the length). On success returns
// true and fills `out`; on failure returns false and sets `error` to a
// "syntax error at position N: ..." message.
bool Tokenize(std::string_view source, ast::Arena& arena, TokenList& out, std::string& error);

}  // namespace zelk::sqlparse
