#pragma once
// The connection layer of the loopback HTTP/1.1 servers. Threads wait at the
// listener together; the kernel hands each new connection to one of them, and
// a connection is accepted once its first bytes are there, so the thread that
// accepts it usually finds its request head whole and serves it at once. A
// head that is still coming goes to one event loop, which reads the heads of
// all such connections at once, with a deadline for each head as a whole, and
// hands each completed one to a worker thread. A slow client therefore costs
// no thread.
//
// When the handler is done, the answer is already sent; the connection is
// half-closed. When the client sent more than its head, what it still sends is
// read and dropped by the loop (bounded in bytes and time) before the close,
// so unread request bytes never turn the close into a reset that cuts the
// answer.
//
// Handlers running at once are capped (a whole head beyond the cap waits for
// a place, whichever thread read it), so are threads, and so are the
// connections the loop holds: at the cap a new one displaces the oldest. A thread that the system
// refuses to start drops at most one connection, never the process. When the system runs out of
// descriptors, accepting pauses briefly instead of spinning.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket.hpp"

namespace tvx::net {

// One connection as the loop hands it to a worker.
struct Connection {
  // Why the loop stopped reading.
  enum class Stop {
    head_complete,  // more may be read from the socket (a request body)
    end_of_stream,  // the client closed its sending side
    failed,         // `error` says why: a read error, the deadline, an oversized head
  };
  // Why reading the head failed. Answers are chosen by the kind; the text is
  // for people (a log line) and may be worded as anyone likes.
  struct Failure {
    enum class Kind {
      read_error,  // the system's error while reading
      timed_out,   // the head did not come whole in time
      too_large,   // the head grew beyond max_head_bytes
    };
    Kind kind = Kind::read_error;
    std::string text;
  };
  Socket socket;
  std::string received;  // every byte read so far: the head, maybe more
  Stop stop = Stop::head_complete;
  Failure error;  // when stop == failed
  // Where the head ends in `received` (the head checker's bookmark): bytes
  // beyond it mean the client sent more than its head.
  std::size_t head_bytes = 0;
  // Set by a handler that answered without reading what the client announced
  // (a body it refused): the loop reads and drops those bytes, bounded in
  // bytes and time, before the close, as for bytes already received.
  bool expects_more = false;
};

struct ServerOptions {
  // A head still incomplete after this many bytes fails ("request head longer
  // than N bytes").
  std::size_t max_head_bytes = 64 * 1024;
  // The whole head must arrive within this time of the accept ("Connection
  // timed out (os error 110)").
  Millis head_timeout{30000};
  // Connections that the loop holds at once (heads still coming, answers
  // waiting for the client's close).
  std::size_t max_connections = 1024;
  // Handlers running at once, whichever thread runs them. A whole head beyond
  // the cap waits for a free place; so do heads that the loop completed.
  std::size_t max_workers = 64;
  // A thread with nothing to do for this long ends (one stays at the listener).
  Millis worker_idle{10000};
  // After the answer: how long and how much the loop reads before it closes.
  Millis linger_timeout{5000};
  std::size_t max_linger_bytes = 1024 * 1024;
  // Starts a detached thread running `body`; answers 0 or the error number.
  // Empty: a new thread with a 2 MiB stack.
  std::function<int(std::function<void()> body)> start_thread;
  // Receives one line per event worth telling (a fault in the handler, a
  // thread the system refused). Empty: standard error.
  std::function<void(const std::string& line)> report;
};

// Whether the head in `received` is whole. `scanned` is the caller's bookmark,
// 0 at first and kept between calls, so that a head arriving in small pieces is
// not scanned again from its start; once the head is whole it is the head's
// length.
using HeadComplete = std::function<bool(std::string_view received, std::size_t& scanned)>;
// Serves one connection on a worker thread. The socket stays open; the layer
// half-closes it afterwards. A handler that throws ends that connection only.
using Handler = std::function<void(Connection& connection)>;

// A handle to one server; copies share it.
class HttpServer {
 public:
  // `listener` is bound and listening. The error is the system's text when
  // the loop's own descriptors cannot be made.
  static Expected<HttpServer, std::string> create(Socket listener, ServerOptions options,
                                                  HeadComplete head_complete, Handler handler);

  // Runs the event loop on the calling thread until stop(); returns once no
  // handler runs any more. Connections not yet served are closed.
  void run() const;
  // Ends run() from any thread. Handlers that are running are not interrupted.
  void stop() const;

  struct Core;

 private:
  HttpServer() = default;
  std::shared_ptr<Core> core_;
};

// Starts a detached thread with a 2 MiB stack; 0 or the error number. On
// failure `body` is destroyed here.
int start_detached_thread(std::function<void()> body) noexcept;

// Writes one whole line to standard error in a single write, so that lines of
// concurrent threads never interleave.
void report_line(const std::string& line);

}  // namespace tvx::net
