#pragma once
// "vesko": the application framework the commands are written against. It
// knows nothing of windows or pages itself: a FrontEnd (the desktop window,
// the browser page, the command line) drives the event loop, hands page calls
// to App::invoke and receives emitted events through a page sink. The commands
// see only AppHandle and Invoke, so any front end serves them unchanged.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "framework/runtime.hpp"

namespace tvx::vesko {

// JSON with keys kept in insertion order: records are written key by key in
// their declared order.
using Json = nlohmann::ordered_json;

struct Error {
  std::string message;
};

// Who made the call: the ACL decides "plugin:" calls from it.
struct InvokeAccess {
  std::string window = "main";
  std::string webview = "main";
  bool local_origin = true;  // the page is one of the application's own assets
  std::string origin;        // the page's URL when it is not local
};

class AppHandle;

// ---------------------------------------------------------------------------
// The application context, fixed when the program is built.

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
};

struct Asset {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::string> headers;
};

// Decides a "plugin:" call: true lets it run.
using AccessCheck = std::function<bool(std::string_view command, const InvokeAccess& access)>;
using AssetProvider = std::function<std::optional<Asset>(std::string_view path)>;

struct Context {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  // Without access tables every "plugin:" call is refused.
  AccessCheck access;
  AssetProvider assets;
  // Room for what a front end needs from the generated context (page scripts,
  // security settings) without changing this record.
  std::map<std::string, std::any> extra;
};

// ---------------------------------------------------------------------------
// Events.

using ListenerId = std::uint64_t;
using EventCallback = std::function<void(const std::string& event, const Json& payload)>;

// ---------------------------------------------------------------------------
// The application handle: cheap to copy, usable from any thread.

class AppHandle {
 public:
  struct Shared;
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Managed state, looked up by type. manage() builds the state in place and
  // answers false (discarding the new one) when that type is already managed.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    return manage_shared<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) {
    return put_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  T* try_state() const {
    return static_cast<T*>(get_state(std::type_index(typeid(T))));
  }
  // A fault (std::logic_error) when the state is not managed.
  template <class T>
  T& state() const {
    T* p = try_state<T>();
    if (p == nullptr) not_managed(typeid(T).name());
    return *p;
  }

  // Sends an event to every page and every in-process listener of its name.
  // Fails for a name with characters other than letters, digits, '-', '/',
  // ':' and '_', and when the payload cannot be written as JSON.
  Expected<void, Error> emit(const std::string& event, const Json& payload) const;

  ListenerId listen(const std::string& event, EventCallback callback) const;
  void unlisten(ListenerId id) const;

  // Runs a task on the application's asynchronous task run time.
  void spawn(Runtime::Task task) const;
  // The same, for a task that waits for a long job (Runtime::spawn_blocking).
  void spawn_blocking(Runtime::Task task) const;

  explicit operator bool() const { return shared_ != nullptr; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  bool put_state(std::type_index type, std::shared_ptr<void> value) const;
  void* get_state(std::type_index type) const;
  [[noreturn]] static void not_managed(const char* type_name);

  std::shared_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------
// Calls from a page.

// The answer to one call: a value (ok) or an error value.
struct Answer {
  bool ok = false;
  Json value;
};

// Answers one call exactly once. Copies share the call: the first resolve or
// reject wins, later ones are ignored. When the last copy goes away without an
// answer the call's callback is told so (with no answer) instead of waiting
// forever. Thread-safe.
class Responder {
 public:
  using Callback = std::function<void(std::optional<Answer>)>;
  Responder() = default;
  explicit Responder(Callback on_answer);

  void resolve(Json value) const;
  void reject(Json error) const;
  void respond(Answer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call of the page. `args` is the call's JSON object; a call that came as
// raw bytes instead of JSON carries them as a JSON binary value.
struct Invoke {
  std::string cmd;
  Json args;
  Responder responder;
  InvokeAccess access;
  AppHandle app;  // the application the call was made to
};

// ---------------------------------------------------------------------------
// Plug-ins.

// What a front end offers for a plug-in's commands (native dialogs, file
// access). Installed per plug-in identifier with App::set_plugin_backend.
class PluginBackend {
 public:
  virtual ~PluginBackend() = default;
  // Handles "plugin:<identifier>|<command>"; false when it does not know it.
  virtual bool handle(const std::string& command, Invoke& invoke) = 0;
};

struct Plugin {
  std::string identifier;
  // Handles "plugin:<identifier>|<command>"; false when it does not know it.
  std::function<bool(const std::string& command, Invoke& invoke)> handle;
};

// The native dialog plug-in and the file-access plug-in, default settings.
// Their commands go to the backend that the front end installed for them.
Plugin dialog_plugin();
Plugin fs_plugin();

using SetupHook = std::function<Expected<void, Error>(AppHandle& app)>;
// Takes over every page call that is not a framework or plug-in command;
// answers whether it handled the call. When it did not, the framework fails the
// call with "Command {name} not found".
using InvokeHandler = std::function<bool(Invoke invoke)>;

class App;

// The event loop of one front end (desktop window, browser page, command
// line). run() must, on the thread that called App::run: create the windows
// of the context (at least "main"), call App::run_setup once, then hand every
// page call to App::invoke and show the page the events it receives through
// App::add_page_sink. Its result is the process's exit code.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual int run(App& app) = 0;
};

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) = delete;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Stops the run time: queued tasks are released unrun, running ones awaited.
  ~App();

  AppHandle handle() const { return handle_; }
  const Context& context() const;

  // Runs the front end's event loop and answers its exit code.
  int run(FrontEnd& front_end);

  // The setup hook, once; a later call does nothing. An error reads
  // "Failed to setup app: {error}".
  Expected<void, Error> run_setup();

  // One page call: framework commands ("plugin:event|..."), plug-in commands
  // after the access check ("Command {name} not allowed by ACL"), then the
  // application's handler ("Command {name} not found" when it declines).
  void invoke(std::string cmd, Json args, InvokeAccess access, Responder responder);

  // Delivery of emitted events to a page.
  ListenerId add_page_sink(EventCallback sink);
  void remove_page_sink(ListenerId id);

  void set_plugin_backend(const std::string& identifier, std::shared_ptr<PluginBackend> backend);
  std::shared_ptr<PluginBackend> plugin_backend(const std::string& identifier) const;

 private:
  friend class Builder;
  explicit App(AppHandle handle);
  AppHandle handle_;
};

class Builder {
 public:
  // Default settings: no plug-ins, a setup hook that does nothing, a handler
  // that handles nothing, a run time of the default size.
  Builder();

  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& runtime_workers(std::size_t workers);

  // Fails for two plug-ins with one identifier and for a context without a
  // window "main".
  Expected<App, Error> build(Context context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  std::size_t workers_ = 0;
};

}  // namespace tvx::vesko
