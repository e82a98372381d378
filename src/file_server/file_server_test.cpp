/*
 * End-to-end tests of the local file server over loopback sockets. They cover token generation and
 * registration, exact response heads, Range parsing, request-line forms, limits on heads and
 * timeouts, descriptor exhaustion and parallel load. The FileServer fixture starts one shared
 * server for the suite and writes ten.bin and empty.bin into a per-process temporary directory.
 * Tests register paths through get_file_serve_url and exchange bytes with round_trip and Client.
 * Expected answers are built byte for byte by the head_* helpers from CORS_HEADERS, so any change
 * to field order or spelling in the server must be mirrored there. Tests that need other options
 * start servers of their own, which run until the process ends.
 */
#include "file_server/file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_server/request.hpp"
#include "file_server/test_support.hpp"

namespace tvx::file_server {
namespace {
using namespace test_support;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each byte is the digit of its own offset, so any substring shows which bytes a range delivered.
const std::string kTen = "0123456789";

std::string cors() { return std::string(CORS_HEADERS); }

// The field order here must match the server's exactly, because answers are compared as whole
// strings.
std::string head_200(std::uint64_t size) {
  return "HTTP/1.1 200 OK\r\n" + cors() + "Content-Type: application/octet-stream\r\n" +
         "Content-Length: " + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n\r\n";
}

// The range end is inclusive, so bytes 2-5 give Content-Length 4 and "Content-Range: bytes
// 2-5/10".
std::string head_206(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
  return "HTTP/1.1 206 Partial Content\r\n" + cors() +
         "Content-Type: application/octet-stream\r\n" +
         "Content-Length: " + std::to_string(end - start + 1) + "\r\nContent-Range: bytes " +
         std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\n\r\n";
}

// A 416 head carries no Content-Type or Content-Length, only "*" and the file size, and no body
// follows.
std::string head_416(std::uint64_t size) {
  return "HTTP/1.1 416 Range Not Satisfiable\r\n" + cors() + "Content-Range: bytes */" +
         std::to_string(size) + "\r\n\r\n";
}

// 204 and 404 heads hold only the status line, the CORS block and the empty line.
const std::string kHead204 = "HTTP/1.1 204 No Content\r\n" + cors() + "\r\n";
const std::string kHead404 = "HTTP/1.1 404 Not Found\r\n" + cors() + "\r\n";

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class FileServer : public ::testing::Test {
 protected:
  // Runs once before the first FileServer test. The directory name includes the process id, so
  // separate processes (including death-test children) never share fixtures.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("tvx_file_server_test_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    write_file(*dir_ / "ten.bin", kTen);
    write_file(*dir_ / "empty.bin", "");
    auto started = start_server();
    ASSERT_TRUE(started) << started.error();
    state_ = new FileServerState(*started);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    // The server itself runs until the process ends; its state stays managed.
  }

  static std::uint16_t port() { return state_->port; }
  // Registers the path, or finds its existing entry, and keeps the text after the last '/'.
  // Calling it again for the same path returns the same token.
  static std::string token_of(const std::string& path) {
    const std::string url = *get_file_serve_url(*state_, path);
    return url.substr(url.rfind('/') + 1);
  }
  static std::string ten_token() { return token_of((*dir_ / "ten.bin").string()); }

