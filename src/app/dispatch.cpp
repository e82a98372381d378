#include "app/dispatch.hpp"

#include "app/command_table.hpp"

namespace tvx::app {

namespace {

void answer(const vesko::Invoke& call, Expected<vesko::Json, std::string> result) {
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(std::move(result.error()));
  }
}

}  // namespace

bool dispatch_command(vesko::Invoke invoke) {
  const Command* command = find_command(invoke.cmd);
  if (command == nullptr) return false;
  if (command->runs == Runs::InHandler) {
    answer(invoke, command->run(invoke));
    return true;
  }
  vesko::AppHandle app = invoke.app;
  // The table lives for the whole process: the task may keep the entry.
  app.spawn([command, call = std::move(invoke)] { answer(call, command->run(call)); });
  return true;
}

}  // namespace tvx::app
