// ASCII case folding: only A-Z and a-z change, whatever surrounds them, and
// the eight-bytes-a-step lowering agrees with folding byte by byte at every
// length and alignment.
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace ascii = zelk::ascii;

// The neighbours of the letter ranges ('@' 0x40, '[' 0x5B, '`' 0x60, '{'
// 0x7B) differ from letters by the same 0x20 bit and must stay.
TEST(Ascii, OnlyLettersChangeCase) {
  struct Case {
    std::string_view input, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},
      {"Employees.EmployeeId", "employees.employeeid", "EMPLOYEES.EMPLOYEEID"},
      {"ÄRZTE Öl", "Ärzte Öl", "ÄRZTE ÖL"},  // bytes beyond ASCII stay as they are
      {"ABCDEFGH", "abcdefgh", "ABCDEFGH"},
      {"ABCDEFGHIJKLMNOPQ", "abcdefghijklmnopq", "ABCDEFGHIJKLMNOPQ"},
      {"SELECT * FROM T WHERE ÄB = 'X'", "select * from t where Äb = 'x'",
       "SELECT * FROM T WHERE ÄB = 'X'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::toLower(c.input), c.lower) << c.input;
    EXPECT_EQ(ascii::toUpper(c.input), c.upper) << c.input;
  }
}

// Every byte value at every position of texts from 0 to 24 bytes: the word
// steps (and the overlapping last word) must give what one byte at a time
// gives, and the ASCII prefix must end at the first byte beyond ASCII.
TEST(Ascii, WordStepsAgreeWithByteStepsAtEveryLengthAndPosition) {
  const std::string letters = "AbCdEfGhIjKlMnOpQrStUvWxYz";
  for (std::size_t size = 1; size <= 24; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = letters.substr(0, size);
        text[at] = char(b);
        std::string expected = text;
        for (char& c : expected) {
          if (c >= 'A' && c <= 'Z') c = char(c + 0x20);
        }

        std::string lowered = text;
        ascii::lowerInPlace(lowered);
        ASSERT_EQ(lowered, expected) << "size " << size << " byte " << b << " at " << at;

        std::string prefix = text;
        const std::size_t n = ascii::lowerAsciiPrefix(prefix.data(), prefix.size());
        ASSERT_EQ(n, b >= 0x80 ? at : size) << "size " << size << " byte " << b << " at " << at;
        ASSERT_EQ(prefix.substr(0, n), expected.substr(0, n));
      }
    }
  }
}

TEST(Ascii, Comparisons) {
  struct Case {
    std::string_view a, b;
    bool ignoringCase, withLowerSecond;
  };
  const Case cases[] = {
      {"select", "select", true, true},  {"SeLeCt", "select", true, true},
      {"select", "SELECT", true, false},  // the second text must already be lower case
      {"@", "`", false, false},          {"[", "{", false, false},
      {"Ä", "ä", false, false},  // not a letter here
      {"selec", "select", false, false}, {"", "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::equalsIgnoreCase(c.a, c.b), c.ignoringCase) << c.a << " " << c.b;
    EXPECT_EQ(ascii::equalsIgnoreCase(c.b, c.a), c.ignoringCase) << c.b << " " << c.a;
    EXPECT_EQ(ascii::equalsLower(c.a, c.b), c.withLowerSecond) << c.a << " " << c.b;
  }
}

}  // namespace
