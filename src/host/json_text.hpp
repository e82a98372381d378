#pragma once
// JSON text of an answer for the page. A binary value (the bytes of a file
// read for the page) is written as an array of numbers, straight from its
// bytes: no tree of one JSON number per byte is ever built.

#include <string>

#include "framework/vesko.hpp"

namespace tvx::host {

std::string json_text(const vesko::Json& value);

}  // namespace tvx::host
