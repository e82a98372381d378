/*
 * Serves the embedded page to a browser over loopback HTTP and carries the page bridge's calls,
 * events and dialogs. run makes a random secret, binds a port, registers the dialog and fs
 * backends and a page sink, runs setup, publishes a URL holding the secret, then blocks in the
 * server. Each connection goes to Impl::serve, which checks the head, the request's source, the
 * method, the secret and the content type before dispatching to the document or asset, the event
 * stream, a call, or a dialog answer. Streams and pending dialogs are shared under one mutex, and
 * the `changed` condition variable wakes the stream writers. stop and the end of run set
 * `stopping` and shut down the stream sockets.
 */
#include "host/browser.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/file.hpp"
#include "framework/json_input.hpp"
#include "framework/thread.hpp"
#include "host/access.hpp"
#include "host/browser_dialog.hpp"
#include "host/context.hpp"
#include "host/fs_backend.hpp"
#include "host/http_util.hpp"
#include "host/json_text.hpp"
#include "host/page_scripts.hpp"

namespace tvx::host {

// Draws 32 bytes from getrandom, retrying after EINTR and continuing after short reads, and
// returns them as 64 lowercase hex characters. It returns an empty string on failure, which run
// treats as fatal.
std::string make_launch_secret() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // A zero return also ends the attempt, so the loop cannot spin without progress.
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char* const kHex = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

namespace {

using vesko::Json;

// The page bridge's transport in a browser: calls as POST requests carrying
// the secret, events and dialog requests from one event stream per page.
std::string browser_transport(const std::string& secret) {
  // The secret is embedded in the script. Each page load makes its own id from Math.random and the
  // time, and sends it as X-Vesko-Page on posts and as `page` on the event stream, so dialog
  // requests can be routed to the page that made the call. A reply without the JSON content type
  // is turned into a rejection carrying its text or its HTTP status.
  return R"JS((function () {
  var key = ")JS" +
         secret + R"JS(";
  var pathsDialog = )JS" +
         std::string(paths_dialog_script()) + R"JS(;
  var page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  function post(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Vesko-Key": key, "X-Vesko-Page": page },
      body: JSON.stringify(body),
      credentials: "omit",
      cache: "no-store"
    });
  }
  function dialogInPage(command, args) {
    var native = window.__VESKO_NATIVE__;
    var options = (args && args.options) || {};
    if (command === "open") {
      return pathsDialog(options).then(function (paths) {
        if (paths === null) return null;
        return options.multiple ? paths : paths[0];
      });
    }
    if (command === "save") {
      var path = native.prompt("Save as:", "");
      path = path === null ? "" : path.trim();
      return path.length > 0 ? path : null;
    }
    if (command === "message") {
      native.alert(String(args && args.message));
      return true;
    }
    return native.confirm(String(args && args.message));
  }
  var stream = new EventSource("/__vesko/events?key=" + key + "&page=" + page);
  stream.addEventListener("vesko-event", function (m) {
    var d = JSON.parse(m.data);
    if (window.__VESKO_INTERNALS__) window.__VESKO_INTERNALS__.deliver(d.event, d.payload);
  });
  stream.addEventListener("vesko-dialog", function (m) {
    var d = JSON.parse(m.data);
    // A test or an embedding page may answer dialogs itself.
    var answer = typeof window.__VESKO_DIALOG__ === "function" ? window.__VESKO_DIALOG__
                                                                : dialogInPage;
    Promise.resolve()
      .then(function () { return answer(d.command, d.args); })
      .then(function (value) {
        return post("/__vesko/dialog", { id: d.id, ok: true, value: value === undefined ? null : value });
      }, function (e) {
        return post("/__vesko/dialog", { id: d.id, ok: false, value: String(e) });
      })
      .catch(function () {});
  });
  return {
    send: function (cmd, args) {
      return post("/__vesko/ipc", { cmd: cmd, args: args })
        .then(function (r) {
          if (r.headers.get("content-type") !== "application/json") {
            return r.text().then(function (t) { throw t || ("HTTP " + r.status); });
          }
          return r.json();
        })
        .then(function (a) {
          if (a.ok) return a.value;
          throw a.value;
        });
    }
  };
})())JS";
}

// Set by serve_ipc only around app->invoke, so a dialog command handled on this thread during that
// invoke can read which page asked. Everywhere else it is empty.
thread_local std::string t_calling_page;

