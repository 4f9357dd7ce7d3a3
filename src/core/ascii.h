// ASCII case folding: the letters A-Z and a-z and nothing else. Every other
// byte, UTF-8 sequences included, is left as it is, and the current locale
// plays no part (std::tolower would fold by it). SQL keywords, driver option
// names, tag words and the ASCII part of names fold this way; the Unicode
// lower-casing of catalogue names (AppendLower) builds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zelk::ascii {

constexpr char toLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

constexpr char toUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? char(c - ('a' - 'A')) : c;
}

// Whether `a` and `b` are equal once both are folded.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

// Whether `word`, in any letter case, is `lower` (already in lower case):
// half the folding of equalsIgnoreCase, for keyword tables.
constexpr bool equalsLower(std::string_view word, std::string_view lower) noexcept {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (toLower(word[i]) != lower[i]) return false;
  }
  return true;
}

namespace detail {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = kEveryByte * 0x80;

// Eight ASCII bytes with their capitals in lower case: a byte gets 0x20 when
// it is at least 'A' and at most 'Z' (no sum carries into the next byte,
// since every byte is below 0x80).
inline std::uint64_t lowerWord(std::uint64_t v) noexcept {
  const std::uint64_t atLeastA = v + kEveryByte * (0x80 - 'A');
  const std::uint64_t pastZ = v + kEveryByte * (0x80 - 'Z' - 1);
  return v | ((atLeastA & ~pastZ & kHighBits) >> 2);
}

}  // namespace detail

// Lowers the letters of `text` in place eight bytes a step and returns how
// many leading bytes are ASCII (all of them lowered); stops at the first
// byte beyond ASCII, so that a caller can fold the rest its own way.
inline std::size_t lowerAsciiPrefix(char* text, std::size_t size) noexcept {
  std::size_t i = 0;
  if (size >= 8) {
    for (;;) {
      std::uint64_t v;
      std::memcpy(&v, text + i, 8);
      if (v & detail::kHighBits) break;
      v = detail::lowerWord(v);
      std::memcpy(text + i, &v, 8);
      if (i + 8 == size) return size;
      // The last word may overlap the one before: lowering twice is harmless.
      i = i + 16 <= size ? i + 8 : size - 8;
    }
  }
  for (; i < size; ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) break;
    text[i] = toLower(c);
  }
  return i;
}

// Lowers every ASCII letter of `text` in place; other bytes stay.
inline void lowerInPlace(char* text, std::size_t size) noexcept {
  for (std::size_t i = lowerAsciiPrefix(text, size); i < size; ++i) text[i] = toLower(text[i]);
}
inline void lowerInPlace(std::string& text) noexcept {
  lowerInPlace(text.data(), text.size());
}

inline std::string toLower(std::string_view text) {
  std::string out(text);
  lowerInPlace(out);
  return out;
}

inline std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toUpper(c);
  return out;
}

}  // namespace zelk::ascii
