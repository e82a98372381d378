// The entry point of the desktop window module. Its other symbols (framework,
// front-end helpers) resolve against the program that loads it.
#include "host/desktop_module.hpp"

#include "host/desktop.hpp"

namespace {

int run_window(tvx::vesko::App& app) {
  tvx::host::DesktopFrontEnd front_end;
  return front_end.run(app);
}

constexpr tvx::host::DesktopModule kModule{&tvx::host::desktop_available, &run_window};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tvx::host::DesktopModule*
tvx_desktop_module() {
  return &kModule;
}
