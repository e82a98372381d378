// The window stopped while its page converts a file, closed by the user or
// sent SIGTERM: the process ends at once, the conversion's temporary file is
// gone and an older file at the output path keeps every byte. The window runs
// in a process of its own (this program started anew, running only the
// child's test), started the way the program starts it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "app/run.hpp"
#include "common/test_files.hpp"
#include "common/test_process.hpp"
#include "host/context.hpp"
#include "host/desktop.hpp"
#include "host/desktop_test_support.hpp"
#include "support/grid_las.hpp"

namespace tvx::host {
namespace {

namespace fs = std::filesystem;

bool partial_in(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".tvx-partial-") != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child: the window converting TVX_STOP_INPUT into TVX_STOP_OUTPUT; with
// TVX_STOP_CLOSE set, the window is closed as soon as the conversion's
// temporary file exists. Skipped unless DesktopStop started it.
TEST(DesktopStopChild, ConvertsUntilStopped) {
  const char* input = std::getenv("TVX_STOP_INPUT");
  const char* output = std::getenv("TVX_STOP_OUTPUT");
  if (input == nullptr || output == nullptr) GTEST_SKIP() << "started by DesktopStop only";
  const bool close = std::getenv("TVX_STOP_CLOSE") != nullptr;
  const fs::path dir = fs::path(output).parent_path();
  const nlohmann::json args = {{"inputPath", input}, {"outputPath", output}, {"crs", nullptr}};

  DesktopOptions options;
  options.on_page_loaded = [args, close, dir](DesktopControl& control) {
    control.run_script("window.__VESKO_INTERNALS__.invoke('convert_file', " + args.dump() +
                           ").catch(() => {}); return true;",
                       [](bool, std::string) {});
    if (!close) return;
    poll_until(
        control, [dir] { return partial_in(dir); },
        [] {
          GList* all = gtk_window_list_toplevels();
          for (GList* it = all; it != nullptr; it = it->next)
            gtk_window_close(GTK_WINDOW(it->data));
          g_list_free(all);
        },
        120'000);
  };
  DesktopFrontEnd front_end(std::move(options));
  app::run_to_the_end(front_end, [] { return build_app_context(embedded_asset_table()); });
}

// The window closed, or a signal that would end the process: either leaves
// no temporary file, and an older output as it was.
TEST(DesktopStop, ClosingTheWindowOrASignalLeavesNothingBehind) {
  VirtualDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb did not start";
  tvx::testing::TempDir dir;
  const fs::path input = dir / "grid.las";
  tvx::testing::write_grid_las(input, 600'000);
  const fs::path out = dir / "older.copc.laz";
  fs::copy_file(tvx::testing::fixture("copc/simple.copc.laz"), out);
  const auto before = bytes_of(out);

  // 0: the window is closed. (SIGUSR1 is the web engine's in the window.)
  for (const int sig : {0, SIGTERM, SIGALRM}) {
    const bool close = sig == 0;
    // Made before the fork: the window test may have left threads behind, so
    // the child only execs.
    std::vector<std::string> env = {"DISPLAY=" + display.name(), "GSETTINGS_BACKEND=memory",
                                    "TVX_STOP_INPUT=" + input.string(),
                                    "TVX_STOP_OUTPUT=" + out.string()};
    if (close) env.push_back("TVX_STOP_CLOSE=1");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const auto name = entry.substr(0, entry.find('='));
      if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "GSETTINGS_BACKEND" &&
          name.rfind("TVX_STOP_", 0) != 0)
        env.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "tvx_host_desktop_tests";
    std::string filter = "--gtest_filter=DesktopStopChild.ConvertsUntilStopped";
    char* argv[] = {self.data(), filter.data(), nullptr};

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) ::signal(s, SIG_DFL);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    if (!close) {
      for (int waited_ms = 0; waited_ms < 120'000 && !partial_in(dir.path()); waited_ms += 20)
        ::usleep(20'000);
      EXPECT_TRUE(partial_in(dir.path())) << "the conversion did not start";
      ::kill(pid, sig);
    }
    const int status = tvx::testing::wait_for_end(pid);
    if (close) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
    }
    EXPECT_TRUE(bytes_of(out) == before) << "the older output changed; signal " << sig;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"grid.las", "older.copc.laz"}))
        << "signal " << sig;
  }
}

}  // namespace
}  // namespace tvx::host