// Longest wait for a client that takes no bytes of its answer.
constexpr net::Millis kWriteTimeout{30000};
// Longest wait for a request body as a whole. Only a caller that has shown
// the secret gets this far, and a page's calls are small and come from this
// machine at once; the bound keeps a stalled body from holding a place long.
constexpr net::Millis kBodyTimeout{5000};

// Any failure or timeout in send_all becomes false; callers stop writing to that socket.
bool write_all(const Socket& socket, std::string_view data) {
  return bool(net::send_all(socket.fd(), data, kWriteTimeout));
}

// What the front end's connections may cost: a page needs a handful at once
// (its event stream, a few calls, its assets).
net::ServerOptions connection_limits() {
  // These limits hold for every connection, including event streams, which stay open for as long
  // as their page does.
  net::ServerOptions limits;
  limits.max_head_bytes = kMaxHeadBytes;
  limits.head_timeout = net::Millis(30000);
  limits.max_connections = 256;
  limits.max_workers = 64;
  return limits;
}

}  // namespace

// Held by shared_ptr so the dialog backend and the page sink can keep weak_ptrs and do nothing
// once it is gone. Server handlers use a plain pointer instead, as run explains.
struct BrowserFrontEnd::Impl : std::enable_shared_from_this<BrowserFrontEnd::Impl> {
  BrowserOptions options;
  std::string secret;
  std::uint16_t port = 0;
  std::optional<net::HttpServer> server;
  vesko::App* app = nullptr;

  // invoke_mutex orders non-fs commands. `mutex` guards stopping, streams, next_stream, dialogs,
  // next_dialog, and each Stream's queue and closed flag.
  std::mutex invoke_mutex;
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;

  // One per open event-stream connection. Its queue holds fully framed messages that broadcast and
  // request_dialog add and that only that connection's serve_events thread removes.
  struct Stream {
    std::string page;
    std::deque<std::string> queue;
    bool closed = false;
    int fd = -1;
  };
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
  std::uint64_t next_stream = 1;

  struct PendingDialog {
    vesko::Responder responder;
    // Compared only for identity when the stream closes, to find the dialogs it owed; it is never
    // dereferenced.
    const Stream* stream = nullptr;  // the page asked to answer it
  };
  std::map<std::uint64_t, PendingDialog> dialogs;
  std::uint64_t next_dialog = 1;

  // ---- events and dialog requests to pages

  void push(const std::shared_ptr<Stream>& stream, const std::string& message) {
    // Callers hold `mutex` and notify `changed` afterwards.
    stream->queue.push_back(message);
  }

  void broadcast(const std::string& kind, const std::string& data) {
    // A server-sent event: an "event:" line naming the kind, a "data:" line, and a blank line that
    // ends it.
    std::string message = "event: " + kind + "\ndata: " + data + "\n\n";
    std::lock_guard lock(mutex);
    for (auto& [id, stream] : streams) push(stream, message);
    changed.notify_all();
  }

  // Sends a dialog request to the page that made the call (or any open page);
  // false when no page is listening.
  bool request_dialog(const std::string& page, const std::string& command, Json args,
                      vesko::Responder responder) {
    std::lock_guard lock(mutex);
    std::shared_ptr<Stream> target;
    for (auto& [id, stream] : streams) {
      if (stream->closed) continue;
      // The first open stream becomes the fallback, and any open stream whose page id matches
      // replaces it. With several matches, the last in id order wins.
      if (!target || stream->page == page) target = stream;
    }
    if (!target) return false;
    // Ids start at 1 and are never reused, so a late or repeated answer cannot resolve a different
    // dialog.
    std::uint64_t id = next_dialog++;
    dialogs.emplace(id, PendingDialog{std::move(responder), target.get()});
    Json data = Json::object();
    data["id"] = id;
    data["command"] = command;
    data["args"] = std::move(args);
    push(target, "event: vesko-dialog\ndata: " + json_text(data) + "\n\n");
    changed.notify_all();
    return true;
  }

  // ---- HTTP

  std::string host_ok_1() const { return "127.0.0.1:" + std::to_string(port); }
  std::string host_ok_2() const { return "localhost:" + std::to_string(port); }

  void respond(const Socket& socket, int status, const std::string& type, const std::string& body,
               const std::string& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head +=
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    head += extra;
    head += "\r\n";
    // The body is written only if the whole head went out.
    if (write_all(socket, head)) write_all(socket, body);
  }

