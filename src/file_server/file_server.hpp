#pragma once
// The local file server: a loopback HTTP/1.1 server that serves files registered
// by path under random 24-letter tokens, whole or by one byte range, one request
// per connection, always with open cross-origin headers.
//
// For the application's command `get_file_serve_url`, call
//
//   std::string tvx::file_server::get_file_serve_url(const FileServerState& state,
//                                                    const std::string& path);
//
// with the managed FileServerState (stored by the setup hook start_file_server,
// declared in file_server/vesko_hook.hpp). Every path text without a NUL
// character is accepted and gets a URL "http://127.0.0.1:{port}/{token}"; the
// same path gets the same URL again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/expected.hpp"

namespace tvx::file_server {

// The cross-origin block that every response head carries (215 bytes).
inline constexpr std::string_view CORS_HEADERS =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
    "Connection: close\r\n";

// The token table: token -> path, behind one reader/writer lock. Entries are only
// ever added. A fault while the table is held for writing poisons it: from then on
// every use throws instead of touching a table that may be half changed.
class TokenTable {
 public:
  // The token of the first entry whose path equals `path` byte for byte.
  std::optional<std::string> find_token(std::string_view path) const;
  // Adds token -> path; an existing entry under the same token gets the new path.
  void insert(std::string token, std::string path);
  // A copy of the path registered under `token`.
  std::optional<std::string> lookup(std::string_view token) const;
  std::size_t size() const;

 private:
  void check_poison() const;

  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, std::string> files_;
};

// Every holder (managed state, accept thread, each connection thread) keeps one
// handle; the table lives as long as the last of them.
using SharedFiles = std::shared_ptr<TokenTable>;

struct FileServerState {
  SharedFiles files;
  std::uint16_t port = 0;
};

// 24 letters a to z, each uniform and independent, from the operating system's
// secure random source: the token is the only thing that guards a served file.
std::string generate_token();

// "http://127.0.0.1:{port}/{token}".
std::string file_serve_url(std::uint16_t port, std::string_view token);

// Registers `path` (or finds the token it already has) and returns its URL. A
// path with a NUL character is refused: the system would cut it there and serve
// another file.
Expected<std::string, std::string> get_file_serve_url(const FileServerState& state,
                                                      const std::string& path);

// What one connection may cost. The defaults are the production values; tests
// shorten the timeout or lower the cap.
struct ServerOptions {
  // A client that takes no bytes of its answer for this long loses its connection.
  std::chrono::milliseconds idle_timeout{30000};
  // The whole request head must arrive within this time of the connection.
  std::chrono::milliseconds head_timeout{30000};
  // Longest request or header line, its line feed included.
  std::size_t max_line_bytes = 8192;
  // Most header lines after the request line (the empty line that ends them aside).
  std::size_t max_header_lines = 100;
  // Longest request head.
  std::size_t max_head_bytes = 64 * 1024;
  // Most connections open at once; at the cap a new connection displaces the
  // oldest one still sending its head. Never more than half the open-file limit.
  std::size_t max_connections = 4096;
  // Most answers being served at once (by any thread); complete requests beyond
  // wait for a place.
  std::size_t max_workers = 256;
};

// Binds 127.0.0.1 at a port of the system's choosing (backlog 128), starts the
// server's detached threads (the event loop for slow heads, which keeps a
// thread waiting at the listener) and returns the state to manage. The server
// runs until the process ends. Raises the process's soft open-file limit to its
// hard limit, since every waiting connection holds a descriptor. Errors: "file
// server bind: {os error}", "failed to spawn thread: {os error}", or the
// failure to read the listener's address.
Expected<FileServerState, std::string> start_server(const ServerOptions& options = {});

}  // namespace tvx::file_server