  static fs::path* dir_;
  static FileServerState* state_;
};
fs::path* FileServer::dir_ = nullptr;
FileServerState* FileServer::state_ = nullptr;

TEST(FileServerTokens, AreTwentyFourLettersEachUniformInEveryPosition) {
  // 26 × 800 tokens, so 800 of each letter are expected in every position.
  constexpr int kTokens = 26 * 800;
  std::array<std::array<int, 26>, 24> counts{};
  for (int t = 0; t < kTokens; ++t) {
    const std::string token = generate_token();
    ASSERT_EQ(token.size(), 24u);
    for (std::size_t i = 0; i < token.size(); ++i) {
      ASSERT_GE(token[i], 'a');
      ASSERT_LE(token[i], 'z');
      ++counts[i][static_cast<std::size_t>(token[i] - 'a')];
    }
  }
  // Chi-square with 25 degrees of freedom: 80 is exceeded by chance with a
  // probability near 1e-7, while a bias of a few per cent on one letter (a
  // modulo draw without rejection) lands far above it.
  const double expected = kTokens / 26.0;
  for (std::size_t i = 0; i < 24; ++i) {
    double chi = 0;
    // Chi-square term per letter; for example, a letter seen 830 times adds (30 × 30) / 800 =
    // 1.125.
    for (const int c : counts[i]) chi += (c - expected) * (c - expected) / expected;
    EXPECT_LT(chi, 80.0) << "position " << i;
  }
}

TEST(FileServerTokens, RegistrationReusesTheTokenOfAnExactPathOnly) {
  // A table with a made-up port and no running server; only registration and URL formatting are
  // tested.
  FileServerState state{std::make_shared<TokenTable>(), 4321};
  auto url_form = [](const std::string& url) {
    const std::string prefix = "http://127.0.0.1:4321/";
    return url.size() == prefix.size() + 24 && url.rfind(prefix, 0) == 0 &&
           url.find_first_not_of("abcdefghijklmnopqrstuvwxyz", prefix.size()) == std::string::npos;
  };
  const std::string first = *get_file_serve_url(state, "C:\\data\\a.laz");
  EXPECT_TRUE(url_form(first)) << first;
  EXPECT_EQ(*get_file_serve_url(state, "C:\\data\\a.laz"), first);
  EXPECT_EQ(state.files->size(), 1u);

  // Differing only in letter case, separator, a trailing backslash, a prefix, or by being empty,
  // each variant must get a token of its own, because paths match byte for byte.
  const std::vector<std::string> variants = {"c:\\data\\a.laz", "C:/data/a.laz",
                                             "C:\\data\\a.laz\\", ".\\C:\\data\\a.laz", ""};
  std::vector<std::string> urls = {first};
  for (const auto& v : variants) {
    const std::string url = *get_file_serve_url(state, v);
    EXPECT_TRUE(url_form(url)) << url;
    for (const auto& seen : urls) EXPECT_NE(url, seen) << v;
    urls.push_back(url);
  }
  // The original path plus five variants: six entries.
  EXPECT_EQ(state.files->size(), 1 + variants.size());
  EXPECT_EQ(file_serve_url(80, "abc"), "http://127.0.0.1:80/abc");
}

TEST(FileServerTokens, InsertUnderAnExistingTokenReplacesItsPath) {
  TokenTable table;
  table.insert("tok", "first");
  table.insert("tok", "second");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.lookup("tok"), "second");
  // After the replacement, the first path has no token at all.
  EXPECT_EQ(table.find_token("first"), std::nullopt);
}

