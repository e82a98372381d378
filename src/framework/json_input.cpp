#include "framework/json_input.hpp"

namespace tvx::vesko {

namespace {

// Thrown by the parser's callback to end the parse at the first level past
// the limit, rather than read the rest of a possibly huge text for nothing.
struct NestedTooDeep {};

}  // namespace

Expected<Json, JsonInputError> parse_json_input(std::string_view text) {
  // The callback's depth is that of the enclosing container: 0 for the
  // outermost array or object.
  auto bounded = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        depth >= kMaxJsonDepth) {
      throw NestedTooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bounded);
  } catch (const NestedTooDeep&) {
    return unexpected(
        JsonInputError{JsonInputError::Kind::TooDeep,
                       "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
  } catch (const Json::exception& e) {
    // A syntax error, and also a number past the range of a double (1E400),
    // which the parser reports as out of range rather than as a parse error.
    return unexpected(JsonInputError{JsonInputError::Kind::NotJson, e.what()});
  }
}

}  // namespace tvx::vesko
