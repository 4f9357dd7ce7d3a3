// A fast hash of short texts (names, statements) for the compiler's tables:
// eight bytes a step, each step one 64x64->128-bit multiply. Not meant to
// resist chosen collisions (no more than the standard library's string hash
// is); meant to cost a few dozen instructions for a statement.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zelk {

namespace text_hash_detail {

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t load4(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;

}  // namespace text_hash_detail

inline std::uint64_t hashText(std::string_view text) noexcept {
  using namespace text_hash_detail;
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = k0 ^ (n * k1);
  while (n > 16) {
    h = mix(load8(p) ^ k1, load8(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  // The last 1..16 bytes, read as two overlapping words (or smaller pieces).
  std::uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
  } else if (n >= 4) {
    a = load4(p);
    b = load4(p + n - 4);
  } else if (n > 0) {
    a = (std::uint64_t(static_cast<unsigned char>(p[0])) << 16) |
        (std::uint64_t(static_cast<unsigned char>(p[n / 2])) << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix(a ^ k1 ^ n, mix(b ^ k2, h));
}

}  // namespace zelk