TEST_F(FileServer, HeadsAreExactBytes) {
  // The sizes are pinned: the 204 head is 25 bytes of status line, 215 of CORS block and 2 of
  // empty line, giving 242. The 404 head has a 24-byte status line, giving 241.
  EXPECT_EQ(CORS_HEADERS.size(), 215u);
  EXPECT_EQ(kHead204.size(), 242u);
  EXPECT_EQ(kHead404.size(), 241u);
  const std::string token = ten_token();
  EXPECT_EQ(round_trip(port(), "OPTIONS /" + token + " HTTP/1.1\r\n\r\n"), kHead204);
  // A well-formed 24-letter token that was never registered gets 404.
  EXPECT_EQ(round_trip(port(), "GET /aaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\n\r\n"), kHead404);
  EXPECT_EQ(round_trip(port(), "GET /" + token + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            head_200(10) + kTen);
  EXPECT_EQ(round_trip(port(), "GET /" + token + " HTTP/1.1\r\nRange: bytes=2-5\r\n\r\n"),
            head_206(2, 5, 10) + "2345");
  // A first byte equal to the file size lies outside the file: 416.
  EXPECT_EQ(round_trip(port(), "GET /" + token + " HTTP/1.1\r\nRange: bytes=10-\r\n\r\n"),
            head_416(10));
}

struct RangeCase {
  std::string value;
  int status;  // 200, 206 or 416
  std::uint64_t start = 0, end = 0;
};

TEST_F(FileServer, RangeValuesOfATenByteFile) {
  // The rules traced on a ten-byte file. An open or missing end runs to byte 9. An end past the
  // file is clamped. A suffix "-n" takes the last n bytes (-3 gives 7-9), and a suffix larger than
  // the file gives the whole file. An unparsable first byte counts as 0. An end below the start,
  // or a unit other than "bytes=" exactly, means a plain 200. A first byte at or past the size
  // means 416.
  const std::vector<RangeCase> cases = {
      {"bytes=2-5", 206, 2, 5},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=7-", 206, 7, 9},
      {"bytes=7", 206, 7, 9},
      {"bytes=0-999", 206, 0, 9},
      {"bytes=-3", 206, 7, 9},  // the last three bytes
      {"bytes=-10", 206, 0, 9},
      {"bytes=-25", 206, 0, 9},  // a suffix longer than the file is the whole file
      {"bytes=-0", 416},
      {"bytes=-x", 206, 0, 9},
      {"bytes=x-3", 206, 0, 3},
      {"bytes=2-x", 206, 2, 9},
      {"bytes=+2-+4", 206, 2, 4},
      {"bytes= 2-5", 206, 2, 5},
      {"bytes=2 - 5", 206, 0, 9},
      {"bytes=0-1,4-5", 206, 0, 9},
      {"bytes=", 206, 0, 9},
      {"bytes=10-", 416},
      {"bytes=99-100", 416},
      {"bytes=5-2", 200},  // last below first: the Range is ignored
      {"bytes=9-0", 200},
      {"bytes=18446744073709551616-3", 206, 0, 3},  // first beyond 64 bits counts as 0
      {"bytes=3-18446744073709551616", 206, 3, 9},  // last beyond 64 bits: the last byte
      {"bytes=18446744073709551615-", 416},
      {"items=2-5", 200},
      {"BYTES=2-5", 200},
      {"bytes =2-5", 200},
      {"", 200},
  };
  const std::string token = ten_token();
  for (const auto& c : cases) {
    const std::string request = "GET /" + token + " HTTP/1.1\r\nRange: " + c.value + "\r\n\r\n";
    std::string expected;
    // For each status, the expected answer is its head plus the body: all ten bytes for 200, bytes
    // start..end for 206, none for 416.
    if (c.status == 200) expected = head_200(10) + kTen;
    if (c.status == 206) {
      expected = head_206(c.start, c.end, 10) + kTen.substr(c.start, c.end - c.start + 1);
    }
    if (c.status == 416) expected = head_416(10);
    EXPECT_EQ(round_trip(port(), request), expected) << c.value;
  }
}

TEST_F(FileServer, RangeHeaderNameAndPlacement) {
  const std::string token = ten_token();
  const std::string get = "GET /" + token + " HTTP/1.1\r\n";
  const std::string whole = head_200(10) + kTen;
  // The header name matches in any case, the space after the colon is optional and trailing spaces
  // are dropped. With two Range headers the last one wins. A space before the colon, or a leading
  // space on the line, means no Range header is seen.
  EXPECT_EQ(round_trip(port(), get + "RANGE: bytes=1-2\r\n\r\n"), head_206(1, 2, 10) + "12");
  EXPECT_EQ(round_trip(port(), get + "rAnGe:bytes=1-2  \r\n\r\n"), head_206(1, 2, 10) + "12");
  EXPECT_EQ(round_trip(port(), get + "Range: bytes=1-2\r\nRange: bytes=4-4\r\n\r\n"),
            head_206(4, 4, 10) + "4");
  EXPECT_EQ(round_trip(port(), get + "Range : bytes=1-2\r\n\r\n"), whole);
  EXPECT_EQ(round_trip(port(), get + "Host: x\r\n Range: bytes=1-2\r\n\r\n"), whole);
  // The value keeps the client's letter case: the unit must be "bytes=" exactly.
  EXPECT_EQ(round_trip(port(), get + "range: Bytes=1-2\r\n\r\n"), whole);
  // A Range after the empty line belongs to no header.
  EXPECT_EQ(round_trip(port(), get + "\r\nRange: bytes=1-2\r\n\r\n"), whole);
}

TEST_F(FileServer, HeadAndOptionsAndMethods) {
  const std::string token = ten_token();
  const std::string path = " /" + token + " HTTP/1.1\r\n";
  // HEAD gets exactly the head a GET would get, including the 206 and 416 heads, with no body.
  EXPECT_EQ(round_trip(port(), "HEAD" + path + "\r\n"), head_200(10));
  EXPECT_EQ(round_trip(port(), "HEAD" + path + "Range: bytes=3-4\r\n\r\n"), head_206(3, 4, 10));
  EXPECT_EQ(round_trip(port(), "HEAD" + path + "Range: bytes=-2\r\n\r\n"), head_206(8, 9, 10));
  EXPECT_EQ(round_trip(port(), "HEAD" + path + "Range: bytes=10-\r\n\r\n"), head_416(10));
  // Only "HEAD" and "OPTIONS", exactly, are special; every other method reads the file.
  EXPECT_EQ(round_trip(port(), "head" + path + "\r\n"), head_200(10) + kTen);
  EXPECT_EQ(round_trip(port(), "POST" + path + "\r\n"), head_200(10) + kTen);
  EXPECT_EQ(round_trip(port(), "options" + path + "\r\n"), head_200(10) + kTen);
  // OPTIONS gets 204 whatever the target, even an unregistered one or none at all.
  EXPECT_EQ(round_trip(port(), "OPTIONS /notregistered HTTP/1.1\r\n\r\n"), kHead204);
  EXPECT_EQ(round_trip(port(), "OPTIONS\r\n\r\n"), kHead204);
}

TEST_F(FileServer, TargetsAndRequestLineForms) {
  const std::string token = ten_token();
  const std::string whole = head_200(10) + kTen;
  // Leading slashes, a missing slash, extra blanks, a missing version and bare line feeds are all
  // accepted. The target must equal the token exactly: a query, fragment, trailing slash,
  // percent-encoding or shortened token gives 404. A blank first line ends the head before any
  // request line, and that also gives 404.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET ///" + token + " HTTP/1.1\r\n\r\n", whole},
      {"GET " + token + " HTTP/1.1\r\n\r\n", whole},
      {" \t GET \t  /" + token + "   HTTP/1.1 \r\n\r\n", whole},
      {"GET /" + token + "\r\n\r\n", whole},
      {"GET /" + token + " HTTP/1.1\n\n", whole},
      {"GET /" + token + " HTTP/1.1\r\n   \r\n", whole},      // a blank line ends the head
      {"GET /" + token + " HTTP/1.1\r\n", whole},             // the stream ends the head
      {"GET /" + token + "\xC2\xA0HTTP/1.1\r\n\r\n", whole},  // U+00A0 is white space
      {"GET / HTTP/1.1\r\n\r\n", kHead404},
      {"GET /" + token + "/ HTTP/1.1\r\n\r\n", kHead404},
      {"GET /" + token + "?x=1 HTTP/1.1\r\n\r\n", kHead404},
      {"GET /" + token + "#f HTTP/1.1\r\n\r\n", kHead404},
      {"GET /%61" + token.substr(1) + " HTTP/1.1\r\n\r\n", kHead404},
      {"GET /" + token.substr(0, 23) + " HTTP/1.1\r\n\r\n", kHead404},
      {"GET\r\n\r\n", kHead404},
      {"\r\nGET /" + token + " HTTP/1.1\r\n\r\n", kHead404},
      {"", kHead404},
  };
  for (const auto& [request, answer] : cases) {
    Client c(port());
    ASSERT_TRUE(c.connected());
    // For the empty request nothing is sent; shutdown_write gives the server end of stream, which
    // ends the head.
    if (!request.empty()) c.send(request);
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), answer) << request;
  }
}

