/*
 * Runs the app in a GTK window holding a WebKit view. DesktopFrontEnd::run serves the page from
 * the context's assets over a custom scheme and injects the bridge and host page scripts. It
 * routes page messages into Window::page_call, which answers window commands itself and passes the
 * rest to vesko::App::invoke. Answers and events may come from any thread and are queued onto the
 * main loop with on_main_thread. Drag signals become both framework drag events and synthetic HTML
 * drag events. DesktopDialogBackend supplies native file and message dialogs. The Window lives on
 * run's stack, so after gtk_main returns run removes the page sink, clears the alive flag and
 * disconnects the handlers that hold its address.
 */
#include "host/desktop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "framework/json_input.hpp"
#include "framework/thread.hpp"
#include "host/access.hpp"
#include "host/context.hpp"
#include "host/fs_backend.hpp"
#include "host/json_text.hpp"
#include "host/page_scripts.hpp"

namespace tvx::host {

namespace {

using vesko::Json;

// Owning handles for GLib values, each released by its own free function.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Transport handed to bridge_script: each call is posted as JSON text {cmd, args} to the "vesko"
// message handler. The reply is JSON text {ok, value}, as built in page_call; a false ok becomes a
// rejected promise carrying value.
constexpr std::string_view kDesktopTransport = R"JS({
  send: function (cmd, args) {
    return window.webkit.messageHandlers.vesko
      .postMessage(JSON.stringify({ cmd: cmd, args: args }))
      .then(function (text) {
        var answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.value;
      });
  }
})JS";

// Runs `task` on the main thread's loop.
void on_main_thread(std::function<void()> task) {
  // The task is moved to the heap so it survives until the loop runs it. Returning G_SOURCE_REMOVE
  // makes it run once, after which the destroy notify deletes it.
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// "*.laz" matches regardless of letter case, as the system's own dialogs do.
std::string any_case_pattern(const std::string& extension) {
  // Each letter becomes a bracket pair of both cases, and glob metacharacters are bracketed so
  // they match literally: "laz" gives "*.[lL][aA][zZ]" and "a*" gives "*.[aA][*]".
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Returns fallback when object isn't an object, lacks key, or holds a non-string there; numbers
// and other types are not converted.
std::string string_arg(const Json& object, const char* key, std::string fallback = {}) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) {
    return object[key].get<std::string>();
  }
  return fallback;
}

// True only for a real JSON boolean true; the string "true" or the number 1 count as false.
bool bool_arg(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_boolean() &&
         object[key].get<bool>();
}

struct Window;

// Native dialogs of the dialog plug-in. Calls arrive on the main thread (the
// page's script messages are handled there); each dialog answers its call
// when the user closes it.
class DesktopDialogBackend final : public vesko::PluginBackend {
 public:
  // parent_ is the window the dialogs are attached to, and product_ is the default title of
  // message dialogs.
  DesktopDialogBackend(GtkWindow* parent, std::string product)
      : parent_(parent), product_(std::move(product)) {}
  bool handle(const std::string& command, vesko::Invoke& invoke) override;

 private:
  void file_dialog(bool save, vesko::Invoke& invoke);
  void message_dialog(const std::string& command, vesko::Invoke& invoke);
  GtkWindow* parent_;
  std::string product_;
};

// State handed to a dialog's response handler: the responder to answer and whether to answer with
// an array. It lives on the heap and is deleted by the signal's destroy notify when the handler
// goes away with the dialog.
struct DialogCall {
  vesko::Responder responder;
  bool multiple = false;
  bool save = false;
  std::string command;
};

