#pragma once
// The desktop window is built as a module beside the program and loaded only
// when the window opens, so that the command line never loads GTK or WebKit.

#include "framework/vesko.hpp"

namespace tvx::host {

// What the module offers the program.
struct DesktopModule {
  // Whether a display can be opened (initialises GTK on success).
  bool (*available)();
  // Runs the window's event loop for `app` and answers its exit code.
  int (*run)(vesko::App& app);
};

// The module's file name, looked for in the program's own directory, and the
// name of its one entry point, a `const DesktopModule* ()` function.
inline constexpr const char* kDesktopModuleFile = "tervanolix-desktop.so";
inline constexpr const char* kDesktopModuleEntry = "tvx_desktop_module";

}  // namespace tvx::host
