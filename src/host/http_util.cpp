/*
 * Reads HTTP/1.x requests off a net::Connection. request_head finds the blank line that ends the
 * head and rejects heads past kMaxHeadBytes. It hands the head to parse_request_head, which splits
 * the request line, percent-decodes the path and query, and gathers headers under lower-case
 * names; request_head then refuses Transfer-Encoding and checks Content-Length. read_body must
 * follow request_head, since it reads exactly the content_length that call stored. Failures carry
 * an HTTP status for the reply, or 0 when the connection is gone.
 */
#include "host/http_util.hpp"

#include <chrono>

namespace tvx::host {

const std::string* HttpRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

namespace {

// Returns -1 for anything that is not a hex digit, and percent_decode treats that as a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only spaces and tabs are stripped from either end.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// These are the characters allowed in a method or a header name; colon, space and control
// characters fall outside them.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// Each '%' must be followed by two hex digits of either case. "%41" gives "A", while "a%4" (size
// 3, and at i = 1, 1 + 2 >= 3) or a trailing "%" makes the whole decode fail. '+' stays a plus
// sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Expected<HttpRequest, HttpFailure> parse_request_head(std::string_view head) {
  HttpRequest request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  // The request line must hold exactly two spaces. In "GET /a?b HTTP/1.1", sp1 = 3 and sp2 = 8, so
  // the target is the four characters "/a?b".
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    return unexpected(HttpFailure{400, "malformed request line"});
  }
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  // Only the "HTTP/" prefix of the version is checked, not the digits after it.
  if (request.method.empty() || version.substr(0, 5) != "HTTP/") {
    return unexpected(HttpFailure{400, "malformed request line"});
  }
  for (char c : request.method) {
    if (!is_token_char(c)) return unexpected(HttpFailure{400, "malformed method"});
  }
  // Absolute-form targets and "*" begin with something other than '/' and are refused here.
  if (request.target.empty() || request.target[0] != '/') {
    return unexpected(HttpFailure{400, "request target must be a path"});
  }
  std::string_view target = request.target;
  auto q = target.find('?');
  // The path is decoded apart from the query, so a "%3F" in the path becomes '?' without starting
  // a query.
  auto path = percent_decode(target.substr(0, q));
  if (!path) return unexpected(HttpFailure{400, "malformed path"});
  request.path = std::move(*path);
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      auto eq = pair.find('=');
      auto name = percent_decode(pair.substr(0, eq));
      // A pair without '=' gets an empty value.
      auto value = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!name || !value) return unexpected(HttpFailure{400, "malformed query"});
      request.query.emplace(std::move(*name), std::move(*value));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // Blank lines are skipped, not treated as the end of the head.
    if (header.empty()) continue;
    auto colon = header.find(':');
    // A line with no colon, or one that starts with the colon, is refused.
    if (colon == std::string_view::npos || colon == 0) {
      return unexpected(HttpFailure{400, "malformed header"});
    }
    for (char c : header.substr(0, colon)) {
      if (!is_token_char(c)) return unexpected(HttpFailure{400, "malformed header name"});
    }
    // Names are stored in lower case, so header() must be asked with a lower-case name.
    std::string name = lower(header.substr(0, colon));
    std::string value(trim(header.substr(colon + 1)));
    // A repeated Host, Origin or Content-Length could make two readers of this
    // request disagree; refuse rather than pick one.
    if (request.headers.count(name) != 0) {
      // x-vesko-key is also refused when repeated, along with the three headers the comment above
      // names.
      if (name == "host" || name == "origin" || name == "content-length" || name == "x-vesko-key") {
        return unexpected(HttpFailure{400, "repeated header " + name});
      }
      // Other repeats are joined in arrival order: "Accept: a" followed by "Accept: b" gives "a,
      // b".
      request.headers[name] += ", " + value;
    } else {
      request.headers.emplace(std::move(name), std::move(value));
    }
  }
  return request;
}

