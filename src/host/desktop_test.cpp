// The desktop window on a virtual X display started by the test itself: its
// title and size limits, the embedded page, one page call through to the
// command handler and one call refused by access control.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/run.hpp"
#include "host/context.hpp"
#include "host/desktop.hpp"

namespace tvx::host {
namespace {

// An Xvfb server of our own, on the first free display number.
class VirtualDisplay {
 public:
  bool start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(fds[1], F_SETFD, 0);  // the server writes its display number here
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    return true;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Observed {
  std::string title;
  std::pair<int, int> initial_size;
  std::pair<int, int> size_after_shrink;
  std::string page;
  std::string epsg;
  std::string refused;
  bool snapshot = false;
};

TEST(DesktopWindow, OpensThePageAndAnswersItsCalls) {
  VirtualDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_TRUE(desktop_available());

  const std::string shot = std::string(TVX_BINARY_DIR) + "/desktop_window.png";
  const std::string probe =
      (std::filesystem::temp_directory_path() / "tvx_desktop_acl_probe.txt").string();
  std::filesystem::remove(probe);
  std::filesystem::remove(shot);

  Observed seen;
  DesktopOptions options;
  options.on_page_loaded = [&](DesktopControl& c) {
    c.after(120000, [&c] { c.quit(2); });  // never hang the suite
    seen.title = c.title();
    seen.initial_size = c.inner_size();
    c.run_script(
        "for (let i = 0; i < 200 && !document.getElementById('root').childElementCount; i++)"
        "  await new Promise((r) => setTimeout(r, 50));"
        "return [document.title, document.documentElement.className,"
        " typeof window.__VESKO_INTERNALS__,"
        " document.body.innerText.includes('Drag & drop LAZ/LAS files')];",
        [&](bool, std::string page) {
          seen.page = page;
          c.run_script(
              "return await window.__VESKO_INTERNALS__.invoke('validate_epsg', {code: 2230});",
              [&](bool, std::string epsg) {
                seen.epsg = epsg;
                c.run_script(
                    "try { await window.__VESKO_INTERNALS__.invoke('plugin:fs|write_file',"
                    " {path: '" +
                        probe +
                        "', data: [1]}); return 'written'; }"
                        " catch (e) { return e; }",
                    [&](bool, std::string refused) {
                      seen.refused = refused;
                      c.request_size(300, 200);
                      c.after(700, [&] {
                        seen.size_after_shrink = c.inner_size();
                        c.snapshot_png(shot, [&](bool ok) {
                          seen.snapshot = ok;
                          c.quit(0);
                        });
                      });
                    });
              });
        });
  };
  DesktopFrontEnd front_end(options);
  int code = app::run(front_end, [] { return build_app_context(embedded_asset_table()); });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.title, "Tervanolix");
  EXPECT_EQ(seen.initial_size, std::make_pair(800, 600));
  EXPECT_GE(seen.size_after_shrink.first, 600);
  EXPECT_GE(seen.size_after_shrink.second, 500);
  EXPECT_EQ(seen.page, R"(["Tervanolix Desktop","dark","object",true])");
  EXPECT_EQ(nlohmann::json::parse(seen.epsg, nullptr, false),
            nlohmann::json::parse(
                R"x({"valid":true,"code":2230,"name":"NAD83 / California zone 6 (ftUS)"})x"));
  EXPECT_EQ(seen.refused, R"("Command plugin:fs|write_file not allowed by ACL")");
  EXPECT_FALSE(std::filesystem::exists(probe));
  EXPECT_TRUE(seen.snapshot);
}

}  // namespace
}  // namespace tvx::host
