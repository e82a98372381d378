#pragma once
// The little HTTP/1.1 that the browser front end needs: one request per
// connection, a head of bounded size, a body only with Content-Length.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "net/http_server.hpp"

namespace tvx::host {

using net::Socket;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::size_t content_length = 0;              // the body the head announced
  std::string body;                            // once read_body has read it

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

// Whether `received` holds a whole request head (up to the blank line).
bool head_is_whole(std::string_view received, std::size_t& scanned);

// The request whose head the connection layer read, checked as far as its
// head tells: request line, headers and the framing of a body (a
// Content-Length within kMaxBodyBytes, no Transfer-Encoding). Reads nothing
// from the socket, so a request can be refused before its body is waited for.
// A failure of status 0 gets no answer.
Expected<HttpRequest, HttpFailure> request_head(const net::Connection& connection);

// Reads the body that the head announced into request.body: what came with
// the head, then the rest from the socket, the whole body within `timeout`.
// A failure (status 0) gets no answer.
Expected<void, HttpFailure> read_body(net::Connection& connection, HttpRequest& request,
                                      net::Millis timeout);

// Decodes %XX escapes; nothing for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

std::string status_text(int status);

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace tvx::host