  void refuse(const Socket& socket, int status, const std::string& why) {
    respond(socket, status, "text/plain; charset=utf-8", why + "\n");
  }

  // The checks every request passes: the Host names our loopback address and
  // port, and a browser's Origin and Sec-Fetch-Site (when sent) are our own.
  std::optional<std::pair<int, std::string>> check_request_source(const HttpRequest& request) {
    const std::string* host = request.header("host");
    if (!host || (*host != host_ok_1() && *host != host_ok_2())) {
      return std::make_pair(421, std::string("This server answers only to ") + host_ok_1());
    }
    // Origin and Sec-Fetch-Site are checked only when present. A request without them passes this
    // step and still needs the secret where the path requires it.
    if (const std::string* origin = request.header("origin")) {
      if (*origin != "http://" + host_ok_1() && *origin != "http://" + host_ok_2()) {
        return std::make_pair(403, std::string("Cross-origin requests are refused"));
      }
    }
    if (const std::string* site = request.header("sec-fetch-site")) {
      // "none" is the value sent for a navigation the user started, such as opening the printed
      // URL.
      if (*site != "same-origin" && *site != "none") {
        return std::make_pair(403, std::string("Cross-site requests are refused"));
      }
    }
    return std::nullopt;
  }

  bool has_secret_header(const HttpRequest& request) const {
    const std::string* key = request.header("x-vesko-key");
    return key && same_secret(*key, secret);
  }

  bool has_secret_query(const HttpRequest& request) const {
    auto it = request.query.find("key");
    return it != request.query.end() && same_secret(it->second, secret);
  }

  static bool is_json(const HttpRequest& request) {
    const std::string* type = request.header("content-type");
    if (!type) return false;
    std::string_view t = *type;
    // Only the media type before ';' counts, with trailing spaces dropped: "application/json ;
    // charset=utf-8" is accepted.
    t = t.substr(0, t.find(';'));
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t == "application/json";
  }

  std::string document_with_bridge(std::string html) {
    // Page scripts follow the bridge, in the order the host settings list them.
    std::string scripts = "<script>" + bridge_script(browser_transport(secret)) + "</script>";
    for (const auto& script : host_settings(app->context()).page_scripts) {
      scripts += "<script>" + script + "</script>";
    }
    // The bridge goes first in the head so it runs before any page script.
    auto head = html.find("<head>");
    if (head == std::string::npos) {
      html.insert(0, scripts);
    } else {
      // 6 is the length of "<head>", so the scripts land right after the tag. Only that exact
      // lowercase tag with no attributes matches; otherwise the scripts are prepended to the
      // document.
      html.insert(head + 6, scripts);
    }
    return html;
  }

  void serve_get(const Socket& socket, const HttpRequest& request) {
    if (request.path == "/__vesko/events") return serve_events(socket, request);
    // Only the document needs the key in its query. Its assets are fetched by plain URLs and are
    // served without it.
    bool document = request.path == "/" || request.path == "/index.html";
    if (document && !has_secret_query(request)) {
      return refuse(socket, 403, "Open the address that tervanolix printed when it started");
    }
    const auto& assets = app->context().assets;
    // When the app has no asset callback, every path gets 404.
    auto asset = assets ? assets(request.path) : std::nullopt;
    if (!asset) return refuse(socket, 404, "Not found");
    std::string body(asset->bytes.begin(), asset->bytes.end());
    std::string type = asset->mime_type;
    if (document) body = document_with_bridge(std::move(body));
    if (type == "text/html" || type == "text/javascript" || type == "text/css") {
      type += "; charset=utf-8";
    }
    std::string extra;
    for (const auto& [name, value] : asset->headers) extra += name + ": " + value + "\r\n";
    // A HEAD answer carries the GET answer's type, length and asset headers, bridge included in
    // the length, but no body.
    if (request.method == "HEAD") {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n" + extra + "\r\n";
      write_all(socket, head);
      return;
    }
    respond(socket, 200, type, body, extra);
  }

