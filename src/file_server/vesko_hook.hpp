#pragma once
// The application's setup hook for the local file server.

#include "common/expected.hpp"
#include "file_server/file_server.hpp"
#include "framework/vesko.hpp"

namespace tvx::file_server {

// Binds the loopback listener, starts the accept thread and manages the
// FileServerState on `app` (a state already managed there is kept). Always
// answers success: a failure to bind ("file server bind: ..."), to read the
// listener's port or to start the accept thread ("failed to spawn thread: ...")
// is fatal and ends the process before any command is handled.
Expected<void, vesko::Error> start_file_server(vesko::AppHandle& app);

}  // namespace tvx::file_server
