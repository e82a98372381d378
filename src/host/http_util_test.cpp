// Request parsing of the browser front end.
#include <gtest/gtest.h>

#include "host/http_util.hpp"

namespace tvx::host {
namespace {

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
    if (!r) {
      EXPECT_EQ(r.error().status, 400) << head;
    }
  }
}

TEST(HttpHead, PercentDecodingAndSecretComparison) {
  EXPECT_EQ(percent_decode("a%41%62c"), "aAbc");
  EXPECT_EQ(percent_decode("%"), std::nullopt);
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
  EXPECT_EQ(percent_decode("100%"), std::nullopt);
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("", "a"));
}

}  // namespace
}  // namespace tvx::host
