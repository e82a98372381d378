// The desktop window on a virtual X display started by the test itself: its
// title and size limits, the embedded page, one page call through to the
// command handler and one call refused by access control.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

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

// Runs asynchronous steps on the main loop one after another.
class Steps {
 public:
  using Step = std::function<void(std::function<void()> next)>;
  Steps& then(Step step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  void start() { next(); }

 private:
  void next() {
    if (index_ >= steps_.size()) return;
    Step& step = steps_[index_++];
    step([this] { next(); });
  }
  std::vector<Step> steps_;
  std::size_t index_ = 0;
};

// The visible top-level window of this type, if any.
GtkWidget* shown_window(GType type) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = all; it != nullptr; it = it->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  }
  g_list_free(all);
  return found;
}

bool filter_takes(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

struct Observed {
  std::string title;
  std::pair<int, int> initial_size;
  std::pair<int, int> size_after_shrink;
  std::string page;
  std::string epsg;
  std::string refused;
  std::string filter_name;
  std::vector<bool> filter_takes;  // a.las, B.LAZ, c.txt, d.laz.bak
  std::string added;
  std::string drop_point;
  std::string dropped;
  std::string confirm_is_promise;
  std::string confirm_text;
  std::string confirmed;
  std::string alert_returned;
  bool alert_shown = false;
  bool snapshot = false;
  bool has_icon = false;
};

TEST(DesktopWindow, OpensThePageAndAnswersItsCalls) {
  VirtualDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb did not start";
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the file chooser keeps its settings here
  ASSERT_TRUE(desktop_available());

  const std::string shot = std::string(TVX_BINARY_DIR) + "/desktop_window.png";
  const std::string probe =
      (std::filesystem::temp_directory_path() / "tvx_desktop_acl_probe.txt").string();
  const std::string picked = std::string(TVX_FIXTURES_DIR) + "/crs/test_utm16.las";
  const std::string dropped = std::string(TVX_FIXTURES_DIR) + "/crs/100-points.las";
  std::filesystem::remove(probe);
  std::filesystem::remove(shot);

  Observed seen;
  Steps steps;
  DesktopControl* control = nullptr;
  auto script = [&](std::string body, std::string* out) {
    return [&control, body, out](std::function<void()> next) {
      control->run_script(body, [out, next](bool, std::string result) {
        if (out) *out = result;
        next();
      });
    };
  };
  auto wait = [&](int ms) {
    return [&control, ms](std::function<void()> next) { control->after(ms, next); };
  };
  auto act = [](std::function<void()> action) {
    return [action](std::function<void()> next) {
      action();
      next();
    };
  };

  steps
      .then(act([&] {
        seen.title = control->title();
        seen.initial_size = control->inner_size();
        GtkWidget* window = shown_window(GTK_TYPE_WINDOW);
        seen.has_icon = window && gtk_window_get_icon(GTK_WINDOW(window)) != nullptr;
      }))
      .then(script(
          "for (let i = 0; i < 200 && !document.getElementById('root').childElementCount; i++)"
          "  await new Promise((r) => setTimeout(r, 50));"
          "return [document.title, document.documentElement.className,"
          " typeof window.__VESKO_INTERNALS__,"
          " document.body.innerText.includes('Drag & drop LAZ/LAS files')];",
          &seen.page))
      .then(script("return await window.__VESKO_INTERNALS__.invoke('validate_epsg', {code: 2230});",
                   &seen.epsg))
      .then(script("try { await window.__VESKO_INTERNALS__.invoke('plugin:fs|write_file',"
                   " {path: '" +
                       probe +
                       "', data: [1]}); return 'written'; }"
                       " catch (e) { return e; }",
                   &seen.refused))
      // The page's own file picking: the native chooser with its filter.
      .then(script("[...document.querySelectorAll('button')]"
                   ".find((b) => b.innerText.includes('Drag & drop')).click(); return true;",
                   nullptr))
      .then(wait(700))
      .then(act([&] {
        GtkWidget* dialog = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
        if (!dialog) return;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        if (filters && !filters->next) {
          auto* filter = GTK_FILE_FILTER(filters->data);
          seen.filter_name = gtk_file_filter_get_name(filter);
          for (const char* name : {"a.las", "B.LAZ", "c.txt", "d.laz.bak"}) {
            seen.filter_takes.push_back(filter_takes(filter, name));
          }
        }
        g_slist_free(filters);
        gtk_file_chooser_select_filename(chooser, picked.c_str());
      }))
      .then(wait(1000))
      .then(act([&] {
        if (GtkWidget* dialog = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG)) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        }
      }))
      .then(script("for (let i = 0; i < 200 && !document.body.innerText.includes('Convert 1 file');"
                   " i++) await new Promise((r) => setTimeout(r, 50));"
                   "return document.body.innerText.includes('test_utm16.las') &&"
                   " document.body.innerText.includes('Convert 1 file');",
                   &seen.added))
      // A file dropped on the window: the framework's drop event, and the page
      // adds the file from its own drop.
      .then(script(
          "const api = window.__VESKO_INTERNALS__; window.__drops = [];"
          "const handler = api.transformCallback((e) => window.__drops.push(e.payload));"
          "await api.invoke('plugin:event|listen', {event: 'vesko://drag-drop',"
          " target: {kind: 'Any'}, handler});"
          "const zone = [...document.querySelectorAll('button')]"
          "  .find((b) => b.innerText.includes('Drop more files')).getBoundingClientRect();"
          "return [Math.round(zone.x + zone.width / 2), Math.round(zone.y + zone.height / 2)];",
          &seen.drop_point))
      .then(act([&] {
        auto point = nlohmann::json::parse(seen.drop_point, nullptr, false);
        if (point.is_array() && point.size() == 2) {
          control->drop_files(point[0].get<int>(), point[1].get<int>(), {dropped, "/tmp/x.txt"});
        }
      }))
      .then(
          script("for (let i = 0; i < 200 && !document.body.innerText.includes('Convert 2 files');"
                 " i++) await new Promise((r) => setTimeout(r, 50));"
                 "return [document.body.innerText.includes('100-points.las'),"
                 " document.body.innerText.includes('x.txt'), window.__drops];",
                 &seen.dropped))
      // confirm answers through a native dialog and gives a promise.
      .then(script("window.__answer = confirm('Proceed?');"
                   "return window.__answer instanceof Promise;",
                   &seen.confirm_is_promise))
      .then(wait(300))
      .then(act([&] {
        if (GtkWidget* dialog = shown_window(GTK_TYPE_MESSAGE_DIALOG)) {
          gchar* text = nullptr;
          g_object_get(dialog, "text", &text, nullptr);
          seen.confirm_text = text ? text : "";
          g_free(text);
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
      }))
      .then(script("return await window.__answer;", &seen.confirmed))
      // alert returns before its dialog is closed.
      .then(script("return alert('Hello') === undefined;", &seen.alert_returned))
      .then(wait(300))
      .then(act([&] {
        if (GtkWidget* dialog = shown_window(GTK_TYPE_MESSAGE_DIALOG)) {
          seen.alert_shown = true;
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
        control->request_size(300, 200);
      }))
      .then(wait(700))
      .then(act([&] { seen.size_after_shrink = control->inner_size(); }))
      .then([&](std::function<void()>) {
        control->snapshot_png(shot, [&](bool ok) {
          seen.snapshot = ok;
          control->quit(0);
        });
      });

  DesktopOptions options;
  options.on_page_loaded = [&](DesktopControl& c) {
    control = &c;
    c.after(120000, [&c] { c.quit(2); });  // never hang the suite
    steps.start();
  };
  DesktopFrontEnd front_end(options);
  int code = app::run(front_end, [] { return build_app_context(embedded_asset_table()); });

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.title, "Tervanolix");
  EXPECT_TRUE(seen.has_icon);
  EXPECT_EQ(seen.initial_size, std::make_pair(800, 600));
  EXPECT_GE(seen.size_after_shrink.first, 600);
  EXPECT_GE(seen.size_after_shrink.second, 500);
  EXPECT_EQ(seen.page, R"(["Tervanolix Desktop","dark","object",true])");
  EXPECT_EQ(nlohmann::json::parse(seen.epsg, nullptr, false),
            nlohmann::json::parse(
                R"x({"valid":true,"code":2230,"name":"NAD83 / California zone 6 (ftUS)"})x"));
  EXPECT_EQ(seen.refused, R"("Command plugin:fs|write_file not allowed by ACL")");
  EXPECT_FALSE(std::filesystem::exists(probe));
  EXPECT_EQ(seen.filter_name, "Point Cloud");
  EXPECT_EQ(seen.filter_takes, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(seen.added, "true");
  auto drop = nlohmann::json::parse(seen.dropped, nullptr, false);
  ASSERT_TRUE(drop.is_array() && drop.size() == 3) << seen.dropped;
  EXPECT_EQ(drop[0], true);   // the LAS file is listed
  EXPECT_EQ(drop[1], false);  // the text file is not
  ASSERT_EQ(drop[2].size(), 1u) << seen.dropped;
  EXPECT_EQ(drop[2][0]["paths"], nlohmann::json({dropped, "/tmp/x.txt"}));
  EXPECT_EQ(seen.confirm_is_promise, "true");
  EXPECT_EQ(seen.confirm_text, "Proceed?");
  EXPECT_EQ(seen.confirmed, "true");
  EXPECT_EQ(seen.alert_returned, "true");
  EXPECT_TRUE(seen.alert_shown);
  EXPECT_TRUE(seen.snapshot);
}

}  // namespace
}  // namespace tvx::host
