// The lower-case form of a name, as the dictionaries key their names, made
// for one look-up without touching the heap: an ASCII name of up to 64
// bytes (nearly every name) is lowered into the object itself, eight bytes
// a step; any other is lowered by AppendLower (Unicode) into a text of its
// own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "zelk/compiler.h"

namespace zelk {

class LowerName {
 public:
  explicit LowerName(std::string_view name) {
    if (name.size() <= sizeof short_ && lowerAscii(name)) {
      view_ = {short_, name.size()};
    } else {
      AppendLower(long_, name);
      view_ = long_;
    }
  }
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;

  std::string_view view() const noexcept { return view_; }

 private:
  // Lowers `name` into short_; false at the first byte beyond ASCII.
  bool lowerAscii(std::string_view name) noexcept {
    const char* s = name.data();
    const std::size_t n = name.size();
    if (n < 8) {
      for (std::size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
        short_[i] = ascii::toLower(s[i]);
      }
      return true;
    }
    // The last word may overlap the one before: lowering twice is harmless.
    for (std::size_t i = 0;;) {
      std::uint64_t v;
      std::memcpy(&v, s + i, 8);
      if (v & ascii::detail::kHighBits) return false;
      v = ascii::detail::lowerWord(v);
      std::memcpy(short_ + i, &v, 8);
      if (i + 8 == n) return true;
      i = i + 16 <= n ? i + 8 : n - 8;
    }
  }

  char short_[64];
  std::string long_;
  std::string_view view_;
};

}  // namespace zelk
