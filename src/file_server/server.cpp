/*
 * Starts the file server: a loopback listener on a system-chosen port, an HTTP server layer run on
 * a detached thread, and a handler that answers each connection with serve_request. The layer
 * decides when a head is complete through head_is_whole with the same line limit serve_request
 * uses, then hands the connection over; ConnectionStream replays the bytes already received before
 * reading the socket. The TokenTable is shared by the returned FileServerState and the handler, so
 * paths registered later are found by requests.
 */
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/file.hpp"
#include "file_server/file_server.hpp"
#include "file_server/request.hpp"
#include "net/http_server.hpp"

namespace tvx::file_server {
namespace {

constexpr int kBacklog = 128;

// One connection as the request reader sees it: first the bytes that the event
// loop already read, then what the loop's reason for stopping implies.
class ConnectionStream final : public ByteStream {
 public:
  ConnectionStream(net::Connection& connection, std::chrono::milliseconds io_timeout)
      : connection_(connection), io_timeout_(io_timeout) {}

  Expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::string& received = connection_.received;
    // Bytes the event loop already holds come first, in order; offset_ keeps the position across
    // calls.
    if (offset_ < received.size()) {
      const std::size_t n = std::min(out.size(), received.size() - offset_);
      std::memcpy(out.data(), received.data() + offset_, n);
      offset_ += n;
      return n;
    }
    // Once those are used up, the loop's reason for stopping decides: the peer's end of stream
    // reads as 0, a failure returns its text, and only a complete head lets reading go on from the
    // socket under the io timeout.
    switch (connection_.stop) {
      case net::Connection::Stop::end_of_stream:
        return std::size_t{0};
      case net::Connection::Stop::failed:
        return unexpected(connection_.error.text);
      case net::Connection::Stop::head_complete:
        break;
    }
    return net::recv_some(connection_.socket.fd(),
                          std::span<char>(reinterpret_cast<char*>(out.data()), out.size()),
                          io_timeout_);
  }

  Expected<void, std::string> write_all(std::span<const std::uint8_t> data, bool more) override {
    return net::send_all(connection_.socket.fd(),
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                         io_timeout_, more);
  }

 private:
  net::Connection& connection_;
  std::chrono::milliseconds io_timeout_;
  std::size_t offset_ = 0;
};

// Each waiting connection holds a descriptor: take what the system allows and
// keep half of it for the files being served and the rest of the program.
std::size_t connection_cap(std::size_t wanted) {
  rlimit limit{};
  // Without a readable limit the requested count is used unchanged.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  // Raises the soft descriptor limit to the hard one; if that is refused, the current soft limit
  // is used.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  // E.g. a soft limit of 1024 with wanted 2000 gives 512, with wanted 100 gives 100; a limit of 1
  // still allows one connection.
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 2), 1, wanted);
}

}  // namespace

Expected<FileServerState, std::string> start_server(const ServerOptions& options) {
  // Port 0 lets the system choose; the chosen port is read back because every URL the server hands
  // out carries it.
  auto listener = net::listen_loopback(0, kBacklog);
  if (!listener) return unexpected("file server bind: " + os_error_text(listener.error()));
  const auto port = net::local_port(*listener);
  if (!port) return unexpected("failed to read the listener's address: " + port.error());

  FileServerState state{std::make_shared<TokenTable>(), *port};
  net::ServerOptions layer;
  layer.max_head_bytes = options.max_head_bytes;
  layer.head_timeout = options.head_timeout;
  layer.max_connections = connection_cap(options.max_connections);
  layer.max_workers = options.max_workers;
  // The handler keeps its own shared pointer, which keeps the table alive on the server thread and
  // shows it every later registration.
  const SharedFiles files = state.files;
  auto server = net::HttpServer::create(
      std::move(*listener), layer,
      [max_line = options.max_line_bytes](std::string_view received, std::size_t& scanned) {
        return head_is_whole(received, scanned, max_line);
      },
      [files, options](net::Connection& connection) {
        Expected<void, std::string> result;
        {
          // idle_timeout bounds each socket read and write made for this request.
          ConnectionStream stream(connection, options.idle_timeout);
          result = serve_request(stream, *files, options);
        }
        if (!result) net::report_line("file_server: " + result.error());
      });
  if (!server) return unexpected("file server bind: " + server.error());
  // The server object is copied into the new thread, and start_server returns as soon as the
  // thread has started.
  if (const int err = net::start_detached_thread([server = *server] { server.run(); }); err != 0) {
    return unexpected("failed to spawn thread: " + os_error_text(err));
  }
  return state;
}

}  // namespace tvx::file_server
