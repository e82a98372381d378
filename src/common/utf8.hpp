#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tvx {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Length in bytes of the Unicode White_Space character that starts at
// text[i], or 0 when there is none there. Safe on any bytes: a partial or
// malformed sequence is simply not white space.
std::size_t white_space_at(std::string_view text, std::size_t i);

// `text` without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace tvx
