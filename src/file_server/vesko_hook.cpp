/*
 * Starts the file server during application setup, ends the process through vesko::fatal on
 * failure, and stores the resulting state on the app.
 */
#include "file_server/vesko_hook.hpp"

#include <utility>

#include "framework/thread.hpp"

namespace tvx::file_server {

Expected<void, vesko::Error> start_file_server(vesko::AppHandle& app) {
  auto state = start_server();
  if (!state) vesko::fatal(state.error());
  app.manage<FileServerState>(std::move(*state));
  return {};
}

}  // namespace tvx::file_server
