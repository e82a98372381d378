#include "host/entry.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/cli.hpp"
#include "app/run.hpp"
#include "app/signals.hpp"
#include "common/expected.hpp"
#include "host/browser.hpp"
#include "host/context.hpp"
#include "host/desktop_module.hpp"

namespace tvx::host {

namespace {

#ifdef TVX_HAVE_DESKTOP
constexpr bool kDesktopBuilt = true;
#else
constexpr bool kDesktopBuilt = false;
#endif

vesko::Context generated_context() { return build_app_context(embedded_asset_table()); }

[[noreturn]] void run_browser() {
  BrowserFrontEnd front_end;
  app::run_to_the_end(front_end, generated_context);
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The window module beside the program's own file. It stays loaded for the
// life of the process.
Expected<const DesktopModule*, std::string> load_desktop_module() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("cannot locate the program: " + ec.message());
  const std::string path = (self.parent_path() / kDesktopModuleFile).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return unexpected(std::string(::dlerror()));
  using Entry = const DesktopModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kDesktopModuleEntry));
  if (entry == nullptr) return unexpected(path + ": no entry point " + kDesktopModuleEntry);
  return entry();
}

class ModuleFrontEnd final : public vesko::FrontEnd {
 public:
  explicit ModuleFrontEnd(const DesktopModule& module) : module_(module) {}
  int run(vesko::App& app) override { return module_.run(app); }

 private:
  const DesktopModule& module_;
};

// The window when a display can be opened, the page in a browser otherwise.
[[noreturn]] void run_window_or_browser() {
  if (!display_named()) run_browser();
  auto module = load_desktop_module();
  if (!module) {
    std::fprintf(stderr, "tervanolix: the desktop window is not available (%s); serving the page\n",
                 module.error().c_str());
    run_browser();
  }
  if (!(*module)->available()) run_browser();
  ModuleFrontEnd front_end(**module);
  app::run_to_the_end(front_end, generated_context);
}

}  // namespace

int host_main(int argc, char** argv) {
  // Whatever the mode, a closed pipe or a full file is a failed write for the
  // writer to handle, never the end of the process.
  app::treat_failed_writes_as_errors();
  std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--browser") run_browser();
  if (argc == 1) {
    if (kDesktopBuilt) run_window_or_browser();
    run_browser();
  }
  return app::cli_main(argc, argv);
}

}  // namespace tvx::host
