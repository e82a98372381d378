/*
 * Turns a command call's JSON arguments into typed values, or into the error texts the page sees.
 * describe_json_value names a found value, and invalid_type and invalid_value build mismatch texts
 * around that name. The read_* readers return either the value or one of those texts. find_arg
 * looks a key up in the call's arguments and refuses a bytes payload. required_arg and
 * optional_arg differ only in how an absent key and a null value are treated.
 */
#include "app/args.hpp"

#include <cmath>
#include <limits>

#include "common/number_format.hpp"

namespace tvx::app {

namespace {

std::string float_text(double v) {
  // Written so that it reads as a fraction even when whole ("5.0", not "5").
  std::string text = format_debug(v);
  // Only finite values get the suffix, so infinities and NaN keep the text format_debug gives. A
  // text that already has a point or an exponent is left as it is.
  if (std::isfinite(v) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed integers are both named "integer". Each is read at its own type, so an
    // unsigned value up to 2^64−1 prints exactly.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      // Only a number past a double's range is read as an infinity.
      if (!std::isfinite(value.get<double>())) return "number out of range";
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      // The string is dumped as JSON text, so it appears quoted and escaped: a value abc reads
      // string "abc".
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    // A discarded value falls out of the switch to "unknown value".
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

Expected<std::string, std::string> read_string(const Json& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

namespace {

// T's maximum must fit in uint64. For u8, an unsigned 300 gives "invalid value: integer `300`,
// expected u8". A finite float such as 5.0 is not converted and ends as an invalid type.
template <class T>
Expected<T, std::string> read_unsigned(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return unexpected(invalid_value(value, expected));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    // The cast runs only once v < 0 is excluded, so the comparison with T's maximum never sees a
    // wrapped negative.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
      return unexpected(invalid_value(value, expected));
    }
    return static_cast<T>(v);
  }
  // An out-of-range number is refused as a value, "invalid value: number out of range, expected
  // u16". A finite float such as 5.5 falls through to the type error instead.
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return unexpected(invalid_value(value, expected));
  }
  return unexpected(invalid_type(value, expected));
}

}  // namespace

Expected<std::uint16_t, std::string> read_u16(const Json& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}

Expected<std::uint8_t, std::string> read_u8(const Json& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}

Expected<double, std::string> read_f64(const Json& value) {
  // Every integer is accepted and converted. Magnitudes above 2^53 may round to the nearest
  // double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return unexpected(invalid_value(value, "f64"));
    return value.get<double>();
  }
  return unexpected(invalid_type(value, "f64"));
}

// For example, key code, command validate_epsg and a reader's text give "invalid args `code` for
// command `validate_epsg`: invalid type: ...".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

namespace {

// The value under key, nullptr when absent; arguments that are not a JSON
// object carry no keys.
Expected<const Json*, std::string> find_arg(const vesko::Invoke& call, std::string_view key) {
  // A bytes payload is refused for every key, before the object check.
  if (call.args.is_binary()) {
    return unexpected(invalid_args(key, call.cmd,
                                   "command " + call.cmd + " expected a value for key " +
                                       std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  // Arguments that are an array, a number or null read as lacking every key. required_arg then
  // reports a missing key, and optional_arg gives nullptr.
  if (!call.args.is_object()) return static_cast<const Json*>(nullptr);
  auto it = call.args.find(std::string(key));
  if (it == call.args.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace

Expected<const Json*, std::string> required_arg(const vesko::Invoke& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return found;
  if (*found == nullptr) {
    return unexpected(invalid_args(
        key, call.cmd, "command " + call.cmd + " missing required key " + std::string(key)));
  }
  return found;
}

Expected<const Json*, std::string> optional_arg(const vesko::Invoke& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return found;
  // A null value counts as absent only here. A null under a required key reaches the reader, which
  // refuses it, for example "invalid type: null, expected a string".
  if (*found != nullptr && (*found)->is_null()) return static_cast<const Json*>(nullptr);
  return found;
}

}  // namespace tvx::app
