// The desktop window on a virtual X display started by the test itself: its
// title and size limits, the embedded page, one page call through to the
// command handler, one call refused by access control and the header moving
// the window. Every step waits for the state it needs (a dialog shown, a page
// text present), with bounds generous enough for a sanitizer build on a
// loaded two-core machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include "host/desktop_test_support.hpp"

namespace tvx::host {
namespace {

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

// Page-side wait: the script goes on once `condition` holds, or gives up
// after a minute.
std::string page_wait(const std::string& condition) {
  return "for (const end = Date.now() + 60000; !(" + condition +
         ") && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));";
}

std::pair<int, int> window_origin(GtkWidget* window) {
  gint x = 0, y = 0;
  if (window && gtk_widget_get_window(window))
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  return {x, y};
}

GdkDevice* pointer() {
  return gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
}

// The visible message dialog showing `text`, if any.
GtkWidget* message_dialog(const std::string& text) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = all; it != nullptr && !found; it = it->next) {
    if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    gchar* shown = nullptr;
    g_object_get(it->data, "text", &shown, nullptr);
    if (shown && text == shown) found = GTK_WIDGET(it->data);
    g_free(shown);
  }
  g_list_free(all);
  return found;
}

struct Observed {
  std::string title;
  std::pair<int, int> initial_size;
  std::pair<int, int> size_after_shrink;
  std::string page;
  std::string epsg;
  std::string refused;
  std::string deep_calls;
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
  std::string drag_started;
  bool grabbed_before_press = true;
  std::pair<int, int> moved_by{0, 0};
  bool snapshot = false;
  std::vector<std::string> snapshot_errors;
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
  // Goes on once `ready` holds (checked every 50 ms) or after `timeout_ms`;
  // the expectations below then tell which state was not reached.
  auto until = [&](std::function<bool()> ready, int timeout_ms = 60000) {
    return [&control, ready, timeout_ms](std::function<void()> next) {
      poll_until(*control, ready, next, timeout_ms);
    };
  };
  auto act = [](std::function<void()> action) {
    return [action](std::function<void()> next) {
      action();
      next();
    };
  };

  std::function<void(int)> take_snapshot;
  GtkWidget* main_window = nullptr;
  std::pair<int, int> pointer_at{0, 0};
  std::pair<int, int> origin_before{0, 0};