  void serve_events(const Socket& socket, const HttpRequest& request) {
    if (!has_secret_query(request)) return refuse(socket, 403, "Missing or wrong key");
    // The stream is registered before its header is written, so events broadcast meanwhile are
    // queued rather than lost.
    auto stream = std::make_shared<Stream>();
    auto page = request.query.find("page");
    if (page != request.query.end()) stream->page = page->second;
    stream->fd = socket.fd();
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = next_stream++;
      streams.emplace(id, stream);
    }
    bool ok = write_all(
        socket,
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: open\n\n");
    // The mutex is held except while writing, so broadcast and request_dialog never wait on a slow
    // client.
    std::unique_lock lock(mutex);
    while (ok && !stopping) {
      if (stream->queue.empty()) {
        // A comment now and then finds a page that went away.
        if (!changed.wait_for(lock, std::chrono::seconds(15),
                              [&] { return stopping || !stream->queue.empty(); })) {
          lock.unlock();
          ok = write_all(socket, ": keep-alive\n\n");
          lock.lock();
        }
        continue;
      }
      // The message is taken off the queue before unlocking; if the write fails, it is dropped
      // with the stream.
      std::string message = std::move(stream->queue.front());
      stream->queue.pop_front();
      lock.unlock();
      ok = write_all(socket, message);
      lock.lock();
    }
    // Marked closed and erased under the lock, so request_dialog can no longer choose this stream.
    stream->closed = true;
    streams.erase(id);
    // Dialogs left to a page that went away will not be answered by it.
    std::vector<vesko::Responder> orphans;
    // Dialogs owed by this stream are collected under the lock and rejected after unlocking, so
    // responder callbacks never run with `mutex` held.
    for (auto it = dialogs.begin(); it != dialogs.end();) {
      if (it->second.stream == stream.get()) {
        orphans.push_back(std::move(it->second.responder));
        it = dialogs.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& responder : orphans)
      responder.reject("The page closed before the dialog was answered");
  }

  void serve_ipc(const Socket& socket, const HttpRequest& request) {
    if (!has_secret_header(request)) return refuse(socket, 403, "Missing or wrong key");
    if (!is_json(request)) return refuse(socket, 415, "Calls are JSON");
    auto parsed = vesko::parse_json_input(request.body);
    // Over-deep JSON is answered as a failed call in JSON, so the page's send rejects with the
    // message instead of HTTP error text.
    if (!parsed && parsed.error().kind == vesko::JsonInputError::Kind::TooDeep) {
      return respond(socket, 200, "application/json",
                     json_text({{"ok", false}, {"value", parsed.error().message}}));
    }
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") ||
        !(*parsed)["cmd"].is_string()) {
      return refuse(socket, 400, "A call is {\"cmd\": name, \"args\": object}");
    }
    Json& body = *parsed;
    std::string cmd = body["cmd"].get<std::string>();
    // Moved, never copied, on its way to the command: this thread's stack is small.
    Json args = Json::object();
    // A call without "args" gets an empty object.
    if (auto it = body.find("args"); it != body.end()) args = std::move(*it);

    // Shared by this thread and the responder, which may be called during invoke or later on
    // another thread; the shared_ptr keeps it alive for whichever finishes last.
    struct Waiter {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      std::optional<vesko::Answer> answer;
    };
    auto waiter = std::make_shared<Waiter>();
    vesko::Responder responder([waiter](std::optional<vesko::Answer> answer) {
      std::lock_guard lock(waiter->mutex);
      waiter->answer = std::move(answer);
      waiter->done = true;
      waiter->cv.notify_all();
    });
    const std::string* page = request.header("x-vesko-page");
    {
      // The command handler takes calls one at a time, as from a window's
      // event loop: get_file_serve_url's look-up and registration rely on it.
      // File reads need no such order and may take a while: they go alone.
      std::unique_lock one_at_a_time(invoke_mutex, std::defer_lock);
      // rfind(..., 0) == 0 tests for the prefix, so "plugin:fs|..." commands run without taking
      // invoke_mutex.
      if (cmd.rfind("plugin:fs|", 0) != 0) one_at_a_time.lock();
      t_calling_page = page ? *page : std::string();
      // The responder and args are moved in; the answer arrives only through the waiter.
      app->invoke(cmd, std::move(args), vesko::InvokeAccess{}, std::move(responder));
      t_calling_page.clear();
    }

    std::unique_lock lock(waiter->mutex);
    // Wakes every 200 ms to look at `stopping`, so a command that never answers frees this thread
    // at shutdown, which answers 503.
    while (!waiter->done) {
      waiter->cv.wait_for(lock, std::chrono::milliseconds(200));
      std::lock_guard state(mutex);
      if (stopping) break;
    }
    if (!waiter->done) return refuse(socket, 503, "The program is stopping");
    Json reply = Json::object();
    // A responder called with no answer becomes a failed call naming the command.
    if (!waiter->answer) {
      reply["ok"] = false;
      reply["value"] = "Command " + cmd + " ended without an answer";
    } else {
      reply["ok"] = waiter->answer->ok;
      reply["value"] = std::move(waiter->answer->value);
    }
    // The waiter's lock is released before writing to a possibly slow client.
    lock.unlock();
    respond(socket, 200, "application/json", json_text(reply));
  }

