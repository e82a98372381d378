#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvx {
namespace {

TEST(Utf8, ValidationAcceptsWellFormedAndRejectsEachMalformedKind) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\xC3\xA9", true},              // U+00E9
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF, the last scalar value
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {std::string("a\0b", 3), true},  // NUL is a character like any other
      {"\x80", false},                 // lone continuation byte
      {"\xC3", false},                 // sequence cut at the end
      {"\xE2\x82", false},             // sequence cut at the end
      {"\xC3(", false},                // continuation missing
      {"\xC0\xAF", false},             // overlong '/'
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong
      {"\xF0\x80\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},         // U+D800, a surrogate
      {"\xED\xBF\xBF", false},         // U+DFFF, a surrogate
      {"\xF4\x90\x80\x80", false},     // U+110000
      {"\xF5\x80\x80\x80", false},     // lead byte past the range
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(std::string_view(c.bytes)), c.valid) << testing::PrintToString(c.bytes);
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(bytes)), c.valid)
        << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  0.3048 ", "0.3048"},
      {"\xC2\xA0x\xC2\x85", "x"},                      // U+00A0, U+0085
      {"\xE2\x80\x80x y\xE3\x80\x80", "x y"},          // U+2000, U+3000
      {"\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\xAF", "x"},  // U+1680, U+205F, U+202F
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},              // U+2028, U+2029
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},              // U+200B is not White_Space
      {"\xC2\xA1x", "\xC2\xA1x"},                      // U+00A1 is not either
      {"x\xA0", "x\xA0"},                              // a stray byte is not a character
      {"\xE2\x80", "\xE2\x80"},                        // nor is a cut sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, WhiteSpaceAtGivesTheCharacterLength) {
  const std::string text = "a \xC2\xA0\xE3\x80\x80";
  EXPECT_EQ(white_space_at(text, 0), 0u);
  EXPECT_EQ(white_space_at(text, 1), 1u);
  EXPECT_EQ(white_space_at(text, 2), 2u);
  EXPECT_EQ(white_space_at(text, 4), 3u);
  EXPECT_EQ(white_space_at(text, 5), 0u);  // inside a character
  EXPECT_EQ(white_space_at(text, text.size()), 0u);
}

}  // namespace
}  // namespace tvx
