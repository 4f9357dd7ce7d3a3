// Small scanners over printed SQL text shared by the compiler's files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zelk/compiler.h"

namespace zelk {

// Index just past the single-quoted literal that starts at text[i] ("''"
// inside it is a quote; with `backslashEscapes` a backslash takes the next
// character). text.size() when it never ends.
inline std::size_t skipStringLiteral(std::string_view text, std::size_t i, bool backslashEscapes) {
  ++i;
  while (i < text.size()) {
    char c = text[i];
    if (backslashEscapes && c == '\\') {
      i += 2;
    } else if (c == '\'') {
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return text.size();
}

// Index just past the quoted name that starts at text[i] (a doubled closing
// quote inside it belongs to the name).
inline std::size_t skipQuotedName(std::string_view text, std::size_t i,
                                  const QuoteIdentifier& quote) {
  i += quote.Left.size();
  const std::string& r = quote.Right;
  if (r.empty()) return text.size();
  while (i < text.size()) {
    std::size_t at = text.find(r, i);
    if (at == std::string_view::npos) return text.size();
    if (text.compare(at + r.size(), r.size(), r) == 0) {
      i = at + 2 * r.size();
      continue;
    }
    return at + r.size();
  }
  return text.size();
}

// Where the column starts in a printed "table.column": just past the dot
// between the two pieces, stepping over a quoted first piece so that a dot
// inside a name does not count; 0 when there is no such dot (the text is the
// column alone). For hooks that do not say where their column starts.
inline std::size_t printedColumnAt(std::string_view text, const QuoteIdentifier& quote) {
  std::size_t dot;
  if (!quote.Left.empty() && text.starts_with(quote.Left)) {
    dot = skipQuotedName(text, 0, quote);
    if (dot >= text.size() || text[dot] != '.') return 0;
  } else {
    dot = text.find('.');
    if (dot == std::string_view::npos) return 0;
  }
  return dot + 1;
}

// Writes `name` between the one-character quotes `left` and `right` at `p`,
// every `right` inside it doubled (the servers' escaped form), so that the
// name cannot end early; returns the end of what it wrote. `p` must have
// room for 2 * name.size() + 2 bytes.
inline char* writeQuoted(char* p, std::string_view name, char left, char right) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t rights = kOnes * static_cast<unsigned char>(right);
  *p++ = left;
  const char* s = name.data();
  const std::size_t n = name.size();
  std::size_t i = 0;
  // Eight bytes a step while none of them is a closing quote (names are
  // short, and nearly never hold one), then a byte at a time.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s + i, 8);
    const std::uint64_t x = v ^ rights;  // a zero byte where `right` stands
    if ((x - kOnes) & ~x & (kOnes * 0x80)) break;
    std::memcpy(p, &v, 8);
    p += 8;
  }
  for (; i < n; ++i) {
    *p++ = s[i];
    if (s[i] == right) *p++ = right;
  }
  *p++ = right;
  return p;
}

// A short text built on the stack and then appended or assigned at once:
// a node's answer (a quoted table and column, an alias) is a few pieces,
// and one copy into the string costs less than an append for each. When
// the text does not fit, `fits()` is false and the caller builds it the
// general way.
class ShortText {
 public:
  void put(char c) noexcept {
    if (room(1)) buf_[size_] = c;
    ++size_;
  }
  void put(std::string_view text) noexcept {
    if (room(text.size())) std::memcpy(buf_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  // `name` between the one-character quotes `left` and `right`, every
  // `right` inside it doubled (the servers' escaped form), so that the name
  // cannot end early.
  void putQuoted(std::string_view name, char left, char right) noexcept {
    if (!room(2 * name.size() + 2)) {
      size_ += 2 * name.size() + 2;
      return;
    }
    size_ = std::size_t(writeQuoted(buf_ + size_, name, left, right) - buf_);
  }
  bool fits() const noexcept { return size_ <= sizeof buf_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {buf_, size_}; }

 private:
  bool room(std::size_t more) const noexcept { return size_ + more <= sizeof buf_; }

  char buf_[192];
  std::size_t size_ = 0;
};

// Whether `quote` is a pair of one-character quotes, the kind ShortText
// writes.
inline bool singleCharQuotes(const QuoteIdentifier& quote) noexcept {
  return quote.Left.size() == 1 && quote.Right.size() == 1;
}

// The text of a statement as the printers build it: a buffer of its own
// (on the stack while the statement is short, then on the heap, doubled as
// it grows), into which the short pieces a statement is made of (keywords,
// quoted names, operators, a hook's answer) are copied inline, where an
// append to a std::string is a call and a memcpy for each. The compiled
// std::string is made from it once, at the end.
class PrintedText {
 public:
  PrintedText() noexcept = default;
  PrintedText(const PrintedText&) = delete;
  PrintedText& operator=(const PrintedText&) = delete;
  ~PrintedText() {
    if (data_ != inline_) delete[] data_;
  }

  PrintedText& append(std::string_view text) {
    if (text.size() > capacity_ - size_) grow(text.size());
    copy(data_ + size_, text.data(), text.size());
    size_ += text.size();
    return *this;
  }
  void push_back(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  // `name` between the one-character quotes `left` and `right` (see
  // writeQuoted).
  void appendQuoted(std::string_view name, char left, char right) {
    const std::size_t most = 2 * name.size() + 2;
    if (most > capacity_ - size_) grow(most);
    size_ = std::size_t(writeQuoted(data_ + size_, name, left, right) - data_);
  }
  // `count` times `c`.
  void append(std::size_t count, char c) {
    if (count > capacity_ - size_) grow(count);
    std::memset(data_ + size_, c, count);
    size_ += count;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }
  // Cuts the text back to its first `size` bytes.
  void resize(std::size_t size) noexcept {
    if (size < size_) size_ = size;
  }
  void erase(std::size_t at, std::size_t count) noexcept {
    std::memmove(data_ + at, data_ + at + count, size_ - at - count);
    size_ -= count;
  }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(data_, size_); }

 private:
  // Short pieces (most of them) in two overlapping moves, longer ones by
  // memcpy.
  static void copy(char* to, const char* from, std::size_t n) noexcept {
    if (n >= 8 && n <= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      std::uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    } else if (n > 16) {
      std::memcpy(to, from, n);
    }
  }
  void grow(std::size_t more) {
    std::size_t capacity = capacity_ * 2;
    if (capacity < size_ + more) capacity = size_ + more;
    char* data = new char[capacity];
    std::memcpy(data, data_, size_);
    if (data_ != inline_) delete[] data_;
    data_ = data;
    capacity_ = capacity;
  }

  char inline_[256];
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof inline_;
};

std::string tidyCompiled(std::string_view text, const QuoteIdentifier& quote,
                         bool backslashEscapes);
void tidyCompiledInPlace(std::string& text, const QuoteIdentifier& quote, bool backslashEscapes);
void tidyCompiledInto(std::string& out, std::string_view text, const QuoteIdentifier& quote,
                      bool backslashEscapes);

}  // namespace zelk
