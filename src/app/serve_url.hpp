#pragma once
// get_file_serve_url, answered inside the handler.

#include <string>

#include "common/expected.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

// Looks up the managed file-server state, reads `path` and answers the
// file's loopback URL as a JSON string, or the call's error text.
Expected<vesko::Json, std::string> get_file_serve_url_command(const vesko::Invoke& call);

// The application's setup hook: starts the local file server.
Expected<void, vesko::Error> start_file_server(vesko::AppHandle& app);

}  // namespace tvx::app