TEST_F(FileServer, FilesThatCannotBeOpenedOrAreEmpty) {
  const fs::path gone = *dir_ / "gone.bin";
  write_file(gone, "x");
  const std::string gone_token = token_of(gone.string());
  // Served while the file exists.
  EXPECT_EQ(round_trip(port(), "GET /" + gone_token + " HTTP/1.1\r\n\r\n"), head_200(1) + "x");
  fs::remove(gone);
  // After the file is removed, the same token gives 404, and the next line shows that registration
  // still returns the old token.
  EXPECT_EQ(round_trip(port(), "GET /" + gone_token + " HTTP/1.1\r\n\r\n"), kHead404);
  EXPECT_EQ(token_of(gone.string()), gone_token);  // the entry stays

  // A directory and the empty path are registered like any path but never served.
  EXPECT_EQ(round_trip(port(), "GET /" + token_of(dir_->string()) + " HTTP/1.1\r\n\r\n"), kHead404);
  EXPECT_EQ(round_trip(port(), "GET /" + token_of("") + " HTTP/1.1\r\n\r\n"), kHead404);

  const std::string empty = token_of((*dir_ / "empty.bin").string());
  // An empty file gets a 200 head with Content-Length 0 and no body, including when the Range unit
  // is not "bytes=".
  EXPECT_EQ(round_trip(port(), "GET /" + empty + " HTTP/1.1\r\n\r\n"), head_200(0));
  EXPECT_EQ(round_trip(port(), "GET /" + empty + " HTTP/1.1\r\nRange: items=0-\r\n\r\n"),
            head_200(0));
  // With size 0, every "bytes=" value is unsatisfiable, even "bytes=", which gave the whole
  // ten-byte file.
  for (const std::string value : {"bytes=0-", "bytes=-5", "bytes=", "bytes=x"}) {
    EXPECT_EQ(round_trip(port(), "GET /" + empty + " HTTP/1.1\r\nRange: " + value + "\r\n\r\n"),
              head_416(0))
        << value;
  }
}