  void serve_dialog_answer(const Socket& socket, const HttpRequest& request) {
    if (!has_secret_header(request)) return refuse(socket, 403, "Missing or wrong key");
    if (!is_json(request)) return refuse(socket, 415, "Answers are JSON");
    auto parsed = vesko::parse_json_input(request.body);
    if (!parsed && parsed.error().kind == vesko::JsonInputError::Kind::TooDeep) {
      return refuse(socket, 400, parsed.error().message);
    }
    if (!parsed || !parsed->is_object() || !parsed->contains("id") ||
        !(*parsed)["id"].is_number_unsigned()) {
      return refuse(socket, 400, "An answer is {\"id\": number, \"ok\": bool, \"value\": any}");
    }
    Json& body = *parsed;
    vesko::Responder responder;
    {
      std::lock_guard lock(mutex);
      auto it = dialogs.find(body["id"].get<std::uint64_t>());
      // Unknown and already answered ids both get 404. Removing the entry under the lock lets each
      // dialog be resolved only once.
      if (it == dialogs.end()) return refuse(socket, 404, "No such dialog");
      responder = std::move(it->second.responder);
      dialogs.erase(it);
    }
    Json value = nullptr;
    if (auto it = body.find("value"); it != body.end()) value = std::move(*it);
    // A missing "ok" counts as success; otherwise only a JSON true does.
    bool ok = !body.contains("ok") || body["ok"] == true;
    if (ok) {
      responder.resolve(std::move(value));
    } else {
      responder.reject(std::move(value));
    }
    // An empty type omits Content-Type from the 204.
    respond(socket, 204, "", "");
  }

  // Every refusal is decided from the head alone, before any body is waited
  // for: a client that has not shown the secret is answered at once, and what
  // it still sends is dropped by the connection layer without a thread.
  void serve(net::Connection& connection) {
    const Socket& socket = connection.socket;
    // An error with status 0 gets no reply at all.
    auto request = request_head(connection);
    if (!request) {
      if (request.error().status != 0) {
        // A refused head may be followed by a body that nobody reads.
        connection.expects_more = true;
        refuse(socket, request.error().status, request.error().reason);
      }
      return;
    }
    // Tells the connection layer that a body may follow, so bytes left unread after a refusal are
    // handled there.
    connection.expects_more = request->content_length > 0;
    if (auto refused = check_request_source(*request)) {
      return refuse(socket, refused->first, refused->second);
    }
    const std::string& method = request->method;
    const bool call = request->path == "/__vesko/ipc";
    if (call || request->path == "/__vesko/dialog") {
      // Method, secret and content type are all checked before read_body, so a refused client
      // never makes this thread wait for its body.
      if (method != "POST") return refuse(socket, 405, "Use POST");
      if (!has_secret_header(*request)) return refuse(socket, 403, "Missing or wrong key");
      if (!is_json(*request))
        return refuse(socket, 415, call ? "Calls are JSON" : "Answers are JSON");
      // On a failed or timed-out body read, nothing more is sent from here.
      if (!read_body(connection, *request, kBodyTimeout)) return;
      // The body has been read, so no further bytes are expected on this connection.
      connection.expects_more = false;
      return call ? serve_ipc(socket, *request) : serve_dialog_answer(socket, *request);
    }
    if (method != "GET" && method != "HEAD") return refuse(socket, 405, "Use GET");
    serve_get(socket, *request);
  }
};

namespace {

// Handles the five dialog commands by sending each to a page over its event stream; any other
// command returns false. It holds a weak_ptr so it does not keep the front end alive.
class BrowserDialogBackend final : public vesko::PluginBackend {
 public:
  explicit BrowserDialogBackend(std::weak_ptr<BrowserFrontEnd::Impl> impl)
      : impl_(std::move(impl)) {}
  bool handle(const std::string& command, vesko::Invoke& invoke) override {
    if (command != "open" && command != "save" && command != "message" && command != "confirm" &&
        command != "ask") {
      return false;
    }
    auto impl = impl_.lock();
    if (!impl ||
        !impl->request_dialog(t_calling_page, command, std::move(invoke.args), invoke.responder)) {
      invoke.responder.reject("No page is open to show the dialog");
    }
    // True means the command was taken, including when it was rejected.
    return true;
  }

