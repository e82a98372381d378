#pragma once
// The one way JSON text from outside the process becomes a value: page calls,
// dialog answers, the command line's arguments. The JSON library copies,
// compares and writes values by recursion, one stack frame per level, so the
// nesting of what a sender may hand us is bounded where the text is read.

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/vesko.hpp"

namespace tvx::vesko {

// Arrays and objects nested deeper than this are refused. Real requests are a
// few levels deep (a model's points sit at the fifth); at this depth a copy or
// a dump takes well under 100 KiB of stack, a fraction of the smallest thread
// that handles calls (2 MiB).
inline constexpr int kMaxJsonDepth = 512;

struct JsonInputError {
  enum class Kind {
    NotJson,  // the text is not one JSON value
    TooDeep,  // nested deeper than kMaxJsonDepth
  };
  Kind kind;
  // NotJson: the parser's description; TooDeep: "JSON nested deeper than 512
  // levels".
  std::string message;
};

// The value of `text`, or why it was refused. A text nested too deeply is
// refused as soon as its reader reaches the level past the limit. A number
// past a double's range (1e400) is JSON all the same: it is read as an
// infinity of its sign, a value that no text can give otherwise and that the
// readers of arguments refuse as out of range.
Expected<Json, JsonInputError> parse_json_input(std::string_view text);

}  // namespace tvx::vesko
