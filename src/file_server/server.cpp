#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/file.hpp"
#include "file_server/file_server.hpp"
#include "file_server/request.hpp"

namespace tvx::file_server {
namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// One whole line to standard error in a single write, so that lines of
// concurrent connections never interleave.
void report(const std::string& line) {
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

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// A blocking socket seen through poll, so that a silent peer costs at most the
// idle timeout instead of a thread forever.
class SocketStream final : public ByteStream {
 public:
  SocketStream(int fd, std::chrono::milliseconds idle_timeout)
      : fd_(fd),
        timeout_ms_(static_cast<int>(std::min<std::chrono::milliseconds::rep>(
            std::max<std::chrono::milliseconds::rep>(idle_timeout.count(), 0), INT_MAX))) {}

  Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(os_error_text(errno));
      if (auto w = wait_for(POLLIN); !w) return unexpected(std::move(w.error()));
    }
  }

  Expected<void, std::string> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a client that went away must not take the process with it.
      // MSG_MORE lets a head share its segment with the body; every answer ends
      // with the close, which sends whatever is still held back.
      const ssize_t n =
          ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(os_error_text(errno));
      if (auto w = wait_for(POLLOUT); !w) return w;
    }
    return {};
  }

 private:
  Expected<void, std::string> wait_for(short events) {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, timeout_ms_);
      if (r > 0) return {};
      if (r == 0) return unexpected(os_error_text(ETIMEDOUT));
      if (errno != EINTR) return unexpected(os_error_text(errno));
    }
  }

  int fd_;
  int timeout_ms_;
};

// The start record of a thread: its body, owned by the thread once it runs.
struct ThreadStart {
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // A fault ends this thread only; the process and the other threads go on.
  try {
    start->body();
  } catch (const std::exception& e) {
    report(std::string("thread '<unnamed>' panicked: ") + e.what());
  } catch (...) {
    report("thread '<unnamed>' panicked: unknown exception");
  }
  return nullptr;
}

// Starts a detached, unnamed thread with a 2 MiB stack. On failure the body (and
// whatever it owns) is destroyed here and the error number is returned.
int spawn_detached(std::function<void()> body) noexcept {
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

void handle_connection(Socket connection, const TokenTable& files, const ServerOptions& options) {
  Expected<void, std::string> result;
  {
    SocketStream stream(connection.fd(), options.idle_timeout);
    result = serve_request(stream, files, options);
  }
  connection.close();
  if (!result) report("file_server: " + result.error());
}

// The server's threads take turns at the listener. A thread that accepts a
// connection serves it itself, so a connection costs no hand-over between
// threads; before it starts serving, it makes sure another thread waits at the
// listener (starting one if none does and the cap allows), so a slow client
// never holds up the next connection. A thread that has waited a while with
// others waiting too ends; the last one waits for ever.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  ConnectionThreads(Socket listener, SharedFiles files, const ServerOptions& options)
      : listener_(std::move(listener)),
        files_(std::move(files)),
        options_(options),
        max_threads_(options.max_connections == 0 ? 1 : options.max_connections) {}

  // Starts the first thread; answers the error number when it cannot.
  int start() {
    // How long a thread waits at the listener before it may end.
    const timeval linger{10, 0};
    ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
    {
      std::lock_guard lock(mutex_);
      ++live_;
    }
    const int err = spawn();
    if (err != 0) thread_gone();
    return err;
  }

 private:
  int spawn() {
    auto self = shared_from_this();
    return spawn_detached([self]() { self->run(); });
  }

  void run() {
    // Gives the thread's place back when a fault ends it, and puts another
    // thread at the listener when none is left there.
    struct Ending {
      ConnectionThreads* threads;
      bool counted_out = false;
      ~Ending() {
        if (!counted_out) threads->fault_ended();
      }
    } ending{this};
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        ++idle_;
      }
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd =
          ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      const int accept_error = errno;
      bool grow = false;
      {
        std::lock_guard lock(mutex_);
        --idle_;
        if (fd < 0) {
          const bool waited = accept_error == EAGAIN || accept_error == EWOULDBLOCK;
          if (waited && idle_ > 0) {
            --live_;
            ending.counted_out = true;
            return;
          }
          // A failed accept is dropped; the thread accepts again at once.
          continue;
        }
        if (idle_ == 0 && live_ < max_threads_) {
          ++live_;
          grow = true;
        }
      }
      Socket connection(fd);
      if (grow) {
        if (const int err = spawn(); err != 0) {
          thread_gone();
          report("file_server: failed to spawn thread: " + os_error_text(err));
        }
      }
      if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) continue;
      handle_connection(std::move(connection), *files_, options_);
    }
  }

  void thread_gone() {
    std::lock_guard lock(mutex_);
    --live_;
  }

  void fault_ended() {
    bool replace = false;
    {
      std::lock_guard lock(mutex_);
      --live_;
      if (idle_ == 0 && live_ < max_threads_) {
        ++live_;
        replace = true;
      }
    }
    if (replace && spawn() != 0) thread_gone();
  }

  const Socket listener_;
  const SharedFiles files_;
  const ServerOptions options_;
  const std::size_t max_threads_;
  std::mutex mutex_;
  std::size_t live_ = 0;  // threads alive
  std::size_t idle_ = 0;  // threads waiting at the listener
};

}  // namespace

Expected<FileServerState, std::string> start_server(const ServerOptions& options) {
  auto bind_error = [](int err) { return unexpected("file server bind: " + os_error_text(err)); };
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return bind_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return bind_error(errno);
  }
  if (::listen(listener.fd(), kBacklog) != 0) return bind_error(errno);

  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return unexpected("failed to read the listener's address: " + os_error_text(errno));
  }
  std::uint16_t port = 0;
  if (local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  } else if (local.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  } else {
    return unexpected(std::string("failed to read the listener's address: not an IP address"));
  }

  FileServerState state{std::make_shared<TokenTable>(), port};
  const auto threads =
      std::make_shared<ConnectionThreads>(std::move(listener), state.files, options);
  if (const int err = threads->start(); err != 0) {
    return unexpected("failed to spawn thread: " + os_error_text(err));
  }
  return state;
}

}  // namespace tvx::file_server
