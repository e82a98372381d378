#pragma once
// The little HTTP/1.1 that the browser front end needs: one request per
// connection, a head of bounded size, a body only with Content-Length.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace tvx::host {

// An owned socket descriptor, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  // Writes everything; false when the peer is gone.
  bool write_all(std::string_view data) const;

 private:
  int fd_ = -1;
};

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(const std::string& lower_name) const;
};

struct HttpFailure {
  int status = 400;
  std::string reason;
};

inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// Parses the head of a request (request line and headers, without the blank
// line that ends it).
Expected<HttpRequest, HttpFailure> parse_request_head(std::string_view head);

// Reads one request from the socket: the head, then Content-Length bytes.
Expected<HttpRequest, HttpFailure> read_request(const Socket& socket);

// Decodes %XX escapes; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

std::string status_text(int status);

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tvx::host
