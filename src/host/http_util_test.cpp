// Request parsing of the browser front end.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "host/http_util.hpp"

namespace tvx::host {
namespace {

// Path and query values are percent-decoded; a query item without "=" maps to an empty value;
// spaces around a header value are dropped; and two headers whose names differ only in case are
// joined with ", ".
TEST(HttpHead, ParsesRequestLineQueryAndHeaders) {
  auto r = parse_request_head(
      "GET /a%20b/c.js?key=abc&page=p%2F1&flag HTTP/1.1\r\nHost: 127.0.0.1:80\r\n"
      "X-Vesko-Key:  k1 \r\nAccept: a\r\naccept: b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/a b/c.js");
  EXPECT_EQ(r->query.at("key"), "abc");
  EXPECT_EQ(r->query.at("page"), "p/1");
  EXPECT_EQ(r->query.at("flag"), "");
  EXPECT_EQ(*r->header("host"), "127.0.0.1:80");
  EXPECT_EQ(*r->header("x-vesko-key"), "k1");
  EXPECT_EQ(*r->header("accept"), "a, b");
}

// Each of these must fail with 400: missing or extra request-line words, an absolute-form target,
// bad escapes in the path or the query, another protocol, a bad method character, a header line
// with no colon or no name, and repeats of Host, Origin, Content-Length or X-Vesko-Key, which
// unlike Accept are not joined.
TEST(HttpHead, RefusesMalformedAndAmbiguousRequests) {
  const char* bad[] = {
      "",
      "GET",
      "GET /",
      "GET / HTTP/1.1 extra",
      "GET http://evil/ HTTP/1.1",
      "GET /%zz HTTP/1.1",
      "GET /%4 HTTP/1.1",
      "GET /?a=%G0 HTTP/1.1",
      "GET / FTP/1.0",
      "G(T / HTTP/1.1",
      "GET / HTTP/1.1\r\nNoColon",
      "GET / HTTP/1.1\r\n: empty name",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: evil:1",
      "GET / HTTP/1.1\r\nOrigin: a\r\norigin: b",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2",
      "GET / HTTP/1.1\r\nX-Vesko-Key: a\r\nX-Vesko-Key: b",
  };
  for (const char* head : bad) {
    auto r = parse_request_head(head);
    EXPECT_FALSE(r) << head;
    // EXPECT_FALSE does not stop the loop, so error() is read only after a failure.
    if (!r) {
      EXPECT_EQ(r.error().status, 400) << head;
    }
  }
}

// The status follows the failure's kind alone. Two kinds share one text to show that the words
// decide nothing: too_large answers 431, while timed_out and read_error get no answer (status 0).
TEST(HttpHead, HeadFailuresAreAnsweredByTheirKindNotTheirWords) {
  using Kind = net::Connection::Failure::Kind;
  struct Case {
    Kind kind;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {Kind::too_large, "the head went on and on", 431},
      {Kind::timed_out, "request head longer than 10 bytes", 0},
      {Kind::read_error, "request head longer than 10 bytes", 0},
  };
  for (const auto& c : cases) {
    net::Connection connection;
    connection.received = "GET / HTTP/1.1\r\nX: 0123456789";
    connection.stop = net::Connection::Stop::failed;
    connection.error = {c.kind, c.text};
    auto r = request_head(connection);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().status, c.status) << c.text;
  }
}

// The socket pair stands in for a client. Four body bytes arrive with the head and six more are
// sent afterwards; read_body joins them into the ten announced bytes.
TEST(HttpBody, AnnouncedInTheHeadAndReadOnlyWhenAsked) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  net::Socket client(fds[0]);
  net::Connection connection;
  connection.socket = net::Socket(fds[1]);
  connection.received = "POST /c HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123";
  // The head says what is coming without waiting for any of it.
  auto request = request_head(connection);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->content_length, 10u);
  EXPECT_EQ(request->body, "");
  ASSERT_EQ(::send(client.fd(), "456789", 6, 0), 6);
  ASSERT_TRUE(read_body(connection, *request, std::chrono::seconds(20)));
  EXPECT_EQ(request->body, "0123456789");
  // A body that stops coming fails without an answer once its time is up.
  request->content_length = 20;
  // Nothing more is sent, so the 50 ms limit passes and the body fails without an answer.
  auto stalled = read_body(connection, *request, std::chrono::milliseconds(50));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().status, 0);

  // These connections have no socket, which is enough because request_head reads nothing: chunked
  // framing gives 411, a non-numeric length 400, and a length above kMaxBodyBytes 413.
  const std::pair<const char*, int> framing[] = {
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", 413},
  };
  for (const auto& [head, status] : framing) {
    net::Connection c;
    c.received = head;
    auto r = request_head(c);
    ASSERT_FALSE(r) << head;
    EXPECT_EQ(r.error().status, status) << head;
  }
}

TEST(HttpHead, PercentDecodingAndSecretComparison) {
  EXPECT_EQ(percent_decode("a%41%62c"), "aAbc");
  // An escape needs two hex digits after "%", so a lone or trailing "%" fails.
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("100%"), std::nullopt);
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  // Texts of different lengths, including an empty one, never compare equal.
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("", "a"));
}

}  // namespace
}  // namespace tvx::host
