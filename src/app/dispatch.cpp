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
  auto task = [command, call = std::move(invoke)] { answer(call, command->run(call)); };
  // A job's task waits for the whole job, queued behind others or running,
  // beside the workers: they stay free for the quick commands.
  if (command->runs == Runs::Job) {
    app.spawn_blocking(std::move(task));
  } else {
    app.spawn(std::move(task));
  }
  return true;
}

}  // namespace tvx::app
