#include "host/entry.hpp"

#include <cstdlib>
#include <string_view>

#include "app/cli.hpp"
#include "app/run.hpp"
#include "host/browser.hpp"
#include "host/context.hpp"
#ifdef TVX_HAVE_DESKTOP
#include "host/desktop.hpp"
#endif

namespace tvx::host {

namespace {

vesko::Context generated_context() { return build_app_context(embedded_asset_table()); }

int run_browser() {
  BrowserFrontEnd front_end;
  return app::run(front_end, generated_context);
}

}  // namespace

int host_main(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--browser") return run_browser();
  if (argc == 1) {
#ifdef TVX_HAVE_DESKTOP
    if (desktop_available()) {
      DesktopFrontEnd front_end;
      return app::run(front_end, generated_context);
    }
#endif
    return run_browser();
  }
  return app::cli_main(argc, argv);
}

}  // namespace tvx::host
