/*
 * Implements the application core. A Builder collects plug-ins, a setup hook and a command
 * handler, and build moves them into one Shared block that every AppHandle copy points to.
 * AppHandle keeps state per type and routes named events to page sinks and listeners. App runs
 * setup once, drives the front end and dispatches each invoked command: names starting with
 * "plugin:" go through the ACL and the plug-ins, and the rest go to the application's handler.
 * Every call is answered through a Responder, whose shared state allows at most one answer and
 * gives a null answer when the last copy is dropped.
 */
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "framework/thread.hpp"
#include "framework/vesko.hpp"

namespace tvx::vesko {

struct AppHandle::Shared {
  Context context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  InvokeHandler handler;
  // Runs tasks for spawn and spawn_blocking. App's destructor shuts it down.
  std::unique_ptr<Runtime> runtime;

  std::mutex mutex;  // guards everything below
  // One type-erased value per C++ type. The shared_ptr<void> still destroys the value as its real
  // type.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::map<ListenerId, std::pair<std::string, EventCallback>> listeners;
  std::map<ListenerId, EventCallback> page_sinks;
  std::map<std::string, std::shared_ptr<PluginBackend>> backends;
  // One counter feeds listeners, page sinks and the event plug-in's listen ids, so no two ids it
  // hands out are equal.
  ListenerId next_id = 1;
  bool setup_done = false;

  // Events reach their receivers one at a time; a receiver may emit again.
  std::recursive_mutex delivery;
};

// ---------------------------------------------------------------------------
// Responder

struct Responder::State {
  std::atomic<bool> done{false};
  Callback callback;
  // Runs when the last Responder copy goes away. An unanswered call then reaches its callback as
  // nullopt, so the caller always hears exactly once.
  ~State() {
    if (!done.load() && callback) callback(std::nullopt);
  }
};

Responder::Responder(Callback on_answer) : state_(std::make_shared<State>()) {
  state_->callback = std::move(on_answer);
}

void Responder::respond(Answer answer) const {
  if (!state_) return;
  bool expected = false;
  // Only the first respond, across all copies and threads, turns done from false to true. Every
  // later one returns here without calling back.
  if (!state_->done.compare_exchange_strong(expected, true)) return;
  if (state_->callback) state_->callback(std::move(answer));
}

void Responder::resolve(Json value) const { respond(Answer{true, std::move(value)}); }
void Responder::reject(Json error) const { respond(Answer{false, std::move(error)}); }
bool Responder::answered() const { return state_ && state_->done.load(); }

// ---------------------------------------------------------------------------
// AppHandle

bool AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(shared_->mutex);
  // emplace never replaces an entry, so the first value managed for a type stays and a second
  // manage returns false.
  return shared_->states.emplace(type, std::move(value)).second;
}

void* AppHandle::get_state(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->states.find(type);
  return it == shared_->states.end() ? nullptr : it->second.get();
}

void AppHandle::not_managed(const char* type_name) {
  throw std::logic_error(std::string("state not managed: ") + type_name);
}

namespace {

// Accepts only ASCII letters, digits, '-', '/', ':' and '_'. Every byte of a multi-byte UTF-8
// character is at least 0x80, so "ünï" fails.
bool valid_event_name(const std::string& event) {
  if (event.empty()) return false;
  for (unsigned char c : event) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Expected<void, Error> AppHandle::emit(const std::string& event, const Json& payload) const {
  if (!valid_event_name(event)) {
    return unexpected(
        Error{"Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."});
  }
  try {
    // Pages receive JSON text; a payload that cannot become text reaches nobody.
    (void)payload.dump();
  } catch (const std::exception& e) {
    return unexpected(Error{std::string("failed to serialize event payload: ") + e.what()});
  }
  // Receivers are copied under the mutex and called after it is released. A receiver may therefore
  // listen, unlisten or emit without blocking on the tables.
  std::vector<EventCallback> receivers;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, sink] : shared_->page_sinks) receivers.push_back(sink);
    // Page sinks receive every event; listeners receive only events whose name matches theirs
    // exactly.
    for (auto& [id, entry] : shared_->listeners) {
      if (entry.first == event) receivers.push_back(entry.second);
    }
  }
  std::lock_guard delivery(shared_->delivery);
  std::optional<Error> failure;
  // One throwing receiver does not stop the rest. All of them are called, and only the first error
  // is returned.
  for (auto& receiver : receivers) {
    try {
      receiver(event, payload);
    } catch (const std::exception& e) {
      if (!failure) failure = Error{std::string("failed to deliver event: ") + e.what()};
    }
  }
  if (failure) return unexpected(std::move(*failure));
  return {};
}