void DesktopDialogBackend::file_dialog(bool save, vesko::Invoke& invoke) {
  static const Json kNoOptions = Json::object();
  // Options default to an empty object when args has no "options", so the helpers below always get
  // an object or a value they reject.
  const Json& options = invoke.args.is_object() && invoke.args.contains("options")
                            ? invoke.args["options"]
                            : kNoOptions;
  // Multiple selection and folder picking apply only to open dialogs; a save ignores both flags.
  bool multiple = !save && bool_arg(options, "multiple");
  bool directory = !save && bool_arg(options, "directory");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = string_arg(options, "title", save ? "Save File" : "Open File");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent_, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string default_path = string_arg(options, "defaultPath");
  // An existing directory becomes the starting folder. Any other value is the suggested file name
  // for a save, or the preselected file for an open.
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      gtk_file_chooser_set_current_name(chooser, default_path.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      GtkFileFilter* filter = gtk_file_filter_new();
      // A filter without "name" gets an empty name. Non-string extensions are skipped, and a
      // filter with no usable extensions is still added.
      gtk_file_filter_set_name(filter, string_arg(f, "name").c_str());
      if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& ext : f["extensions"]) {
          if (ext.is_string()) {
            gtk_file_filter_add_pattern(filter, any_case_pattern(ext.get<std::string>()).c_str());
          }
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* call = new DialogCall{invoke.responder, multiple, save, "open"};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* call = static_cast<DialogCall*>(data);
        // Cancel or closing the dialog resolves null. Accept resolves an array of paths when
        // multiple is set, otherwise the first path, or null when no path came back.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          std::vector<std::string> paths;
          for (GSList* it = files; it != nullptr; it = it->next) {
            paths.emplace_back(static_cast<char*>(it->data));
          }
          // The list and its strings belong to the caller, so both are freed once the paths are
          // copied.
          g_slist_free_full(files, g_free);
          if (call->multiple) {
            answer = paths;
          } else if (!paths.empty()) {
            answer = paths.front();
          }
        }
        // Resolves before destroying the dialog, because destroying it releases this handler and
        // with it call.
        call->responder.resolve(answer);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      call, [](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); },
      GConnectFlags(0));
  // Shown without a nested loop: this call returns at once, and the answer comes later from the
  // response handler.
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
}

