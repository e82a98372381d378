#include "net/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/file.hpp"

namespace tvx::net {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;
// A lasting accept failure (out of descriptors) is retried after this pause.
constexpr Millis kAcceptBackoff{100};
constexpr std::size_t kReadChunk = 16 * 1024;

struct ThreadStart {
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->body();
  return nullptr;
}

}  // namespace

void report_line(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int start_detached_thread(std::function<void()> body) noexcept {
  std::unique_ptr<ThreadStart> start;
  try {
    start = std::make_unique<ThreadStart>(ThreadStart{std::move(body)});
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  pthread_attr_t attr;
  if (const int err = pthread_attr_init(&attr); err != 0) return err;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (err == 0) start.release();
  return err;
}

struct HttpServer::Core : std::enable_shared_from_this<HttpServer::Core> {
  Core(Socket listener_socket, ServerOptions server_options, HeadComplete complete, Handler handle)
      : listener(std::move(listener_socket)),
        options(std::move(server_options)),
        head_complete(std::move(complete)),
        handler(std::move(handle)) {
    if (!options.start_thread) options.start_thread = start_detached_thread;
    if (!options.report) options.report = report_line;
    options.max_connections = std::max<std::size_t>(options.max_connections, 1);
    options.max_workers = std::max<std::size_t>(options.max_workers, 1);
  }

  const Socket listener;
  ServerOptions options;
  const HeadComplete head_complete;
  const Handler handler;

  // ---- shared between the loop and the workers, under `mutex`
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable workers_done;
  std::deque<Connection> queue;    // heads complete, waiting for a worker
  std::vector<Socket> finished;    // answered, half-closed, back to the loop
  std::size_t closed_outside = 0;  // connections closed off the loop since it last looked
  std::size_t live_workers = 0;
  std::size_t starting_workers = 0;  // started, not yet at work
  std::size_t idle_workers = 0;
  std::size_t busy_workers = 0;
  bool leading = false;  // a worker runs the event loop
  bool stopping = false;
  bool waiting_for_room = false;  // the loop stopped accepting at the connection cap
  Socket wake;                    // an eventfd that the loop waits on beside the sockets

  void signal_loop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.fd(), &one, sizeof one);
  }

  // ---- workers
  //
  // The workers take turns at the event loop: one of them leads, waiting for
  // connections and reading heads. When a head is whole, the leader serves it
  // itself and another worker takes over the loop, so a request costs no
  // hand-over between threads on its way to the answer. Complete requests
  // that the leader found beside its own go to the queue.

  // Sees that every queued connection and a vacant lead have a worker on the
  // way, starting workers up to the cap. A refused thread drops one queued
  // connection: its client sees a close, the server goes on.
  void staff(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      const std::size_t need = queue.size() + (leading ? 0 : 1);
      const std::size_t coming = idle_workers + starting_workers;
      if (need <= coming) {
        for (std::size_t i = 0; i < need; ++i) work_ready.notify_one();
        return;
      }
      for (std::size_t i = 0; i < idle_workers; ++i) work_ready.notify_one();
      if (live_workers >= options.max_workers) return;
      ++live_workers;
      ++starting_workers;
      lock.unlock();
      const int err = options.start_thread([self = shared_from_this()] { self->work(false); });
      lock.lock();
      if (err == 0) continue;
      --live_workers;
      --starting_workers;
      std::optional<Connection> dropped;
      if (!queue.empty()) {
        dropped = std::move(queue.back());
        queue.pop_back();
        ++closed_outside;
      }
      lock.unlock();
      options.report("failed to spawn thread: " + os_error_text(err));
      dropped.reset();
      lock.lock();
      return;
    }
  }

  void serve_and_finish(Connection& connection, std::unique_lock<std::mutex>& lock) {
    ++busy_workers;
    lock.unlock();
    serve(connection);
    finish(std::move(connection.socket));
    lock.lock();
    --busy_workers;
    if (stopping) workers_done.notify_all();
  }

  // A worker's life: serve what is queued, lead when nobody does, else wait.
  // `permanent`: the thread of run(), which ends only when the server stops.
  void work(bool permanent) {
    std::unique_lock lock(mutex);
    if (!permanent) --starting_workers;
    while (!stopping) {
      if (!queue.empty()) {
        Connection connection = std::move(queue.front());
        queue.pop_front();
        serve_and_finish(connection, lock);
        continue;
      }
      if (!leading) {
        leading = true;
        lock.unlock();
        std::optional<Connection> connection = lead();
        lock.lock();
        leading = false;
        if (!connection) break;
        staff(lock);
        serve_and_finish(*connection, lock);
        continue;
      }
      ++idle_workers;
      const bool woken = work_ready.wait_for(
          lock, options.worker_idle, [&] { return stopping || !queue.empty() || !leading; });
      --idle_workers;
      if (!woken && !permanent) break;
    }
    --live_workers;
    workers_done.notify_all();
  }

  void serve(Connection& connection) {
    try {
      handler(connection);
    } catch (const std::exception& e) {
      options.report(std::string("thread '<unnamed>' panicked: ") + e.what());
    } catch (...) {
      options.report("thread '<unnamed>' panicked: unknown exception");
    }
  }

  // The answer is out: half-close, and let the loop read what the client still
  // sends until it closes too.
  void finish(Socket socket) {
    if (socket) ::shutdown(socket.fd(), SHUT_WR);
    // A client that has closed already needs no lingering.
    const bool done = !socket || drained_to_end(socket.fd());
    if (done) socket.close();
    {
      std::lock_guard lock(mutex);
      if (!done && !stopping) {
        finished.push_back(std::move(socket));
      } else {
        ++closed_outside;
        // The loop learns of a close at its next wake; only a loop that waits
        // for room to accept needs waking for it.
        if (!waiting_for_room) return;
      }
    }
    signal_loop();
  }

  // Reads and drops what the client has sent; true when it has closed (or
  // reset) its side, or sent more than is worth reading.
  bool drained_to_end(int fd) const {
    std::size_t drained = 0;
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        if (drained > options.max_linger_bytes) return true;
        continue;
      }
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // ---- the loop's own state (loop thread only)

  struct Waiting {
    Socket socket;
    std::string received;
    std::size_t scanned = 0;
    std::size_t drained = 0;
    bool lingering = false;
    bool in_epoll = false;
    Clock::time_point deadline;
    std::list<Waiting>::iterator self;
  };
  std::list<Waiting> heads;      // by deadline: reading a head
  std::list<Waiting> lingering;  // by deadline: answered, reading until the client's close
  std::deque<Connection> ready;  // heads found whole in this round
  std::size_t open = 0;          // every connection not yet closed, wherever it is
  bool listening = true;
  std::optional<Clock::time_point> resume_at;  // accepting paused until then
  Socket epoll;
  int listener_tag = 0;
  int wake_tag = 0;

  bool add(int fd, void* tag, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    return ::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, fd, &e) == 0;
  }

  void set_listening(bool on) {
    if (listening == on) return;
    epoll_event e{};
    e.events = on ? std::uint32_t{EPOLLIN} : 0u;
    e.data.ptr = &listener_tag;
    ::epoll_ctl(epoll.fd(), EPOLL_CTL_MOD, listener.fd(), &e);
    listening = on;
  }

  void close_waiting(std::list<Waiting>& list, std::list<Waiting>::iterator it) {
    list.erase(it);  // closing the socket takes it out of the epoll set
    --open;
  }

  // Makes room by closing the connection that has waited longest: a finished
  // one first, else one still sending its head.
  bool evict_oldest() {
    if (!lingering.empty()) {
      close_waiting(lingering, lingering.begin());
      return true;
    }
    if (!heads.empty()) {
      close_waiting(heads, heads.begin());
      return true;
    }
    return false;
  }

  // At the connection cap: counts the closes of the workers, else closes the
  // oldest waiting connection. False when neither frees a place; the loop is
  // then woken by the next close.
  bool make_room() {
    {
      std::lock_guard lock(mutex);
      open -= std::min(open, closed_outside);
      closed_outside = 0;
      if (open < options.max_connections) return true;
      if (heads.empty() && lingering.empty()) {
        waiting_for_room = true;
        return false;
      }
    }
    return evict_oldest();
  }

  void hand_over(std::list<Waiting>::iterator it, Connection::Stop stop, std::string error = {}) {
    if (it->in_epoll) ::epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, it->socket.fd(), nullptr);
    ready.push_back(
        Connection{std::move(it->socket), std::move(it->received), stop, std::move(error)});
    heads.erase(it);
  }

  // Reads what has come; true when the connection went to `ready`.
  bool read_head(std::list<Waiting>::iterator it) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(it->socket.fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        it->received.append(chunk, static_cast<std::size_t>(n));
        if (head_complete(it->received, it->scanned)) {
          hand_over(it, Connection::Stop::head_complete);
          return true;
        }
        if (it->received.size() > options.max_head_bytes) {
          hand_over(
              it, Connection::Stop::failed,
              "request head longer than " + std::to_string(options.max_head_bytes) + " bytes");
          return true;
        }
        continue;
      }
      if (n == 0) {
        hand_over(it, Connection::Stop::end_of_stream);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      hand_over(it, Connection::Stop::failed, os_error_text(errno));
      return true;
    }
  }

  void drain(std::list<Waiting>::iterator it) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(it->socket.fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        it->drained += static_cast<std::size_t>(n);
        if (it->drained > options.max_linger_bytes) return close_waiting(lingering, it);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close_waiting(lingering, it);
    }
  }

  void accept_all() {
    while (listening) {
      if (open >= options.max_connections && !make_room()) {
        // Every connection is with a worker: accept again when one is closed.
        set_listening(false);
        return;
      }
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED) continue;
        if ((err == EMFILE || err == ENFILE) && evict_oldest()) continue;
        // Out of descriptors or memory, or something stranger: wait a little
        // instead of spinning on an error that will not go away at once.
        set_listening(false);
        resume_at = Clock::now() + kAcceptBackoff;
        return;
      }
      ++open;
      heads.push_back(
          Waiting{Socket(fd), {}, 0, 0, false, false, Clock::now() + options.head_timeout, {}});
      const auto it = std::prev(heads.end());
      it->self = it;
      // The request is usually there already.
      if (read_head(it)) continue;
      it->in_epoll = add(fd, &*it, EPOLLIN);
      if (!it->in_epoll) close_waiting(heads, it);
    }
  }

  void start_lingering(Socket socket) {
    lingering.push_back(Waiting{
        std::move(socket), {}, 0, 0, true, false, Clock::now() + options.linger_timeout, {}});
    const auto it = std::prev(lingering.end());
    it->self = it;
    it->in_epoll = add(it->socket.fd(), &*it, EPOLLIN);
    if (!it->in_epoll) return close_waiting(lingering, it);
    drain(it);
  }

  // Takes what the workers sent back; false once the server stops.
  bool take_finished() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake.fd(), &count, sizeof count);
    std::vector<Socket> back;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      back.swap(finished);
      open -= std::min(open, closed_outside);
      closed_outside = 0;
    }
    for (auto& socket : back) start_lingering(std::move(socket));
    return true;
  }

  void expire(Clock::time_point now) {
    while (!heads.empty() && heads.front().deadline <= now) {
      hand_over(heads.begin(), Connection::Stop::failed, os_error_text(ETIMEDOUT));
    }
    while (!lingering.empty() && lingering.front().deadline <= now) {
      close_waiting(lingering, lingering.begin());
    }
  }

  int wait_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next = resume_at;
    auto consider = [&](const std::list<Waiting>& list) {
      if (!list.empty() && (!next || list.front().deadline < *next)) next = list.front().deadline;
    };
    consider(heads);
    consider(lingering);
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto ms = std::chrono::ceil<Millis>(*next - now).count();
    return static_cast<int>(std::min<Millis::rep>(ms, 60000));
  }

  // The loop's descriptors; the error number when the system refuses one.
  int prepare() {
    wake = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll = Socket(::epoll_create1(EPOLL_CLOEXEC));
    if (!wake || !epoll) return errno;
    // Woken for a connection only once its first bytes are there (or it
    // closes, or a second has passed), so accepting and reading the head take
    // one round of the loop.
    const int defer_seconds = 1;
    ::setsockopt(listener.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                 sizeof defer_seconds);
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (!add(listener.fd(), &listener_tag, EPOLLIN) || !add(wake.fd(), &wake_tag, EPOLLIN)) {
      return errno;
    }
    return 0;
  }

  // Runs the event loop until a request is ready to serve; nothing once the
  // server stops. Further ready requests go to the queue.
  std::optional<Connection> lead() {
    epoll_event events[128];
    for (;;) {
      if (!ready.empty()) {
        Connection first = std::move(ready.front());
        ready.pop_front();
        if (!ready.empty()) {
          std::unique_lock lock(mutex);
          for (auto& c : ready) queue.push_back(std::move(c));
          ready.clear();
          staff(lock);
        }
        return first;
      }
      const int n = ::epoll_wait(epoll.fd(), events, 128, wait_ms(Clock::now()));
      if (n < 0 && errno != EINTR) {
        options.report("event loop: " + os_error_text(errno));
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      bool accept_now = false;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listener_tag) {
          accept_now = true;
        } else if (tag == &wake_tag) {
          if (!take_finished()) return std::nullopt;
        } else {
          auto* waiting = static_cast<Waiting*>(tag);
          // Only this event's own connection can close while the round's
          // events are handled; accepting and expiry come after them.
          if (waiting->lingering) {
            drain(waiting->self);
          } else {
            read_head(waiting->self);
          }
        }
      }
      const auto now = Clock::now();
      expire(now);
      if (!listening) {
        const bool pause_over = resume_at ? now >= *resume_at : open < options.max_connections;
        if (pause_over) {
          resume_at.reset();
          set_listening(true);
          accept_now = true;
          std::lock_guard lock(mutex);
          waiting_for_room = false;
        }
      }
      if (accept_now) accept_all();
    }
  }
};

Expected<HttpServer, std::string> HttpServer::create(Socket listener, ServerOptions options,
                                                     HeadComplete head_complete, Handler handler) {
  HttpServer server;
  server.core_ = std::make_shared<Core>(std::move(listener), std::move(options),
                                        std::move(head_complete), std::move(handler));
  if (const int err = server.core_->prepare(); err != 0) return unexpected(os_error_text(err));
  return server;
}

void HttpServer::run() const {
  Core& core = *core_;
  {
    std::lock_guard lock(core.mutex);
    ++core.live_workers;
  }
  core.work(true);
  // Whatever has not been served is closed; running handlers finish first.
  std::unique_lock lock(core.mutex);
  core.work_ready.notify_all();
  core.workers_done.wait(lock, [&] { return core.busy_workers == 0 && !core.leading; });
  core.queue.clear();
  core.finished.clear();
  core.heads.clear();
  core.lingering.clear();
  core.ready.clear();
}

void HttpServer::stop() const {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->work_ready.notify_all();
  }
  core_->signal_loop();
}

}  // namespace tvx::net
