#include "net/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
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

  // A connection that the loop reads: its head still coming, or its answer
  // sent and the client's close awaited.
  struct Waiting {
    Socket socket;
    std::string received;
    std::size_t scanned = 0;
    std::size_t drained = 0;
    bool lingering = false;
    Clock::time_point deadline;
    std::list<Waiting>::iterator self;
  };

  // ---- shared by every thread, under `mutex`
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable slot_free;  // a handler ended: a place among them is free
  std::condition_variable threads_done;
  std::deque<Connection> queue;   // heads completed in the loop, waiting for a thread
  std::vector<Waiting> incoming;  // heads still coming, for the loop
  std::vector<Socket> finished;   // answered and half-closed, for the loop
  std::size_t acceptors = 0;      // threads that accept and serve
  std::size_t accepting = 0;      // of them, waiting at the listener
  std::size_t workers = 0;        // threads that serve the queue
  std::size_t idle_workers = 0;
  std::size_t busy = 0;           // handlers running: never more than max_workers
  std::size_t awaiting_slot = 0;  // acceptors holding a whole head until a place is free
  bool make_room = false;         // out of descriptors: the loop closes its oldest
  bool stopping = false;
  Socket wake;  // an eventfd that the loop waits on beside the sockets

  void signal_loop() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake.fd(), &one, sizeof one);
  }

  // ---- serving

  void serve(Connection& connection) {
    try {
      handler(connection);
    } catch (const std::exception& e) {
      options.report(std::string("thread '<unnamed>' panicked: ") + e.what());
    } catch (...) {
      options.report("thread '<unnamed>' panicked: unknown exception");
    }
  }

  // The answer is out: half-close. A client that sent nothing beyond its
  // head and has nothing waiting is done and the socket closes now. One that
  // sent more (a body, a second request) may still be sending: the loop reads
  // and drops what comes until the client closes too, so that the close never
  // turns into a reset that cuts the answer on its way.
  void finish(Socket socket, bool sent_more) {
    if (!socket) return;
    ::shutdown(socket.fd(), SHUT_WR);
    const Drain drain = drain_now(socket.fd());
    if (drain == Drain::closed || (drain == Drain::empty && !sent_more)) return;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      finished.push_back(std::move(socket));
    }
    signal_loop();
  }

  enum class Drain { closed, empty, more };

  // Reads and drops what the client has sent: `closed` once it has closed
  // (or reset) its side or sent more than is worth reading, `empty` when
  // nothing was waiting, `more` when bytes were.
  Drain drain_now(int fd) const {
    std::size_t drained = 0;
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        drained += static_cast<std::size_t>(n);
        if (drained > options.max_linger_bytes) return Drain::closed;
        continue;
      }
      if (n == 0) return Drain::closed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Drain::closed;
      return drained == 0 ? Drain::empty : Drain::more;
    }
  }

  bool place_free() const { return busy < options.max_workers; }

  // With the lock held and a place free. Whoever ends a handler looks at the
  // queue next (see serve_queue), so a queued connection never waits for a
  // place that is free.
  void serve_and_finish(Connection& connection, std::unique_lock<std::mutex>& lock) {
    ++busy;
    lock.unlock();
    serve(connection);
    finish(std::move(connection.socket),
           connection.received.size() > connection.head_bytes || connection.expects_more);
    lock.lock();
    --busy;
    if (awaiting_slot > 0) slot_free.notify_all();
    if (stopping) threads_done.notify_all();
  }

  // Serves what the queue holds while places are free; with the lock held.
  void serve_queue(std::unique_lock<std::mutex>& lock) {
    while (!queue.empty() && !stopping && place_free()) {
      Connection connection = std::move(queue.front());
      queue.pop_front();
      serve_and_finish(connection, lock);
    }
  }

  // ---- acceptors
  //
  // Threads wait at the listener together, as many as are needed to keep one
  // waiting there: the thread that accepts a connection whose head has come
  // whole serves it itself, with no hand-over between threads. A head that
  // is still coming goes to the loop and costs no thread.

  int start_acceptor() {
    return options.start_thread([self = shared_from_this()] { self->accept_loop(); });
  }

  void accept_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      serve_queue(lock);
      if (stopping) break;
      ++accepting;
      lock.unlock();
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      const int err = errno;
      lock.lock();
      --accepting;
      if (fd < 0) {
        if (stopping) break;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          // Waited a while for nothing: one waiting thread is enough.
          if (accepting > 0) break;
          continue;
        }
        if (err == EINTR || err == ECONNABORTED) continue;
        // Out of descriptors or memory, or stranger: ask the loop for room
        // and wait a little instead of spinning on an error that lasts.
        make_room = true;
        lock.unlock();
        signal_loop();
        std::this_thread::sleep_for(kAcceptBackoff);
        lock.lock();
        continue;
      }
      Socket socket(fd);
      lock.unlock();
      std::optional<Connection> ready = read_first(std::move(socket));
      lock.lock();
      // A server that stopped meanwhile serves nothing more.
      if (!ready || stopping) continue;
      // This thread is about to serve: keep another one at the listener.
      if (accepting == 0 && acceptors < options.max_workers) {
        ++acceptors;
        lock.unlock();
        // Refused: this thread still serves its connection and then waits at
        // the listener again.
        const int spawn_err = start_acceptor();
        if (spawn_err != 0) options.report("failed to spawn thread: " + os_error_text(spawn_err));
        lock.lock();
        if (spawn_err != 0) --acceptors;
        // The lock was let go: a server that stopped meanwhile may already have
        // stopped waiting for its handlers.
        if (stopping) continue;
      }
      // Every place taken: hold the connection until one is free, as the
      // queue's connections wait for theirs.
      if (!place_free()) {
        ++awaiting_slot;
        slot_free.wait(lock, [&] { return stopping || place_free(); });
        --awaiting_slot;
        if (stopping) continue;
      }
      serve_and_finish(*ready, lock);
    }
    --acceptors;
    threads_done.notify_all();
  }

  // What has come of the head right after the accept: the whole head (the
  // usual case), or nothing when the rest goes to the loop.
  std::optional<Connection> read_first(Socket socket) {
    Waiting waiting{std::move(socket), {}, 0, 0, false, Clock::now() + options.head_timeout, {}};
    if (auto connection = read_head(waiting)) return connection;
    {
      std::lock_guard lock(mutex);
      if (stopping) return std::nullopt;
      incoming.push_back(std::move(waiting));
    }
    signal_loop();
    return std::nullopt;
  }

  // Reads what has come; the connection once its head is whole, the stream
  // ended or reading failed.
  std::optional<Connection> read_head(Waiting& waiting) {
    char chunk[kReadChunk];
    auto done = [&](Connection::Stop stop, Connection::Failure error = {}) {
      return Connection{std::move(waiting.socket), std::move(waiting.received), stop,
                        std::move(error), waiting.scanned};
    };
    for (;;) {
      const ssize_t n = ::recv(waiting.socket.fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        waiting.received.append(chunk, static_cast<std::size_t>(n));
        if (head_complete(waiting.received, waiting.scanned)) {
          return done(Connection::Stop::head_complete);
        }
        if (waiting.received.size() > options.max_head_bytes) {
          return done(
              Connection::Stop::failed,
              {Connection::Failure::Kind::too_large,
               "request head longer than " + std::to_string(options.max_head_bytes) + " bytes"});
        }
        continue;
      }
      if (n == 0) return done(Connection::Stop::end_of_stream);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return done(Connection::Stop::failed,
                  {Connection::Failure::Kind::read_error, os_error_text(errno)});
    }
  }

  // ---- workers for heads that the loop completed

  // Sees that every queued connection that has a free place has a thread on
  // the way; the others are taken by the threads whose handlers end. A
  // refused thread drops one queued connection: its client sees a close, the
  // server goes on.
  void staff() {
    std::unique_lock lock(mutex);
    const std::size_t places = options.max_workers - std::min(busy, options.max_workers);
    const std::size_t wanted = std::min(queue.size(), places);
    if (wanted <= idle_workers) {
      for (std::size_t i = 0; i < wanted; ++i) work_ready.notify_one();
      return;
    }
    work_ready.notify_all();
    if (workers >= options.max_workers) return;
    ++workers;
    lock.unlock();
    const int err = options.start_thread([self = shared_from_this()] { self->work(); });
    if (err == 0) return;
    lock.lock();
    --workers;
    std::optional<Connection> dropped;
    if (!queue.empty()) {
      dropped = std::move(queue.back());
      queue.pop_back();
    }
    lock.unlock();
    options.report("failed to spawn thread: " + os_error_text(err));
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      serve_queue(lock);
      if (stopping) break;
      ++idle_workers;
      const bool woken = work_ready.wait_for(
          lock, options.worker_idle, [&] { return stopping || (!queue.empty() && place_free()); });
      --idle_workers;
      if (!woken || stopping) break;
    }
    --workers;
    threads_done.notify_all();
  }

  // ---- the loop (the thread of run() only)

  std::list<Waiting> heads;      // by deadline: reading a head
  std::list<Waiting> lingering;  // by deadline: answered, reading until the client's close
  Socket epoll;
  int wake_tag = 0;
  std::optional<Clock::time_point> retry_acceptor;  // none at the listener: try again then

  bool add(int fd, void* tag) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = tag;
    return ::epoll_ctl(epoll.fd(), EPOLL_CTL_ADD, fd, &e) == 0;
  }

  // Makes room by closing the connection that has waited longest: a finished
  // one first, else one still sending its head.
  bool evict_oldest() {
    if (!lingering.empty()) {
      lingering.pop_front();  // closing the socket takes it out of the epoll set
      return true;
    }
    if (!heads.empty()) {
      heads.pop_front();
      return true;
    }
    return false;
  }

  // Takes a connection into the loop; nothing when it cannot be watched.
  std::optional<std::list<Waiting>::iterator> hold(std::list<Waiting>& list, Waiting waiting) {
    // At the cap a new connection displaces the oldest waiting one.
    if (heads.size() + lingering.size() >= options.max_connections) evict_oldest();
    list.push_back(std::move(waiting));
    const auto it = std::prev(list.end());
    it->self = it;
    if (add(it->socket.fd(), &*it)) return it;
    list.erase(it);
    return std::nullopt;
  }

  void complete(std::list<Waiting>::iterator it, Connection connection) {
    heads.erase(it);  // its socket moved into the connection, still open
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      queue.push_back(std::move(connection));
    }
    staff();
  }

  void read_more(std::list<Waiting>::iterator it) {
    const int fd = it->socket.fd();
    if (auto connection = read_head(*it)) {
      ::epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, fd, nullptr);
      complete(it, std::move(*connection));
    }
  }

  void drain(std::list<Waiting>::iterator it) {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(it->socket.fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        it->drained += static_cast<std::size_t>(n);
        if (it->drained > options.max_linger_bytes) return void(lingering.erase(it));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return void(lingering.erase(it));
    }
  }

  // Takes what the other threads left for the loop; false once the server stops.
  bool take_mail() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake.fd(), &count, sizeof count);
    std::vector<Waiting> heads_in;
    std::vector<Socket> finished_in;
    bool room = false;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      heads_in.swap(incoming);
      finished_in.swap(finished);
      room = std::exchange(make_room, false);
    }
    if (room) evict_oldest();
    for (auto& waiting : heads_in) {
      // Bytes that came meanwhile raise no new event of their own.
      if (const auto it = hold(heads, std::move(waiting))) read_more(*it);
    }
    for (auto& socket : finished_in) {
      const auto it = hold(
          lingering,
          Waiting{std::move(socket), {}, 0, 0, true, Clock::now() + options.linger_timeout, {}});
      if (it) drain(*it);
    }
    return true;
  }

  void expire(Clock::time_point now) {
    while (!heads.empty() && heads.front().deadline <= now) {
      const auto it = heads.begin();
      ::epoll_ctl(epoll.fd(), EPOLL_CTL_DEL, it->socket.fd(), nullptr);
      complete(it, Connection{std::move(it->socket),
                              std::move(it->received),
                              Connection::Stop::failed,
                              {Connection::Failure::Kind::timed_out, os_error_text(ETIMEDOUT)},
                              it->scanned});
    }
    while (!lingering.empty() && lingering.front().deadline <= now) lingering.pop_front();
  }

  // Keeps a thread at the listener; after a refusal, tries again a little later.
  void keep_an_acceptor(Clock::time_point now) {
    if (retry_acceptor && now < *retry_acceptor) return;
    {
      std::lock_guard lock(mutex);
      if (acceptors > 0 || stopping) return;
      ++acceptors;
    }
    retry_acceptor.reset();
    if (const int err = start_acceptor(); err != 0) {
      options.report("failed to spawn thread: " + os_error_text(err));
      std::lock_guard lock(mutex);
      --acceptors;
      retry_acceptor = now + kAcceptBackoff;
    }
  }

  int wait_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next = retry_acceptor;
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
    // A connection is accepted once its first bytes are there (or it closes,
    // or a second has passed), so the accepting thread finds its head whole.
    const int defer_seconds = 1;
    ::setsockopt(listener.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds,
                 sizeof defer_seconds);
    // A thread that has waited this long at the listener may end (when
    // another one waits there too).
    const timeval idle{static_cast<time_t>(options.worker_idle.count() / 1000),
                       static_cast<suseconds_t>(options.worker_idle.count() % 1000 * 1000)};
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    if (!add(wake.fd(), &wake_tag)) return errno;
    return 0;
  }

  void loop() {
    epoll_event events[128];
    for (;;) {
      keep_an_acceptor(Clock::now());
      const int n = ::epoll_wait(epoll.fd(), events, 128, wait_ms(Clock::now()));
      if (n < 0 && errno != EINTR) {
        options.report("event loop: " + os_error_text(errno));
        std::this_thread::sleep_for(kAcceptBackoff);
        continue;
      }
      bool mail = false;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &wake_tag) {
          mail = true;
          continue;
        }
        // Only this event's own connection can close while the round's
        // events are handled; the mail (which can displace the oldest
        // connections) and expiry come after them.
        auto* waiting = static_cast<Waiting*>(tag);
        if (waiting->lingering) {
          drain(waiting->self);
        } else {
          read_more(waiting->self);
        }
      }
      if (mail && !take_mail()) return;
      expire(Clock::now());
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
  core.loop();
  // Threads waiting at the listener wake to find the server stopping.
  ::shutdown(core.listener.fd(), SHUT_RDWR);
  core.heads.clear();
  core.lingering.clear();
  std::unique_lock lock(core.mutex);
  core.queue.clear();
  core.incoming.clear();
  core.finished.clear();
  core.work_ready.notify_all();
  core.slot_free.notify_all();
  core.threads_done.wait(lock, [&] { return core.busy == 0; });
}

void HttpServer::stop() const {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->work_ready.notify_all();
    core_->slot_free.notify_all();
  }
  core_->signal_loop();
}

}  // namespace tvx::net
