#pragma once
// Argument keys a command does not read. They are ignored, as the page's
// calls expect; the command line names them so that a misspelt key
// ("targetEPSG", "outPath") does not pass unnoticed.

#include <string>
#include <string_view>
#include <vector>

#include "framework/vesko.hpp"

namespace tvx::app {

// The unknown keys of `args` for `command`, nested ones as "crs.targetEPSG";
// none for a command name the dispatcher does not know.
std::vector<std::string> unknown_argument_keys(std::string_view command, const vesko::Json& args);

}  // namespace tvx::app
