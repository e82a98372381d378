/*
 * Connects the file server to the application. One function fetches the server's managed state for
 * a call, one answers a URL as JSON, and one acts as the setup hook that starts the server, which
 * make_builder registers before any command runs.
 */
#include "app/serve_url.hpp"

#include "file_server/file_server.hpp"
#include "file_server/vesko_hook.hpp"

namespace tvx::app {

namespace {

std::string state_not_managed(const std::string& command) {
  return "state not managed for field `state` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

}  // namespace

Expected<std::reference_wrapper<const file_server::FileServerState>, std::string>
managed_file_server_state(const vesko::Invoke& call) {
  auto* state = call.app.try_state<file_server::FileServerState>();
  // The error text names the calling command.
  if (state == nullptr) return unexpected(state_not_managed(call.cmd));
  return std::cref(*state);
}

Expected<vesko::Json, std::string> get_file_serve_url_command(
    const file_server::FileServerState& state, const std::string& path) {
  auto url = file_server::get_file_serve_url(state, path);
  if (!url) return unexpected(std::move(url.error()));
  // The URL is returned as a JSON string value.
  return vesko::Json(std::move(*url));
}

Expected<void, vesko::Error> start_file_server(vesko::AppHandle& app) {
  return file_server::start_file_server(app);
}

}  // namespace tvx::app