TEST_F(FileServer, OnlyRegularFilesAreServedAndNothingBlocksOnOpen) {
  const fs::path fifo = *dir_ / "fifo";
  // With no writer on the FIFO, a blocking open for reading would wait forever. The 10 s read
  // limit below turns such a wait into a failure.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(*dir_ / "ten.bin", *dir_ / "link.bin");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fifo.string(), kHead404},
      {"/dev/null", kHead404},
      {dir_->string(), kHead404},
      {(*dir_ / "link.bin").string(), head_200(10) + kTen},  // links are followed
  };
  for (const auto& [path, answer] : cases) {
    Client c(port());
    c.send("GET /" + token_of(path) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_all(10s), answer) << path;
  }
  // Many requests for the FIFO at once hold no thread: the next client is served.
  std::vector<std::unique_ptr<Client>> clients;
  // 300 requests, more than the default max_workers of 256. If each held a worker while waiting on
  // the FIFO, the next request would queue behind them.
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    clients.back()->send("GET /" + token_of(fifo.string()) + " HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(round_trip(port(), "GET /" + ten_token() + " HTTP/1.1\r\n\r\n"), head_200(10) + kTen);
  for (auto& c : clients) EXPECT_EQ(c->read_all(10s), kHead404);
  fs::remove(fifo);
  fs::remove(*dir_ / "link.bin");
}

TEST_F(FileServer, APathWithANulCharacterIsRefused) {
  // The explicit length 18 keeps the embedded NUL and the ".laz" after it; the constructor from a
  // plain C string would stop at the NUL.
  const std::string path = std::string("/etc/hostname\0.laz", 18);
  const std::size_t before = state_->files->size();
  const auto url = get_file_serve_url(*state_, path);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "the path contains a NUL character");
  // A refused path leaves the table unchanged.
  EXPECT_EQ(state_->files->size(), before);
}

// The client's unread bytes (a body, a second request) must not cut the answer
// when the server closes.
TEST_F(FileServer, AnswersArriveWholeWhateverTheClientSentBeyondTheHead) {
  // 10 MiB in a pattern that varies with position, so a lost, repeated or misplaced block shows up
  // as a mismatch.
  std::string content(10 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 9));
  write_file(*dir_ / "ten_mb.bin", content);
  const std::string token = token_of((*dir_ / "ten_mb.bin").string());
  const std::string get = "GET /" + token + " HTTP/1.1\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a 100 KB body", get + "Content-Length: 102400\r\n\r\n" + std::string(102400, 'b')},
      {"a second request", get + "\r\n" + get + "\r\n"},
  };
  const std::string expected = head_200(content.size()) + content;
  for (const auto& [what, request] : cases) {
    for (int run = 0; run < 3; ++run) {
      Client c(port());
      c.send(request);
      const std::string got = c.read_all();
      EXPECT_EQ(got.size(), expected.size()) << what << ", run " << run;
      // The comparison is made with == inside EXPECT_TRUE, so a mismatch does not print 10 MiB of
      // bytes.
      EXPECT_TRUE(got == expected) << what << ", run " << run;
    }
  }
  // Short answers too, with the client's bytes still unread.
  for (int run = 0; run < 20; ++run) {
    EXPECT_EQ(
        round_trip(port(), "GET /" + ten_token() + " HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" +
                               std::string(5000, 'b')),
        head_200(10) + kTen);
  }
  fs::remove(*dir_ / "ten_mb.bin");
}

