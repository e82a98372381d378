#pragma once
// The desktop front end: window "main" on GTK 3 with a WebKitGTK 4.1 web view.
// The page comes from the embedded assets through the "vesko" URI scheme; the
// framework's bridge and the page scripts are injected before the page's own
// scripts; page calls travel as script messages answered with a reply; events
// are handed to the page's listeners. Files dropped on the window are taken by
// the window, reported as the framework's drag events and handed to the page
// as an HTML drop carrying their file: URIs.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/vesko.hpp"

namespace tvx::host {

// The scheme and address of the embedded page in the window.
inline constexpr const char* kPageScheme = "vesko";
inline constexpr const char* kPageOrigin = "vesko://localhost";

// What a caller (the start-up test) can do with the open window; every
// operation runs on the main thread.
class DesktopControl {
 public:
  virtual ~DesktopControl() = default;
  // Runs `body` as the body of an async function in the page; `done` gets
  // whether it completed and its result (or the exception) as JSON text.
  virtual void run_script(const std::string& body,
                          std::function<void(bool ok, std::string json)> done) = 0;
  virtual std::pair<int, int> inner_size() = 0;
  virtual void request_size(int width, int height) = 0;
  virtual std::string title() = 0;
  // The visible part of the page as a PNG at `path`; `done` gets an empty
  // text on success, else why it failed.
  virtual void snapshot_png(const std::string& path,
                            std::function<void(std::string error)> done) = 0;
  virtual void after(int milliseconds, std::function<void()> task) = 0;
  // Files dropped on the window at (x, y), as if dragged there from outside:
  // the framework's drag events and the page's drop.
  virtual void drop_files(int x, int y, const std::vector<std::string>& paths) = 0;
  virtual void quit(int exit_code) = 0;
};

struct DesktopOptions {
  // Called once, on the main thread, when the first page has finished loading.
  std::function<void(DesktopControl&)> on_page_loaded;
};

// Whether a display can be opened (initialises GTK on success).
bool desktop_available();

class DesktopFrontEnd final : public vesko::FrontEnd {
 public:
  explicit DesktopFrontEnd(DesktopOptions options = {}) : options_(std::move(options)) {}
  // Runs until the window is closed (0) or quit() is asked for; 1 when no display.
  int run(vesko::App& app) override;

 private:
  DesktopOptions options_;
};

}  // namespace tvx::host