 private:
  std::weak_ptr<BrowserFrontEnd::Impl> impl_;
};

}  // namespace

BrowserFrontEnd::BrowserFrontEnd(BrowserOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

BrowserFrontEnd::~BrowserFrontEnd() { stop(); }

// May run before, during or after run. Setting `stopping` under the lock is what run checks before
// storing the server. Shutting down the stream sockets fails their pending writes, and the notify
// wakes streams waiting for messages.
void BrowserFrontEnd::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->stopping = true;
  if (impl_->server) impl_->server->stop();
  for (auto& [id, stream] : impl_->streams) {
    if (stream->fd >= 0) ::shutdown(stream->fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
}

int BrowserFrontEnd::run(vesko::App& app) {
  Impl& impl = *impl_;
  impl.app = &app;
  impl.secret = make_launch_secret();
  if (impl.secret.empty()) {
    std::fprintf(stderr, "tervanolix: no random source for the page's secret\n");
    return 1;
  }
  auto listener = net::listen_loopback(impl.options.port, 64);
  if (!listener) {
    std::fprintf(stderr, "tervanolix: browser front end bind: %s\n",
                 os_error_text(listener.error()).c_str());
    return 1;
  }
  // The port is read from the bound socket, and this value feeds the Host and Origin checks and
  // the printed URL.
  auto port = net::local_port(*listener);
  if (!port) {
    std::fprintf(stderr, "tervanolix: browser front end bind: %s\n", port.error().c_str());
    return 1;
  }
  impl.port = *port;
  // Handlers run only inside the server's run() below, which outlives every
  // one of them, so the plain pointer stays valid for each.
  auto server = net::HttpServer::create(
      std::move(*listener), connection_limits(), head_is_whole,
      [self = &impl](net::Connection& connection) { self->serve(connection); });
  if (!server) {
    std::fprintf(stderr, "tervanolix: browser front end: %s\n", server.error().c_str());
    return 1;
  }
  {
    std::lock_guard lock(impl.mutex);
    // A stop that came before this point ends run without serving.
    if (impl.stopping) return 0;
    impl.server.emplace(std::move(*server));
  }

  auto tables = std::make_shared<const AccessTables>(build_access_tables());
  // Both backends are registered before run_setup, so setup and every later call find them.
  app.set_plugin_backend("dialog", std::make_shared<BrowserDialogBackend>(impl_));
  app.set_plugin_backend("fs", std::make_shared<FsBackend>(tables));
  // The sink is removed once the server's run returns, before the streams are closed.
  auto sink = app.add_page_sink(
      [weak = std::weak_ptr<Impl>(impl_)](const std::string& event, const Json& payload) {
        // Written where it lies: a page's own event may carry any value it sent.
        if (auto impl = weak.lock()) {
          impl->broadcast("vesko-event", "{\"event\":" + json_text(event) +
                                             ",\"payload\":" + json_text(payload) + "}");
        }
      });
  auto setup = app.run_setup();
  if (!setup) vesko::fatal(setup.error().message);

  // The key in the query is what serve_get requires before it serves the document.
  std::string url = "http://127.0.0.1:" + std::to_string(impl.port) + "/?key=" + impl.secret;
  if (impl.options.print_url) {
    std::printf("Tervanolix is running at %s\n", url.c_str());
    std::fflush(stdout);
  }
  if (impl.options.on_ready) impl.options.on_ready(url);

  // Blocks until the server is stopped, normally by stop.
  impl.server->run();

  app.remove_page_sink(sink);
  std::unique_lock lock(impl.mutex);
  impl.stopping = true;
  // Shuts down any stream sockets still open, so their serve_events loops end after run returns.
  for (auto& [id, stream] : impl.streams) {
    if (stream->fd >= 0) ::shutdown(stream->fd, SHUT_RDWR);
  }
  impl.changed.notify_all();
  // Pending dialogs get no answer now; their calls are told so.
  auto dialogs = std::move(impl.dialogs);
  impl.dialogs.clear();
  lock.unlock();
  return 0;
}

}  // namespace tvx::host