  steps
      .then(act([&] {
        seen.title = control->title();
        seen.initial_size = control->inner_size();
        main_window = shown_window(GTK_TYPE_WINDOW);
        seen.has_icon = main_window && gtk_window_get_icon(GTK_WINDOW(main_window)) != nullptr;
      }))
      .then(script(page_wait("document.getElementById('root').childElementCount") +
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
      // Calls nested past the limit are refused, the window goes on. The call
      // and its arguments are two levels, so 510 arrays inside reach 512.
      .then(script("const post = (text) => window.webkit.messageHandlers.vesko.postMessage(text)"
                   "  .then(JSON.parse);"
                   "const call = (n) => '{\"cmd\":\"validate_epsg\",\"args\":{\"x\":'"
                   "  + '['.repeat(n) + ']'.repeat(n) + ',\"code\":4326}}';"
                   "return [await post(call(510)), await post(call(511)),"
                   " await post(call(100000))];",
                   &seen.deep_calls))
      // The page's own file picking: the native chooser with its filter.
      .then(script("[...document.querySelectorAll('button')]"
                   ".find((b) => b.innerText.includes('Drag & drop')).click(); return true;",
                   nullptr))
      .then(until([] { return shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr; }))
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
      // The chooser selects a file once it has read the file's folder.
      .then(until([&] {
        GtkWidget* dialog = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG);
        if (!dialog) return true;
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool selected = name && picked == name;
        g_free(name);
        return selected;
      }))
      .then(act([&] {
        if (GtkWidget* dialog = shown_window(GTK_TYPE_FILE_CHOOSER_DIALOG)) {
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        }
      }))
      .then(script(page_wait("document.body.innerText.includes('Convert 1 file')") +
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
      .then(script(page_wait("document.body.innerText.includes('Convert 2 files') &&"
                             " window.__drops.length > 0") +
                       "return [document.body.innerText.includes('100-points.las'),"
                       " [...document.querySelectorAll('div.rounded-lg.border.bg-card')]"
                       "   .some((card) => card.innerText.includes('x.txt')),"
                       " document.querySelector('[role=status]')?.innerText ?? null,"
                       " window.__drops];",
                   &seen.dropped))
      // confirm answers through a native dialog and gives a promise.
      .then(script("window.__answer = confirm('Proceed?');"
                   "return window.__answer instanceof Promise;",
                   &seen.confirm_is_promise))
      .then(until([] { return message_dialog("Proceed?") != nullptr; }))
      .then(act([&] {
        if (GtkWidget* dialog = message_dialog("Proceed?")) {
          seen.confirm_text = "Proceed?";
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
      }))
      .then(script("return await window.__answer;", &seen.confirmed))
      // alert returns before its dialog is closed.
      .then(script("return alert('Hello') === undefined;", &seen.alert_returned))
      .then(until([] { return message_dialog("Hello") != nullptr; }))
      .then(act([&] {
        if (GtkWidget* dialog = message_dialog("Hello")) {
          seen.alert_shown = true;
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        }
      }))
      // A press on the header starts moving the window (with no window
      // manager on the display, GTK moves it itself while it holds the
      // pointer); the pointer then goes 60 px right and 40 px down. The
      // pointer is not moved before the press: a motion still queued when the
      // move starts would end it on the spot.
      .then(act([&] {
        seen.grabbed_before_press =
            gdk_display_device_is_grabbed(gdk_display_get_default(), pointer());
        origin_before = window_origin(main_window);
        gdk_device_get_position(pointer(), nullptr, &pointer_at.first, &pointer_at.second);
      }))
      .then(script("const header = document.querySelector('header');"
                   "header.dispatchEvent(new MouseEvent('mousedown',"
                   " {bubbles: true, cancelable: true, button: 0, detail: 1}));"
                   "return header.hasAttribute('data-vesko-drag-region');",
                   &seen.drag_started))
      .then(
          until([] { return gdk_display_device_is_grabbed(gdk_display_get_default(), pointer()); }))
      .then(act([&] {
        gdk_device_warp(pointer(), gdk_screen_get_default(), pointer_at.first + 60,
                        pointer_at.second + 40);
      }))
      .then(until([&] { return window_origin(main_window) != origin_before; }))
      .then(act([&] {
        auto after = window_origin(main_window);
        seen.moved_by = {after.first - origin_before.first, after.second - origin_before.second};
        control->request_size(300, 200);
      }))
      .then(until([&] { return control->inner_size() != std::make_pair(800, 600); }))
      .then(act([&] { seen.size_after_shrink = control->inner_size(); }))
      // The page draws at its new size before the snapshot; a loaded machine
      // can still refuse one while the view settles, so three tries.
      .then(
          script("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                 "return true;",
                 nullptr))
      .then([&](std::function<void()>) { take_snapshot(3); });
  take_snapshot = [&](int tries) {
    control->snapshot_png(shot, [&, tries](std::string error) {
      seen.snapshot = error.empty();
      if (!seen.snapshot) seen.snapshot_errors.push_back(error);
      if (seen.snapshot || tries <= 1) {
        control->quit(0);
      } else {
        control->after(250, [&, tries] { take_snapshot(tries - 1); });
      }
    });
  };

  DesktopOptions options;
  options.on_page_loaded = [&](DesktopControl& c) {
    control = &c;
    c.after(270000, [&c] { c.quit(2); });  // never hang the suite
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
  const nlohmann::json too_deep = {{"ok", false}, {"value", "JSON nested deeper than 512 levels"}};
  EXPECT_EQ(nlohmann::json::parse(seen.deep_calls, nullptr, false),
            nlohmann::json::array(
                {{{"ok", true}, {"value", {{"valid", true}, {"code", 4326}, {"name", "WGS 84"}}}},
                 too_deep,
                 too_deep}))
      << seen.deep_calls;
  EXPECT_EQ(seen.filter_name, "Point Cloud");
  EXPECT_EQ(seen.filter_takes, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(seen.added, "true");
  auto drop = nlohmann::json::parse(seen.dropped, nullptr, false);
  ASSERT_TRUE(drop.is_array() && drop.size() == 4) << seen.dropped;
  EXPECT_EQ(drop[0], true);   // the LAS file is listed
  EXPECT_EQ(drop[1], false);  // the text file is not, and the page says so
  EXPECT_EQ(drop[2], "Skipped x.txt: not a .las or .laz file.");
  ASSERT_EQ(drop[3].size(), 1u) << seen.dropped;
  EXPECT_EQ(drop[3][0]["paths"], nlohmann::json({dropped, "/tmp/x.txt"}));
  EXPECT_EQ(seen.confirm_is_promise, "true");
  EXPECT_EQ(seen.confirm_text, "Proceed?");
  EXPECT_EQ(seen.confirmed, "true");
  EXPECT_EQ(seen.alert_returned, "true");
  EXPECT_TRUE(seen.alert_shown);
  EXPECT_EQ(seen.drag_started, "true");
  EXPECT_FALSE(seen.grabbed_before_press);
  EXPECT_EQ(seen.moved_by, std::make_pair(60, 40));
  EXPECT_TRUE(seen.snapshot) << testing::PrintToString(seen.snapshot_errors);
}

}  // namespace
}  // namespace tvx::host