ListenerId AppHandle::listen(const std::string& event, EventCallback callback) const {
  std::lock_guard lock(shared_->mutex);
  // The id comes from the counter shared with page sinks. The callback stays registered until
  // unlisten.
  ListenerId id = shared_->next_id++;
  shared_->listeners.emplace(id, std::make_pair(event, std::move(callback)));
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  EventCallback released;  // destroyed outside the lock
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->listeners.find(id);
    if (it == shared_->listeners.end()) return;
    released = std::move(it->second.second);
    shared_->listeners.erase(it);
  }
  // An emit copies its receivers before delivering them, so a receiver removed
  // meanwhile may still be running: wait for that delivery to end. Once this
  // returns the callback is never called again and what it refers to may go.
  // The lock is recursive, so removing from inside a delivery is fine.
  std::lock_guard wait(shared_->delivery);
}

// Both calls hand the task to the runtime: spawn to its workers, spawn_blocking to its separate
// path for tasks that may block.
void AppHandle::spawn(Runtime::Task task) const { shared_->runtime->spawn(std::move(task)); }

void AppHandle::spawn_blocking(Runtime::Task task) const {
  shared_->runtime->spawn_blocking(std::move(task));
}

// ---------------------------------------------------------------------------
// Plug-ins

namespace {

// The backend is looked up on every call, not at build time, so set_plugin_backend may install or
// replace it after the app exists. With no backend the call is rejected and true is returned, so
// invoke does not add "not found". A backend that returns false leaves the command to invoke,
// which answers "not found".
Plugin backend_plugin(std::string identifier) {
  Plugin p;
  p.identifier = identifier;
  p.handle = [identifier](const std::string& command, Invoke& invoke) {
    std::shared_ptr<PluginBackend> backend;
    {
      auto& shared = invoke.app.shared();
      std::lock_guard lock(shared->mutex);
      auto it = shared->backends.find(identifier);
      if (it != shared->backends.end()) backend = it->second;
    }
    if (!backend) {
      invoke.responder.reject("Command " + invoke.cmd + " is not available in this front end");
      return true;
    }
    return backend->handle(command, invoke);
  };
  return p;
}

}  // namespace

Plugin dialog_plugin() { return backend_plugin("dialog"); }
Plugin fs_plugin() { return backend_plugin("fs"); }

// ---------------------------------------------------------------------------
// App

App::App(AppHandle handle) : handle_(std::move(handle)) {}

// The moved-from App keeps an empty handle, so its destructor does not shut down the runtime that
// now belongs to this one.
App::App(App&& other) noexcept : handle_(std::move(other.handle_)) {}

App::~App() {
  // Shutting down here keeps worker threads from outliving the App that owns their runtime.
  if (handle_) handle_.shared()->runtime->shutdown();
}

const Context& App::context() const { return handle_.shared()->context; }

int App::run(FrontEnd& front_end) {
  try {
    return front_end.run(*this);
  } catch (...) {
    // A fault on the main thread ends the process, as it would without us;
    // the worker threads are not waited for.
    report_fault("main", describe_fault(std::current_exception()));
    // _Exit skips destructors and atexit handlers, so stdout is flushed by hand first.
    std::fflush(stdout);
    std::_Exit(101);
  }
}

Expected<void, Error> App::run_setup() {
  auto& shared = handle_.shared();
  {
    std::lock_guard lock(shared->mutex);
    // setup_done is set before the hook runs and is never reset. A failing setup is therefore not
    // retried, and every later call returns success.
    if (shared->setup_done) return {};
    shared->setup_done = true;
  }
  if (!shared->setup) return {};
  AppHandle handle = handle_;
  // The hook runs on the calling thread with a copy of the handle, so state it manages lives in
  // Shared.
  auto result = shared->setup(handle);
  if (!result) return unexpected(Error{"Failed to setup app: " + result.error().message});
  return {};
}

