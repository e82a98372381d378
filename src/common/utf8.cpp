/*
 * Checks that bytes form well-formed UTF-8, and finds and strips Unicode White_Space at the ends
 * of text. Validation walks the input one sequence at a time, picking the allowed length and
 * second-byte range from the lead byte. Trimming uses white_space_at from the front directly and
 * from the back by trying suffix lengths of 1 to 3 bytes.
 */
#include "common/utf8.hpp"

namespace tvx {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // The bound is tested first, so a sequence cut off at the end fails instead of reading past n.
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    return k < n && at(k) >= lo && at(k) <= hi;
  };
  while (i < n) {
    const unsigned b = at(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!in(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      const unsigned hi = b == 0xED ? 0x9F : 0xBF;  // no surrogates
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      const unsigned lo = b == 0xF0 ? 0x90 : 0x80;  // no overlong forms
      const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The same bytes are viewed as chars, so both overloads give the same answer.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::size_t white_space_at(std::string_view text, std::size_t i) {
  // The characters above U+007F, as their UTF-8 sequences.
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (i >= text.size()) return 0;
  const char c = text[i];
  // The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (static_cast<unsigned char>(c) < 0x80) return 0;
  for (std::string_view m : kMulti) {
    // substr clamps at the end of the text, so a cut sequence is shorter than the entry and does
    // not match.
    if (text.substr(i, m.size()) == m) return m.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  // From the end, a white space character is one of 1 to 3 bytes that ends
  // exactly at the end of the text.
  for (;;) {
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      // The length must equal len, so the match has to end exactly at the text's end. Example: for
      // "x" followed by a 3-byte space, len 1 and 2 start inside that character and give 0, and
      // len 3 gives 3, so it is removed.
      if (white_space_at(text, text.size() - len) == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return text;
  }
}

}  // namespace tvx