TEST_F(FileServer, MalformedOrOversizedHeadsGetNoAnswerAndOneErrorLine) {
  const std::string token = ten_token();
  struct Case {
    std::string request;
    std::string error;
  };
  // Invalid UTF-8 in the request line, an encoded surrogate in a header, a request line over 9000
  // bytes, and a header line of 3 + 8190 + 2 = 8195 bytes.
  const std::vector<Case> cases = {
      {"GET /" + token + " HTTP/1.1\xFF\r\n\r\n",
       "file_server: stream did not contain valid UTF-8"},
      {"GET /" + token + " HTTP/1.1\r\nX: \xED\xA0\x80\r\n\r\n",  // an encoded surrogate
       "file_server: stream did not contain valid UTF-8"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       "file_server: request line longer than 8192 bytes"},
      {"GET /" + token + " HTTP/1.1\r\nX: " + std::string(8190, 'b') + "\r\n\r\n",
       "file_server: header line longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    // Each bad head is answered by a close with no bytes and one line on stderr; wait_for lets the
    // line arrive from the server's thread.
    EXPECT_EQ(round_trip(port(), c.request), "");
    EXPECT_TRUE(err.wait_for(c.error + "\n")) << err.text();
  }

  std::string many_headers = "GET /" + token + " HTTP/1.1\r\n";
  // Exactly 100 header lines are still accepted; the 101st, X-last, is refused.
  for (int i = 0; i < 100; ++i) many_headers += "X-" + std::to_string(i) + ": y\r\n";
  EXPECT_EQ(round_trip(port(), many_headers + "\r\n"), head_200(10) + kTen);
  {
    StderrCapture err;
    EXPECT_EQ(round_trip(port(), many_headers + "X-last: y\r\n\r\n"), "");
    EXPECT_TRUE(err.wait_for("file_server: more than 100 header lines\n")) << err.text();
  }
  // A line of exactly 8192 bytes, its line feed included, is still accepted.
  const std::string line = "X: " + std::string(8192 - 5, 'c') + "\r\n";
  // "X: " (3 bytes) + 8187 + CR LF (2 bytes) = 8192, the limit itself.
  ASSERT_EQ(line.size(), 8192u);
  EXPECT_EQ(round_trip(port(), "GET /" + token + " HTTP/1.1\r\n" + line + "\r\n"),
            head_200(10) + kTen);
}

TEST_F(FileServer, SilentClientDoesNotDelayAnother) {
  // One client sends nothing and another sends a head without its end. Neither may hold up a
  // third, complete request.
  Client silent(port());
  ASSERT_TRUE(silent.connected());
  Client half(port());
  half.send("GET /" + ten_token() + " HTTP/1.1\r\n");  // no end of head yet
  EXPECT_EQ(round_trip(port(), "GET /" + ten_token() + " HTTP/1.1\r\n\r\n"), head_200(10) + kTen);
  half.send("\r\n");
  // Once its head is finished, the waiting client is served normally.
  EXPECT_EQ(half.read_all(), head_200(10) + kTen);
}

TEST(FileServerLimits, ClientsThatDoNotFinishTheirHeadInTimeLoseTheirConnection) {
  ServerOptions options;
  // A server of its own with a 300 ms head timeout, so the wait stays short.
  options.head_timeout = 300ms;
  auto state = start_server(options);
  ASSERT_TRUE(state) << state.error();
  // A byte now and then keeps each read short of any timeout, never the head.
  for (const bool trickle : {false, true}) {
    StderrCapture err;
    Client slow(state->port);
    ASSERT_TRUE(slow.connected());
    std::atomic<bool> done{false};
    std::thread sender([&] {
      // With trickle set, one byte is sent every 100 ms, up to 100 times, stopping early once done
      // is set. Each byte arrives well within the timeout, but the head never finishes.
      for (int i = 0; trickle && i < 100 && !done; ++i) {
        if (::send(slow.fd(), "G", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.readable_within(8s)) << "trickle " << trickle;
    // At least 250 ms must pass, a little under 300 to allow for timer slack: a close that comes
    // sooner would not be the timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
    EXPECT_EQ(slow.read_all(), "");  // closed without an answer
    done = true;
    sender.join();
    EXPECT_TRUE(err.wait_for("file_server: Connection timed out (os error 110)\n")) << err.text();
  }
}

TEST(FileServerLimits, ClientThatStopsReadingLosesItsConnectionAfterTheIdleTimeout) {
  const auto path =
      fs::temp_directory_path() / ("tvx_file_server_unread_" + std::to_string(::getpid()));
  // 64 MiB, so the server's writes stall once the client stops reading.
  write_file(path, std::string(64 << 20, 'u'));  // far more than the socket buffers hold
  ServerOptions options;
  options.idle_timeout = 300ms;
  auto state = start_server(options);
  ASSERT_TRUE(state) << state.error();
  const std::string url = *get_file_serve_url(*state, path.string());
  StderrCapture err;
  Client stalled(state->port);
  stalled.send("GET " + url.substr(url.rfind('/')) + " HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(err.wait_for("file_server: Connection timed out (os error 110)\n")) << err.text();
  // What was sent before the close arrives, then the stream ends short of the body.
  EXPECT_LT(stalled.read_all().size(), std::size_t{64 << 20});
  fs::remove(path);
}

// Each slow client sends one byte of its head and stops, holding an open connection.
TEST_F(FileServer, AThousandClientsSendingTheirHeadsSlowlyLockNobodyOut) {
  constexpr int kSlow = 1000;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(slow.back()->connected()) << i;
    slow.back()->send("G");
  }
  const auto begin = std::chrono::steady_clock::now();
  Client normal(port());
  normal.send("GET /" + ten_token() + " HTTP/1.1\r\nRange: bytes=2-5\r\n\r\n");
  EXPECT_EQ(normal.read_all(10s), head_206(2, 5, 10) + "2345");
  std::printf(
      "ranged GET beside %d slow clients: %.0f ms\n", kSlow,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  // The slow ones are still there and served once their heads are whole.
  for (int i = 0; i < kSlow; i += 250) {
    slow[static_cast<std::size_t>(i)]->send("ET /" + ten_token() + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(slow[static_cast<std::size_t>(i)]->read_all(), head_200(10) + kTen) << i;
  }
}

// Runs in a child process of its own: it lowers the open-file limit.
void serve_while_out_of_descriptors(const fs::path& dir) {
  // Exit codes 10 to 19 name the step that failed, since a death-test child can report nothing
  // else.
  const std::string path = (dir / "ten.bin").string();
  auto state = start_server();
  if (!state) std::exit(11);
  // Room to grow again at once at the end: closing the fillers one by one
  // would let the server take a descriptor before the next is free.
  const rlimit small{64, 128};
  if (::setrlimit(RLIMIT_NOFILE, &small) != 0) std::exit(10);
  const std::string url = *get_file_serve_url(*state, path);
  const std::string request = "GET " + url.substr(url.rfind('/')) + " HTTP/1.1\r\n\r\n";
  // Connects to the server's loopback port and sends the bytes in one call; false if either step
  // falls short.
  auto connect_to_server = [&](int fd, std::string_view bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(state->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
  };
  // Collects the answer until the peer closes or 10 s pass without data.
  auto answer_of = [](int fd) {
    std::string answer;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  };
  // Ten client sockets, then every other descriptor taken.
  std::vector<int> clients;
  // The ten sockets are made before the descriptors run out, so they exist when nothing else can
  // be opened.
  for (int i = 0; i < 10; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Opens /dev/null until it fails, so no descriptor is left free under the soft limit; these are
  // never closed.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
  }
  // Each sends the first byte of its request: no answer is due before the
  // end, so nothing is served while descriptors are short.
  for (const int fd : clients) {
    if (fd < 0 || !connect_to_server(fd, request.substr(0, 1))) std::exit(13);
  }
  // Accepting fails for want of descriptors: the server must wait, not spin.
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User plus system CPU time of the whole process, in microseconds.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec +
           u.ru_stime.tv_usec;
  };
  const long before = cpu();
  std::this_thread::sleep_for(1s);
  const long used = cpu() - before;
  // More than 0.3 s of CPU in one second of waiting counts as a server retrying the accept in a
  // loop.
  if (used > 300000) {
    std::fprintf(stderr, "%ld us of CPU in one second\n", used);
    std::exit(15);
  }
  // Raising the soft limit to 128 frees 64 descriptors at once.
  const rlimit larger{128, 128};
  if (::setrlimit(RLIMIT_NOFILE, &larger) != 0) std::exit(17);
  // A client that the server held gets its file; one that it closed to make
  // room sees the close. A new one is served.
  for (const int fd : clients) {
    ::send(fd, request.data() + 1, request.size() - 1, MSG_NOSIGNAL);
    const std::string answer = answer_of(fd);
    // An empty answer is a connection the server closed to make room and is accepted; any other
    // answer must be the exact file.
    if (!answer.empty() && answer != head_200(10) + kTen) {
      std::fprintf(stderr, "answer: %s\n", answer.c_str());
      std::exit(16);
    }
  }
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (late < 0 || !connect_to_server(late, request)) std::exit(18);
  if (const std::string answer = answer_of(late); answer != head_200(10) + kTen) {
    std::fprintf(stderr, "answer: %s\n", answer.c_str());
    std::exit(19);
  }
  // The directory is the child's own, because it ran its own suite setup under its own process id.
  fs::remove_all(dir);  // the child's own fixture directory
  std::exit(0);
}

TEST_F(FileServer, OutOfDescriptorsTheServerWaitsAndThenServesAgain) {
  // The threadsafe style re-runs the test binary for the child instead of forking this process. A
  // fork would copy only the calling thread, leaving the shared server's threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_while_out_of_descriptors(*dir_), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileServer, TwoHundredParallelRequestsAreAllAnsweredCorrectly) {
  std::string content(1 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Fills the buffer with a pattern that varies across positions, so two different ranges never
    // look alike.
    content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  write_file(*dir_ / "big.bin", content);
  const std::string token = token_of((*dir_ / "big.bin").string());
  constexpr int kClients = 200;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // One client in ten asks for the whole file; the others ask for 70000 bytes from i × 4000.
      // The last range, 796000 to 865999, still lies inside the 1 MiB file.
      const std::uint64_t start = static_cast<std::uint64_t>(i) * 4000;
      const std::string range = i % 10 == 0 ? ""
                                            : "Range: bytes=" + std::to_string(start) + "-" +
                                                  std::to_string(start + 70000 - 1) + "\r\n";
      answers[static_cast<std::size_t>(i)] =
          round_trip(port(), "GET /" + token + " HTTP/1.1\r\n" + range + "\r\n");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    const std::uint64_t start = static_cast<std::uint64_t>(i) * 4000;
    const std::string expected =
        i % 10 == 0 ? head_200(content.size()) + content
                    : head_206(start, start + 69999, content.size()) + content.substr(start, 70000);
    // The comparison is made with == so a mismatch does not print up to 1 MiB.
    EXPECT_TRUE(answers[static_cast<std::size_t>(i)] == expected) << "client " << i;
  }
}

TEST_F(FileServer, ClientThatLeavesMidBodyIsReportedAndServingGoesOn) {
  write_file(*dir_ / "large.bin", std::string(32 << 20, 'z'));
  const std::string token = token_of((*dir_ / "large.bin").string());
  StderrCapture err;
  {
    Client c(port());
    c.send("GET /" + token + " HTTP/1.1\r\n\r\n");
    char buf[1024];
    // At least one byte of the answer has arrived, so the server is in the middle of the 32 MiB
    // body when the client leaves.
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    const linger abort_on_close{1, 0};  // reset instead of an orderly close
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  // Only the "file_server: " prefix is checked, because the operating system's text for the broken
  // connection can vary.
  EXPECT_TRUE(err.wait_for("file_server: ")) << err.text();
  EXPECT_EQ(round_trip(port(), "GET /" + ten_token() + " HTTP/1.1\r\n\r\n"), head_200(10) + kTen);
}

TEST_F(FileServer, ListensOnIpv4LoopbackOnlyAndIsNotInherited) {
  EXPECT_NE(port(), 0);
  auto other = start_server();
  ASSERT_TRUE(other) << other.error();
  // A second server binds a port of its own, and the first keeps running.
  EXPECT_NE(other->port, port());

  const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Skipped where no IPv6 socket can be made. Otherwise, a connection to the same port on IPv6
  // loopback must fail.
  if (fd6 >= 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port());
    a.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd6, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd6);
  }

  // A child process sees no socket of ours among its open descriptors.
  std::FILE* ls = ::popen("ls -l /proc/self/fd", "r");
  ASSERT_NE(ls, nullptr);
  // ls lists its own descriptors, and a socket shows as "socket:" with its inode. Any of the
  // servers' sockets inherited by the child would appear there.
  std::string listing;
  char buf[512];
  while (std::fgets(buf, sizeof buf, ls)) listing += buf;
  ::pclose(ls);
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

// Runs a shell command and returns its standard output; empty if popen fails.
std::string run_command(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Whole fixture file as bytes; empty if it cannot be opened.
std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(TVX_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileServer, CurlFetchesWholeFilesRangesAndHeads) {
  const std::string fixture = std::string(TVX_FIXTURES_DIR) + "/copc/simple.copc.laz";
  const std::string content = read_fixture("copc/simple.copc.laz");
  // The size is pinned because the ranges below are computed from it.
  ASSERT_EQ(content.size(), 33684u);
  const std::string url = *get_file_serve_url(*state_, fixture);
  const std::string curl = "curl -s --max-time 20 ";

  EXPECT_TRUE(run_command(curl + url) == content);
  EXPECT_EQ(run_command(curl + "-r 100-199 " + url), content.substr(100, 100));
  // A suffix of 84 bytes of 33684 starts at offset 33600.
  EXPECT_EQ(run_command(curl + "-H 'Range: bytes=-84' " + url), content.substr(33600));

  // A reader's first request of 64 KiB is clamped to the file.
  const std::string clamped = run_command(curl + "-D - -r 0-65535 " + url);
  EXPECT_EQ(clamped, head_206(0, 33683, 33684) + content);

  EXPECT_EQ(run_command(curl + "-I " + url), head_200(33684));
  // A start of 40000 lies past the 33684-byte file: 416.
  EXPECT_EQ(run_command(curl + "-o /dev/null -w '%{http_code}' -r 40000- " + url), "416");
  // The appended "x" makes a 25-letter target, which matches no token: 404.
  EXPECT_EQ(run_command(curl + "-o /dev/null -w '%{http_code}' " + url + "x"), "404");
  EXPECT_EQ(run_command(curl + "-o /dev/null -w '%{http_code}' -X OPTIONS " + url), "204");
  EXPECT_EQ(run_command(curl + "-o /dev/null -w '%{http_code}' -X OPTIONS " + url), "204");

  // Many transfers at once through one curl, each into its own file.
  const fs::path parts = *dir_ / "parts";
  fs::create_directories(parts);
  // 64 transfers of 500 bytes each, at most 32 at a time, covering bytes 0 to 31999, each compared
  // with its slice below.
  std::string many = "curl --parallel --parallel-max 32";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) many += " --next";
    many += " -s --max-time 20 -r " + std::to_string(i * 500) + "-" +
            std::to_string(i * 500 + 499) + " -o " + (parts / std::to_string(i)).string() + " " +
            url;
  }
  run_command(many);
  for (int i = 0; i < 64; ++i) {
    std::ifstream in(parts / std::to_string(i), std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(got == content.substr(static_cast<std::size_t>(i) * 500, 500)) << i;
  }
}

}  // namespace
}  // namespace tvx::file_server
