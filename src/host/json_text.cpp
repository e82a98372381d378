/*
 * Turns a JSON value into compact text. A value with no binary anywhere inside goes straight to
 * the library's dump; otherwise append walks the tree itself, writes each binary value as a
 * bracketed list of its byte values, and hands every other leaf to dump.
 */
#include "host/json_text.hpp"

#include <charconv>

namespace tvx::host {
namespace {

using vesko::Json;

std::string dump(const Json& value) {
  // No indentation, non-ASCII kept as it is, and invalid UTF-8 replaced instead of raising an
  // error.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool holds_binary(const Json& value) {
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  for (const auto& item : value) {
    if (holds_binary(item)) return true;
  }
  return false;
}

void append(std::string& out, const Json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // At most three digits and a comma per byte, plus the two brackets; for example, bytes {0,
    // 255} become "[0,255]".
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out += '[';
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out += ',';
      const auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
      out.append(digits, end);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      // The key goes through a Json string so it is quoted and escaped the way dump quotes keys.
      out += dump(Json(it.key()));
      out += ':';
      append(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append(out, item);
    }
    out += ']';
  } else {
    out += dump(value);
  }
}

}  // namespace

std::string json_text(const Json& value) {
  // Only a tree that holds binary takes the slower walk below.
  if (!holds_binary(value)) return dump(value);
  std::string out;
  append(out, value);
  return out;
}

}  // namespace tvx::host