// Each search resumes three bytes before where the last call stopped, so a terminator split across
// reads is still found. After "...\r\n\r" at size 100, scanned is 100 and the next search starts
// at 97. On success, scanned points just past the blank line.
bool head_is_whole(std::string_view received, std::size_t& scanned) {
  const std::size_t end = received.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
  if (end == std::string_view::npos) {
    scanned = received.size();
    return false;
  }
  scanned = end + 4;
  return true;
}

Expected<HttpRequest, HttpFailure> request_head(const net::Connection& connection) {
  const std::string& received = connection.received;
  const std::size_t head_end = received.find("\r\n\r\n");
  // With no blank line, a connection that stopped for reading too much gets 431. Anything else is
  // reported with status 0, which is not an HTTP status.
  if (head_end == std::string::npos) {
    const bool too_large = connection.stop == net::Connection::Stop::failed &&
                           connection.error.kind == net::Connection::Failure::Kind::too_large;
    if (too_large) return unexpected(HttpFailure{431, "request head too large"});
    return unexpected(HttpFailure{0, "connection closed"});
  }
  // The head may have been received whole yet still run past the limit, so its length is checked
  // here as well.
  if (head_end > kMaxHeadBytes) return unexpected(HttpFailure{431, "request head too large"});
  auto request = parse_request_head(std::string_view(received).substr(0, head_end));
  if (!request) return request;
  // Any Transfer-Encoding is refused, so the body length comes only from Content-Length.
  if (request->header("transfer-encoding")) {
    return unexpected(HttpFailure{411, "a body needs Content-Length"});
  }
  // A missing Content-Length means a body of length 0.
  std::size_t length = 0;
  if (const std::string* text = request->header("content-length")) {
    // At most 12 digits keeps the value below 10^12, so the running sum cannot overflow a 64-bit
    // size_t before the limit check.
    if (text->empty() || text->size() > 12) return unexpected(HttpFailure{400, "bad length"});
    for (char c : *text) {
      if (c < '0' || c > '9') return unexpected(HttpFailure{400, "bad length"});
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
  }
  if (length > kMaxBodyBytes) return unexpected(HttpFailure{413, "request body too large"});
  request->content_length = length;
  return request;
}

Expected<void, HttpFailure> read_body(net::Connection& connection, HttpRequest& request,
                                      net::Millis timeout) {
  const std::string& received = connection.received;
  const std::size_t head_end = received.find("\r\n\r\n");
  const std::size_t length = request.content_length;
  // Bytes already received past the head count toward the body.
  std::string body = head_end == std::string::npos ? std::string() : received.substr(head_end + 4);
  // The body as a whole has a deadline, so a slow sender holds its place for
  // a bounded time only.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[16384];
  while (body.size() < length) {
    // Rounding up keeps a fraction of a millisecond left from reading as zero, so the last wait is
    // not cut short.
    const auto left = std::chrono::ceil<net::Millis>(deadline - std::chrono::steady_clock::now());
    // Reading goes on only for a connection that stopped cleanly after its head; any other stop,
    // or a passed deadline, reports the connection as closed.
    if (left.count() <= 0 || connection.stop != net::Connection::Stop::head_complete) {
      return unexpected(HttpFailure{0, "connection closed"});
    }
    auto n = net::recv_some(connection.socket.fd(), chunk, left);
    // A read of zero bytes means the peer has closed.
    if (!n || *n == 0) return unexpected(HttpFailure{0, "connection closed"});
    body.append(chunk, *n);
  }
  // resize drops any bytes past Content-Length, such as the start of a next request.
  body.resize(length);
  request.body = std::move(body);
  return {};
}

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      // Any status not listed gets the generic "Error".
      return "Error";
  }
}

// Unequal lengths return at once. For equal lengths, every byte pair is XORed into diff, so the
// loop's work does not depend on where the first difference lies.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tvx::host