void App::invoke(std::string cmd, Json args, InvokeAccess access, Responder responder) {
  auto& shared = handle_.shared();
  Invoke call{cmd, std::move(args), responder, std::move(access), handle_};
  const std::string_view prefix = "plugin:";
  if (cmd.compare(0, prefix.size(), prefix) == 0) {
    // If the context has no access function, every "plugin:" command is refused.
    if (!shared->context.access || !shared->context.access(cmd, call.access)) {
      responder.reject("Command " + cmd + " not allowed by ACL");
      return;
    }
    // For example, "plugin:dialog|open" gives identifier "dialog" and command "open"; "plugin:x"
    // has no bar and gives an empty command.
    std::string rest = cmd.substr(prefix.size());
    auto bar = rest.find('|');
    std::string identifier = rest.substr(0, bar);
    std::string command = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    if (identifier == "event") {
      if (command == "listen") {
        // Pages receive every event through their sink and filter on their
        // side; the id only lets them unlisten.
        std::lock_guard lock(shared->mutex);
        // Nothing is registered. The page gets a fresh id from the shared counter, and unlisten
        // below only acknowledges.
        responder.resolve(shared->next_id++);
        return;
      }
      if (command == "unlisten") {
        responder.resolve(nullptr);
        return;
      }
      // emit_to is handled exactly like emit.
      if (command == "emit" || command == "emit_to") {
        const Json& a = call.args;
        if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
          responder.reject("invalid args `event` for command `" + command + "`: command " +
                           command + " missing required key event");
          return;
        }
        // The page's payload goes out where it lies, uncopied.
        static const Json kNoPayload = nullptr;
        auto payload = a.find("payload");
        auto sent =
            handle_.emit(a["event"].get<std::string>(), payload == a.end() ? kNoPayload : *payload);
        if (sent) {
          responder.resolve(nullptr);
        } else {
          responder.reject(sent.error().message);
        }
        return;
      }
    } else {
      // The first plug-in with this identifier whose handle returns true ends the search. build
      // has already refused duplicate identifiers.
      for (auto& plugin : shared->plugins) {
        if (plugin.identifier == identifier && plugin.handle && plugin.handle(command, call))
          return;
      }
    }
    // Reached by an unknown event command, an unknown identifier, or a plug-in that declined the
    // command.
    responder.reject("Command " + cmd + " not found");
    return;
  }
  // The handler receives call by move. The local responder shares its state, so this reject still
  // reaches the caller, and it is dropped if the handler already answered.
  bool handled = shared->handler && shared->handler(std::move(call));
  if (!handled) responder.reject("Command " + cmd + " not found");
}

ListenerId App::add_page_sink(EventCallback sink) {
  auto& shared = handle_.shared();
  std::lock_guard lock(shared->mutex);
  ListenerId id = shared->next_id++;
  shared->page_sinks.emplace(id, std::move(sink));
  return id;
}

void App::remove_page_sink(ListenerId id) {
  auto& shared = handle_.shared();
  EventCallback released;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->page_sinks.find(id);
    if (it == shared->page_sinks.end()) return;
    released = std::move(it->second);
    shared->page_sinks.erase(it);
  }
  // As in unlisten: a delivery that copied this sink may still be running.
  std::lock_guard wait(shared->delivery);
}

void App::set_plugin_backend(const std::string& identifier,
                             std::shared_ptr<PluginBackend> backend) {
  auto& shared = handle_.shared();
  std::lock_guard lock(shared->mutex);
  // Replaces any earlier backend for the identifier. Calls already holding the old backend keep it
  // until they return.
  shared->backends[identifier] = std::move(backend);
}

std::shared_ptr<PluginBackend> App::plugin_backend(const std::string& identifier) const {
  auto& shared = handle_.shared();
  std::lock_guard lock(shared->mutex);
  auto it = shared->backends.find(identifier);
  return it == shared->backends.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Builder

Builder::Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::runtime_workers(std::size_t workers) {
  workers_ = workers;
  return *this;
}

Expected<App, Error> Builder::build(Context context) {
  // Compares each plug-in with every earlier one. The error names the first repeated identifier,
  // and nothing has been moved out of the builder at that point.
  for (std::size_t i = 0; i < plugins_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (plugins_[i].identifier == plugins_[j].identifier) {
        return unexpected(Error{"plugin " + plugins_[i].identifier + " is already registered"});
      }
    }
  }
  auto shared = std::make_shared<AppHandle::Shared>();
  shared->context = std::move(context);
  shared->plugins = std::move(plugins_);
  shared->setup = std::move(setup_);
  shared->handler = std::move(handler_);
  // workers_ sets how many worker threads the runtime starts.
  shared->runtime = std::make_unique<Runtime>(workers_);
  return App(AppHandle(std::move(shared)));
}

}  // namespace tvx::vesko
