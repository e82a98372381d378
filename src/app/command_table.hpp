#pragma once
// The application's seven commands in one table: each command's name, how it
// runs, the argument keys it reads (with the keys of the records under them)
// and the reading and body that answer a call. The dispatcher runs calls from
// it and the unknown-key warnings name keys from it, so a key cannot be read
// by one without being known to the other.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/record_keys.hpp"
#include "common/expected.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

enum class Runs {
  Task,       // a task on the asynchronous task run time
  Job,        // a task that waits for a long job, on a thread of the run time of its own
  InHandler,  // at once, inside the handler
};

struct Command {
  std::string_view name;
  Runs runs;
  // The keys of the call's JSON object that the command reads.
  RecordKeys args;
  // Reads the arguments in table order (the first that fails decides the
  // error) and runs the body; answers its value or its error text.
  std::function<Expected<vesko::Json, std::string>(const vesko::Invoke&)> run;
};

std::span<const Command> commands();

// The command of that exact name (case-sensitive, whole name), or nullptr.
const Command* find_command(std::string_view name);

}  // namespace tvx::app