void DesktopDialogBackend::message_dialog(const std::string& command, vesko::Invoke& invoke) {
  std::string message = string_arg(invoke.args, "message");
  std::string title = string_arg(invoke.args, "title", product_);
  std::string kind = string_arg(invoke.args, "kind", "info");
  // kind picks the warning or error icon. Otherwise "message" shows info, and "confirm" or "ask"
  // show a question: "ask" with kind "info" gives a question with Yes/No buttons.
  GtkMessageType type = kind == "warning"      ? GTK_MESSAGE_WARNING
                        : kind == "error"      ? GTK_MESSAGE_ERROR
                        : command == "message" ? GTK_MESSAGE_INFO
                                               : GTK_MESSAGE_QUESTION;
  GtkButtonsType buttons = command == "message"   ? GTK_BUTTONS_OK
                           : command == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                  : GTK_BUTTONS_YES_NO;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* call = new DialogCall{invoke.responder, false, false, command};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* call = static_cast<DialogCall*>(data);
        // OK and Yes resolve true; Cancel, No and closing the dialog all resolve false.
        bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        call->responder.resolve(yes);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      call, [](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Claims the five dialog commands and returns false for any other, telling the caller the command
// isn't handled here.
bool DesktopDialogBackend::handle(const std::string& command, vesko::Invoke& invoke) {
  if (command == "open" || command == "save") {
    file_dialog(command == "save", invoke);
    return true;
  }
  if (command == "message" || command == "confirm" || command == "ask") {
    message_dialog(command, invoke);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

struct Window final : DesktopControl {
  // Both are set by run before any signal handler is connected and must stay valid while gtk_main
  // runs.
  vesko::App* app = nullptr;
  DesktopOptions* options = nullptr;
  // The destroy handler sets both to null; deliver and the deferred drag-leave check view before
  // touching the page.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set by quit and returned by run.
  int exit_code = 0;
  // Limits on_page_loaded to the first finished load; later navigations don't call it again.
  bool loaded = false;
  // Set once the first motion of a drag has asked for the URI list, so later motions report
  // drag-over instead.
  bool drag_entered = false;
  // Marks the next drag-data-received as a drop's data rather than the enter's.
  bool dropping = false;
  // A drag-leave waiting for the idle handler; a drop or a new enter clears it so no leave is
  // reported.
  bool leave_pending = false;

  // ---- DesktopControl

  void run_script(const std::string& body, std::function<void(bool, std::string)> done) override {
    // done moves to the heap, and the finish callback takes it back into a unique_ptr, so it is
    // freed after its single call. done gets (false, the error as a JSON string) on failure, or
    // (true, the result as JSON text).
    auto* cb = new std::function<void(bool, std::string)>(std::move(done));
    // body runs as a function body with no arguments; the -1 length means body is read up to its
    // terminating null.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::string)>> cb(
              static_cast<std::function<void(bool, std::string)>*>(data));
          GError* raw_error = nullptr;
          GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &raw_error));
          GErrorPtr error(raw_error);
          if (!value) {
            (*cb)(false, json_text(error ? error->message : "failed"));
            return;
          }
          // undefined, or a value that can't be converted to JSON, is reported as "null".
          std::string text = "null";
          if (!jsc_value_is_undefined(value.get())) {
            if (GCharPtr json{jsc_value_to_json(value.get(), 0)}) text = json.get();
          }
          (*cb)(true, text);
        },
        cb);
  }

  // Logical size as GTK reports it; the inner_size window command multiplies it by the scale
  // factor.
  std::pair<int, int> inner_size() override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    return {w, h};
  }

  void request_size(int width, int height) override {
    gtk_window_resize(GTK_WINDOW(window), width, height);
  }

  std::string title() override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window));
    return t ? t : "";
  }

  // Writes the visible part of the view as a PNG. done gets an empty string on success, otherwise
  // a cairo or WebKit message.
  void snapshot_png(const std::string& path, std::function<void(std::string)> done) override {
    struct Job {
      std::string path;
      std::function<void(std::string)> done;
    };
    auto* job = new Job{path, std::move(done)};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          GError* failure = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure);
          std::string error;
          if (surface) {
            cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
            if (status != CAIRO_STATUS_SUCCESS) error = cairo_status_to_string(status);
            cairo_surface_destroy(surface);
          } else {
            error = failure ? failure->message : "no snapshot";
          }
          // Freed only after its message was copied into error, since that message points into it.
          if (failure) g_error_free(failure);
          job->done(error);
        },
        job);
  }

  // Runs task once on the main loop after the delay; the heap copy is deleted by the destroy
  // notify once the source is removed.
  void after(int milliseconds, std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(milliseconds),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit(int code) override {
    // gtk_main_quit only makes gtk_main return; run then tears the window down and returns this
    // code.
    exit_code = code;
    gtk_main_quit();
  }

  // ---- page calls

  vesko::InvokeAccess access() const {
    // The page is local only when its URI starts with the page origin followed by '/'. Any other
    // page passes its full URI as the origin for the access check. For example, the origin plus
    // "/index.html" is local, while the origin plus "x/" is not, because the slash must come right
    // after it.
    vesko::InvokeAccess access;
    const char* uri = webkit_web_view_get_uri(view);
    std::string page = uri ? uri : "";
    std::string origin = std::string(kPageOrigin) + "/";
    access.local_origin = page.compare(0, origin.size(), origin) == 0;
    if (!access.local_origin) access.origin = page;
    return access;
  }

  // Core window commands belong to the window itself.
  bool window_command(const std::string& cmd, const vesko::InvokeAccess& caller,
                      const vesko::Responder& responder) {
    // Only commands under this prefix are claimed; others return false so they reach app->invoke.
    // Claimed commands still pass the context's access check, and an empty check rejects them all.
    const std::string prefix = "plugin:window|";
    if (cmd.compare(0, prefix.size(), prefix) != 0) return false;
    const auto& check = app->context().access;
    if (!check || !check(cmd, caller)) {
      responder.reject("Command " + cmd + " not allowed by ACL");
      return true;
    }
    std::string name = cmd.substr(prefix.size());
    GtkWindow* w = GTK_WINDOW(window);
    if (name == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      responder.resolve(nullptr);
    } else if (name == "start_dragging") {
      // Starts the move with button 1 from the pointer's current position in screen coordinates.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      gint x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      responder.resolve(nullptr);
    } else if (name == "title") {
      responder.resolve(title());
    } else if (name == "is_maximized") {
      responder.resolve(static_cast<bool>(gtk_window_is_maximized(w)));
    } else if (name == "inner_size") {
      auto [width, height] = inner_size();
      // Answers in device pixels: an 800x600 window at scale 2 answers 1600x1200.
      int scale = gtk_widget_get_scale_factor(window);
      responder.resolve(Json{{"width", width * scale}, {"height", height * scale}});
    } else {
      // Unknown names under the prefix are rejected here, never passed on to the app.
      responder.reject("Command " + cmd + " not found");
    }
    return true;
  }

  void page_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The message is the transport's JSON text; when it can't be read as a string, an empty input
    // is parsed instead.
    GCharPtr raw(jsc_value_to_string(message));
    auto parsed = vesko::parse_json_input(raw ? std::string_view(raw.get()) : std::string_view());
    // The reply and the JavaScript context are held until the queued answer task releases them, so
    // answer must run exactly once per message.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    // Answers come from any thread; the reply goes out on the main thread.
    auto answer = [reply, js](Json text) {
      // The answer is serialized on the calling thread, and only the finished string crosses to
      // the main loop.
      on_main_thread([reply, js, text = json_text(text)] {
        GObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    // Input nested too deeply is reported with the parser's own message; any other parse failure
    // or wrong shape gets the usage text below.
    if (!parsed && parsed.error().kind == vesko::JsonInputError::Kind::TooDeep) {
      answer(Json{{"ok", false}, {"value", parsed.error().message}});
      return;
    }
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") ||
        !(*parsed)["cmd"].is_string()) {
      answer(Json{{"ok", false}, {"value", "A call is {\"cmd\": name, \"args\": object}"}});
      return;
    }
    Json& call = *parsed;
    std::string cmd = call["cmd"].get<std::string>();
    Json args = Json::object();
    // A missing "args" becomes an empty object; a present one is moved in unchanged, whatever its
    // type.
    if (auto it = call.find("args"); it != call.end()) args = std::move(*it);
    // Builds the {ok, value} envelope the transport expects. An empty optional, meaning the
    // command ended without an answer, becomes an error that names the command.
    vesko::Responder responder([answer, cmd](std::optional<vesko::Answer> a) {
      if (!a) {
        answer(Json{{"ok", false}, {"value", "Command " + cmd + " ended without an answer"}});
      } else {
        answer(Json{{"ok", a->ok}, {"value", std::move(a->value)}});
      }
    });
    // Access is judged by the page's URI at the moment the message is handled.
    vesko::InvokeAccess caller = access();
    if (window_command(cmd, caller, responder)) return;
    app->invoke(cmd, std::move(args), caller, std::move(responder));
  }

  // `arguments`: the event's name and payload as JSON text, comma-separated.
  void deliver(const std::string& arguments) {
    // Work still winding down after the window closed has no page to tell.
    if (view == nullptr) return;
    // arguments is already JSON text, so the script reads like deliver("name", {"a":1}). The guard
    // makes it do nothing on a page without the bridge.
    std::string script =
        "window.__VESKO_INTERNALS__ && window.__VESKO_INTERNALS__.deliver(" + arguments + ");";
    // No callback is passed, so the result and any script error are ignored.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // ---- dropped files
  //
  // The window takes file drops itself: the framework's drag events carry the
  // paths. The page learns them from an HTML drag event that the window hands
  // to the element under the pointer, the paths as file: URIs.

  void drag_enter(const std::vector<std::string>& paths, int x, int y) {
    // A new enter cancels a leave still waiting in the idle handler.
    leave_pending = false;
    emit("vesko://drag-enter", Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
    // Enter and over give the page no URIs; only the drop hands it the paths.
    page_drag_event("dragenter", x, y, {});
  }

  void drag_over(int x, int y) {
    emit("vesko://drag-over", Json{{"position", {{"x", x}, {"y", y}}}});
    page_drag_event("dragover", x, y, {});
  }

  void drag_leave() {
    emit("vesko://drag-leave", nullptr);
    // Coordinates of -1 make the page script target the element that received dragenter, or the
    // body when there is none.
    page_drag_event("dragleave", -1, -1, {});
  }

  void drag_drop(const std::vector<std::string>& paths, int x, int y) {
    leave_pending = false;
    emit("vesko://drag-drop", Json{{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
    page_drag_event("drop", x, y, paths);
  }

  void page_drag_event(const char* kind, int x, int y, const std::vector<std::string>& paths) {
    std::string uris;
    for (const auto& path : paths) {
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      if (uri) {
        uris += uri;
        uris += "\r\n";
        g_free(uri);
      }
    }
    // kind and uris go in as JSON string literals and the coordinates as decimals. The event's
    // clientX and clientY are clamped to at least 0.
    std::string script =
        "(function (kind, x, y, uris) {"
        "  var target = x < 0 ? (window.__vesko_drag_target || document.body)"
        "                     : document.elementFromPoint(x, y);"
        "  if (!target) return;"
        "  if (kind === 'dragenter') window.__vesko_drag_target = target;"
        "  var data = new DataTransfer();"
        "  if (uris) data.setData('text/uri-list', uris);"
        "  target.dispatchEvent(new DragEvent(kind, {bubbles: true, cancelable: true,"
        "    clientX: Math.max(x, 0), clientY: Math.max(y, 0), dataTransfer: data}));"
        "})(" +
        json_text(kind) + ", " + std::to_string(x) + ", " + std::to_string(y) + ", " +
        json_text(uris) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Replays a whole drag at one point, in the order enter, over, drop, without any GTK drag
  // signals.
  void drop_files(int x, int y, const std::vector<std::string>& paths) override {
    drag_enter(paths, x, y);
    drag_over(x, y);
    drag_drop(paths, x, y);
  }

  // An absent URI list gives an empty vector, and URIs that aren't local file names are skipped.
  static std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
      if (path) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
    return paths;
  }

  // The result of emit is discarded, so an event that can't be sent is dropped without notice.
  void emit(const std::string& event, const Json& payload) {
    (void)app->handle().emit(event, payload);
  }
};

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The first motion only asks for the URI list, and on_drag_data reports the enter because
  // dropping is false; every later motion becomes drag-over.
  if (!w->drag_entered) {
    // The enter is reported once the dragged paths have arrived.
    w->drag_entered = true;
    w->dropping = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else {
    w->drag_over(x, y);
  }
  // Every motion is accepted as a copy, and returning TRUE marks the view as a drop target handled
  // here.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Stopping the emission keeps the view's default handler from also seeing the leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  w->drag_entered = false;
  // GTK sends a leave just before every drop as well; a drop that follows at
  // once takes its place.
  w->leave_pending = true;
  // Runs once pending events have been handled; if a drop arrived in the meantime it has cleared
  // leave_pending, so no leave is sent.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Window*>(data);
        if (w->leave_pending && w->view != nullptr) {
          w->leave_pending = false;
          w->drag_leave();
        }
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Tells on_drag_data that the data it is about to get belongs to a drop.
  w->dropping = true;
  w->leave_pending = false;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  // TRUE claims the drop; on_drag_data finishes it once the paths arrive.
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                  GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* w = static_cast<Window*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto paths = Window::uri_list_paths(selection);
  // A drop resets the state for the next drag, reports the paths and finishes the drag as a
  // success without deleting the source.
  if (w->dropping) {
    w->dropping = false;
    w->drag_entered = false;
    w->drag_drop(paths, x, y);
    gtk_drag_finish(context, TRUE, FALSE, time);
  } else {
    // Otherwise this is the data requested by the first motion, reported as the enter with its
    // paths.
    w->drag_enter(paths, x, y);
  }
}

// Serves the page scheme from the context's asset provider. A missing provider or an unknown path
// fails the request with G_IO_ERROR_NOT_FOUND; a null request path is looked up as "/".
void serve_page_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& assets = w->app->context().assets;
  auto asset = assets ? assets(path ? path : "/") : std::nullopt;
  if (!asset) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // g_bytes_new copies the data, so the stream doesn't depend on asset once this function returns.
  GBytesPtr bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // Headers are added only when the asset carries some; the content type and status are set
  // separately.
  if (!asset->headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The page's icon (16, 32 and 48 pixels) stands for the window's icon.
void set_window_icon(GtkWindow* window, const vesko::Context& context) {
  auto icon = context.assets ? context.assets("/favicon.ico") : std::nullopt;
  if (!icon) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  // The icon is set only when both the write and the close succeed. Close runs even after a failed
  // write, so the loader is always finished.
  bool ok = gdk_pixbuf_loader_write(loader.get(), icon->bytes.data(), icon->bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) {
    gtk_window_set_icon(window, pixbuf);
  }
}

}  // namespace

// GTK is not tried at all unless DISPLAY or WAYLAND_DISPLAY is non-empty. Otherwise the result is
// whether GTK can open a display, and a successful call leaves GTK initialized.
bool desktop_available() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  return gtk_init_check(nullptr, nullptr);
}

int DesktopFrontEnd::run(vesko::App& app) {
  // Without a display, run returns exit code 1 before touching the app.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tervanolix: cannot open a display for the window\n");
    return 1;
  }
  const vesko::Context& context = app.context();
  vesko::WindowConfig config;
  // The last window labelled "main" wins; when there is none, config keeps WindowConfig's
  // defaults.
  for (const auto& w : context.windows) {
    if (w.label == "main") config = w;
  }
  HostSettings settings = host_settings(context);

  Window w;
  w.app = &app;
  w.options = &options_;

  // The web engine takes SIGUSR1 for its garbage collector when it starts,
  // and warns on standard error when it finds a handler there: in the
  // window the signal is the engine's, not one that ends the program.
  ::signal(SIGUSR1, SIG_DFL);
  WebKitWebContext* web = webkit_web_context_new();
  // &w is the scheme handler's user data, so every page request relies on w being alive while
  // gtk_main runs.
  webkit_web_context_register_uri_scheme(web, kPageScheme, serve_page_asset, &w, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Order matters: the bridge built on the desktop transport comes first, then the host's page
  // scripts in their stored order. All are injected at document start, in the top frame only.
  std::vector<std::string> scripts{bridge_script(kDesktopTransport)};
  for (const auto& s : settings.page_scripts) scripts.push_back(s);
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference, so the local one is dropped.
    webkit_user_script_unref(script);
  }
  // Returning TRUE tells WebKit the reply will be sent later; page_call keeps its own reference to
  // it.
  g_signal_connect(content, "script-message-with-reply-received::vesko",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Window*>(data)->page_call(message, reply);
                     return TRUE;
                   }),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vesko", nullptr);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                        "user-content-manager", content, nullptr));
  // The view now holds the web context and the content manager, so the references from their
  // constructors are dropped.
  g_object_unref(content);
  g_object_unref(web);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w.window);
  gtk_window_set_title(gw, config.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(gw, config.resizable);
  gtk_window_set_decorated(gw, config.decorations);
  gtk_window_set_deletable(gw, settings.closable);
  // The minimum size is set both as a window hint and as the view's size request, 600x500 with the
  // default settings.
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  gtk_window_set_geometry_hints(gw, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(w.view), settings.min_width, settings.min_height);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  set_window_icon(gw, context);
  // Clears window and view so later callbacks and teardown see the widgets are gone, then ends
  // gtk_main.
  g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<Window*>(data);
                     w->window = nullptr;
                     w->view = nullptr;
                     gtk_main_quit();
                   }),
                   &w);

  // The drag handlers are attached only when the settings enable drag and drop.
  if (settings.drag_drop_enabled) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
    g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data), &w);
  }
  g_signal_connect(w.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* w = static_cast<Window*>(data);
                     if (event != WEBKIT_LOAD_FINISHED || w->loaded) return;
                     w->loaded = true;
                     if (w->options->on_page_loaded) w->options->on_page_loaded(*w);
                   }),
                   &w);

  // The dialog backend attaches its dialogs to this window; the fs backend gets its own access
  // tables.
  app.set_plugin_backend("dialog",
                         std::make_shared<DesktopDialogBackend>(gw, context.product_name));
  app.set_plugin_backend("fs", std::make_shared<FsBackend>(
                                   std::make_shared<const AccessTables>(build_access_tables())));

  // Events reach the page on the main thread, in the order they were sent.
  auto alive = std::make_shared<bool>(true);
  // The payload is written at once, where it lies: a page's own event may carry
  // any value it sent, and a copy for the main thread would cost as much again.
  auto sink = app.add_page_sink([&w, alive](const std::string& event, const Json& payload) {
    // alive is shared with every queued task. Once run clears it, tasks still in the queue skip w,
    // which no longer exists by then.
    on_main_thread([&w, alive, arguments = json_text(event) + ", " + json_text(payload)] {
      if (*alive) w.deliver(arguments);
    });
  });

  gtk_widget_show_all(w.window);
  gtk_window_present(gw);

  // Setup runs with the window already shown but before the page loads; a failure is fatal.
  auto setup = app.run_setup();
  if (!setup) vesko::fatal(setup.error().message);

  // With config.url "index.html" this is the page origin plus "/index.html", which access() treats
  // as local.
  std::string url = std::string(kPageOrigin) + "/" + config.url;
  webkit_web_view_load_uri(w.view, url.c_str());
  gtk_main();

  // Teardown order: no new events are queued, queued ones are disarmed, then handlers holding &w
  // are disconnected before a surviving window is destroyed, so its destroy handler never runs
  // against this frame.
  app.remove_page_sink(sink);
  *alive = false;
  if (w.window != nullptr) {
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(w.window, &w);
    GtkWidget* window = w.window;
    gtk_widget_destroy(window);
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // 0 unless quit stored another code.
  return w.exit_code;
}

}  // namespace tvx::host
