#include "app/serve_url.hpp"

#include "app/args.hpp"

#ifdef TVX_HAVE_FILE_SERVER
#include "file_server/file_server.hpp"
#endif
#ifdef TVX_HAVE_FILE_SERVER_HOOK
#include "file_server/vesko_hook.hpp"
#endif

namespace tvx::app {

namespace {

std::string state_not_managed(const std::string& command) {
  return "state not managed for field `state` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

}  // namespace

Expected<vesko::Json, std::string> get_file_serve_url_command(const vesko::Invoke& call) {
#ifdef TVX_HAVE_FILE_SERVER
  auto* state = call.app.try_state<file_server::FileServerState>();
  if (state == nullptr) return unexpected(state_not_managed(call.cmd));
  auto path = read_arg(call, "path", read_string);
  if (!path) return unexpected(std::move(path.error()));
  auto url = file_server::get_file_serve_url(*state, *path);
  if (!url) return unexpected(std::move(url.error()));
  return vesko::Json(std::move(*url));
#else
  return unexpected(state_not_managed(call.cmd));
#endif
}

Expected<void, vesko::Error> start_file_server(vesko::AppHandle& app) {
#ifdef TVX_HAVE_FILE_SERVER_HOOK
  return file_server::start_file_server(app);
#else
  (void)app;
  return {};
#endif
}

}  // namespace tvx::app
