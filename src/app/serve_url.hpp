#pragma once
// get_file_serve_url, answered inside the handler.

#include <functional>
#include <string>

#include "common/expected.hpp"
#include "framework/vesko.hpp"

namespace tvx::file_server {
struct FileServerState;
}  // namespace tvx::file_server

namespace tvx::app {

// The managed file-server state of the call's application, or the call's error
// text when none is managed.
Expected<std::reference_wrapper<const file_server::FileServerState>, std::string>
managed_file_server_state(const vesko::Invoke& call);

// Answers the loopback URL of `path` as a JSON string, or the error text.
Expected<vesko::Json, std::string> get_file_serve_url_command(
    const file_server::FileServerState& state, const std::string& path);

// The application's setup hook: starts the local file server.
Expected<void, vesko::Error> start_file_server(vesko::AppHandle& app);

}  // namespace tvx::app
