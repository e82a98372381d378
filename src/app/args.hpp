#pragma once
// Reading command arguments from the page's JSON object, with the texts the
// page sees when an argument is missing or of the wrong kind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

using Json = vesko::Json;

// How a found JSON value is named inside a mismatch text: "null",
// "boolean `true`", "integer `5`", "floating point `5.0`", "string \"abc\"",
// "sequence", "map", "byte array"; "number out of range" for a number past a
// double's range (1e400), read as an infinity.
std::string describe_json_value(const Json& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Json& found, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{field}`"
std::string missing_field(std::string_view field);

// Value readers: the value or the reason it was refused. A number past a
// double's range is an invalid value to each number reader.
Expected<std::string, std::string> read_string(const Json& value);
Expected<std::uint16_t, std::string> read_u16(const Json& value);
Expected<std::uint8_t, std::string> read_u8(const Json& value);
Expected<double, std::string> read_f64(const Json& value);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The value of argument `key` of a call, or the call's error text: a missing
// key gives "command {} missing required key {}" and a bytes payload "command
// {} expected a value for key {} but the IPC call used a bytes payload", both
// inside invalid_args.
Expected<const Json*, std::string> required_arg(const vesko::Invoke& call, std::string_view key);
// The value of an optional argument: nullptr when the key is missing or null.
Expected<const Json*, std::string> optional_arg(const vesko::Invoke& call, std::string_view key);

// A required argument read with reader; its refusal is wrapped in invalid_args.
template <class Reader>
auto read_arg(const vesko::Invoke& call, std::string_view key, Reader reader)
    -> Expected<typename std::invoke_result_t<Reader, const Json&>::value_type, std::string> {
  auto value = required_arg(call, key);
  if (!value) return unexpected(std::move(value.error()));
  auto read = reader(**value);
  if (!read) return unexpected(invalid_args(key, call.cmd, read.error()));
  return std::move(*read);
}

// An optional argument read with reader: nullopt when missing or null.
template <class Reader>
auto read_optional_arg(const vesko::Invoke& call, std::string_view key, Reader reader)
    -> Expected<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>,
                std::string> {
  using T = typename std::invoke_result_t<Reader, const Json&>::value_type;
  auto value = optional_arg(call, key);
  if (!value) return unexpected(std::move(value.error()));
  if (*value == nullptr) return std::optional<T>();
  auto read = reader(**value);
  if (!read) return unexpected(invalid_args(key, call.cmd, read.error()));
  return std::optional<T>(std::move(*read));
}

}  // namespace tvx::app
