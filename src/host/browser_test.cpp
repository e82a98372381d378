// The browser front end over real sockets: what it serves, what it refuses,
// calls, events and the dialog stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/run.hpp"
#include "host/browser.hpp"
#include "host/context.hpp"
#include "host/http_util.hpp"

namespace tvx::host {
namespace {

using vesko::Json;

// One HTTP answer as the test sees it: head is everything before the first blank line, and body is
// every byte after it until the server closed the connection. status stays 0 when no blank line
// arrived.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  // The name must be given in lower case, because only the head is lowered. Prefixing "\r\n" means
  // the status line never matches and a name only counts at the start of a header line, directly
  // followed by its colon.
  bool has_header(const std::string& lower_name) const {
    std::string h = head;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h.find("\r\n" + lower_name + ":") != std::string::npos;
  }
};

// Gives up after 20 seconds and reports success as a bool, so a server that stops reading fails
// the test instead of hanging it.
bool write_all(const Socket& s, std::string_view data) {
  return bool(net::send_all(s.fd(), data, std::chrono::seconds(20)));
}

// A fresh IPv4 connection to 127.0.0.1. A failed connect is recorded as a test failure, but the
// socket is still returned, so the caller's later writes and reads fail on their own.
Socket connect_to(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a 20-second receive timeout, recv returns -1 instead of blocking forever when the server
  // never answers or never closes.
  timeval timeout{20, 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return s;
}

// Sends one request and reads until the server closes the connection, so it relies on the server
// closing after each answer. A recv error or timeout also ends the read, keeping whatever arrived.
Reply round_trip(std::uint16_t port, const std::string& request) {
  Socket s = connect_to(port);
  EXPECT_TRUE(write_all(s, request));
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // The status code sits right after "HTTP/1.1 ", which is 9 characters. For "HTTP/1.1 403
  // Forbidden", substr(9, 3) is "403".
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

// Each test gets its own application and front end, with run() on a background thread and a new
// port and secret. Requests are built with the Host header the server expects.
class BrowserFront : public ::testing::Test {
 protected:
  // build_app_context with the embedded assets gives the same page the real program serves. A
  // failed build ends SetUp before any thread is started.
  void SetUp() override {
    auto built = app::make_builder().build(build_app_context(embedded_asset_table()));
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    std::promise<std::string> ready;
    BrowserOptions options;
    options.print_url = false;
    // The callback captures the local promise by reference. That holds only because SetUp blocks
    // on the future below until the callback has run.
    options.on_ready = [&ready](const std::string& url) { ready.set_value(url); };
    front_ = std::make_unique<BrowserFrontEnd>(options);
    // run() blocks until stop(), so it gets its own thread. Its return value is kept for TearDown
    // to check.
    runner_ = std::thread([this] { exit_code_ = app_->run(*front_); });
    // Blocks until the listener is up. The URL carries the port and the secret every later request
    // needs.
    url_ = ready.get_future().get();
    // http://127.0.0.1:PORT/?key=SECRET, SECRET 64 hex digits
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url_.rfind(prefix, 0), 0u) << url_;
    auto slash = url_.find("/?key=", prefix.size());
    ASSERT_NE(slash, std::string::npos) << url_;
    port_ =
        static_cast<std::uint16_t>(std::stoi(url_.substr(prefix.size(), slash - prefix.size())));
    // Adding 6 skips "/?key=", leaving only the secret. The next two checks hold it to exactly 64
    // lower-case hex digits.
    secret_ = url_.substr(slash + 6);
    ASSERT_EQ(secret_.size(), 64u);
    ASSERT_EQ(secret_.find_first_not_of("0123456789abcdef"), std::string::npos);
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  // stop() must come before join(), because run() does not return without it. An exit code of 0
  // confirms that the stop, and not a listener failure, ended run().
  void TearDown() override {
    if (front_) front_->stop();
    if (runner_.joinable()) runner_.join();
    EXPECT_EQ(exit_code_, 0);
  }

  // Each header in extra must end in "\r\n". The final "\r\n" closes the head, so a GET carries no
  // body.
  std::string get(const std::string& target, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
  }
  // Content-Length counts the body's bytes. Passing another type lets a test send a non-JSON
  // content type to the same endpoint.
  std::string post(const std::string& target, const std::string& body, const std::string& extra,
                   const std::string& type = "application/json") {
    return "POST " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }
  // Call, event and dialog endpoints look for the secret in this header. A query parameter alone
  // is refused for calls, as the refusal cases show.
  std::string key_header() const { return "X-Vesko-Key: " + secret_ + "\r\n"; }
  // A bridge call as the page makes it: JSON body, the key header, and any extra headers such as
  // Origin or X-Vesko-Page.
  Reply ipc(const Json& call, const std::string& extra = {}) {
    return round_trip(port_, post("/__vesko/ipc", call.dump(), key_header() + extra));
  }

  std::optional<vesko::App> app_;
  std::unique_ptr<BrowserFrontEnd> front_;
  std::thread runner_;
  int exit_code_ = -1;
  std::string url_, secret_, host_;
  std::uint16_t port_ = 0;
};

// /proc/net/tcp lists IPv4 sockets, one per line, as local and remote "address:port" in hex
// followed by the state. State 0A is a listening socket.
TEST_F(BrowserFront, ListensOnLoopbackOnly) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char port_hex[8];
  // The port is printed as four upper-case hex digits after a colon, so port 41234 becomes
  // ":A112". The buffer holds those 5 characters and the terminator.
  std::snprintf(port_hex, sizeof port_hex, ":%04X", port_);
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "0A" || local.size() < 5 || local.substr(local.size() - 5) != port_hex) continue;
    found = true;
    EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
  }
  EXPECT_TRUE(found);
}

// The bridge must come before the first module script, so page code finds its globals already set.
// The secret is written into the document for the bridge to send back.
TEST_F(BrowserFront, DocumentCarriesTheBridgeBeforeThePageScripts) {
  Reply r = round_trip(port_, get("/?key=" + secret_));
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_FALSE(r.has_header("content-security-policy"));
  auto bridge = r.body.find("__VESKO_INTERNALS__");
  auto module = r.body.find("<script type=\"module\"");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(module, std::string::npos);
  EXPECT_LT(bridge, module);
  EXPECT_NE(r.body.find(secret_), std::string::npos);
  EXPECT_NE(r.body.find("plugin:dialog|confirm"), std::string::npos);
  EXPECT_NE(r.body.find("data-vesko-drag-region"), std::string::npos);

  // The page's own files need no key; they hold nothing of this launch.
  auto src = r.body.find("src=\"/assets/");
  ASSERT_NE(src, std::string::npos);
  // Adding 5 skips `src="`. The script's path runs to the next double quote.
  std::string script = r.body.substr(src + 5, r.body.find('"', src + 5) - (src + 5));
  ASSERT_EQ(script.substr(script.size() - 3), ".js");
  Reply js = round_trip(port_, get(script));
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.head.find("Content-Type: text/javascript"), std::string::npos);
  EXPECT_EQ(js.body.find(secret_), std::string::npos);
  EXPECT_EQ(round_trip(port_, get("/favicon.ico")).status, 200);
  EXPECT_EQ(round_trip(port_, get("/nothing.js")).status, 404);
  // Only exact paths are served: a path that differs in case is treated as unknown even with the
  // right key.
  EXPECT_EQ(round_trip(port_, get("/INDEX.HTML?key=" + secret_)).status, 404);
}

// Each case is sent on its own connection. The expected status shows which check turns it away:
// Host header 421, secret, Origin or Sec-Fetch-Site 403, method 405, content type 415, chunked
// body 411, declared size 413, bad JSON 400, oversized head 431.
TEST_F(BrowserFront, RefusesRequestsWithoutTheSecretOrFromElsewhere) {
  const std::string wrong(64, '0');
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string call = Json{{"cmd", "validate_epsg"}, {"args", {{"code", 4326}}}}.dump();
  // Picks a port the server is not on, with 65535 wrapping to 1 so the value fits in 16 bits.
  const std::string other_host = "127.0.0.1:" + std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const Case cases[] = {
      {"document without key", get("/"), 403},
      {"document with wrong key", get("/index.html?key=" + wrong), 403},
      {"document for a rebound name",
       "GET /?key=" + secret_ + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
           "\r\n\r\n",
       421},
      {"document for another port",
       "GET /?key=" + secret_ + " HTTP/1.1\r\nHost: " + other_host + "\r\n\r\n", 421},
      {"no host", "GET /?key=" + secret_ + " HTTP/1.0\r\n\r\n", 421},
      {"call without key", post("/__vesko/ipc", call, ""), 403},
      {"call with wrong key", post("/__vesko/ipc", call, "X-Vesko-Key: " + wrong + "\r\n"), 403},
      {"call with key in query only", post("/__vesko/ipc?key=" + secret_, call, ""), 403},
      {"call from another origin",
       post("/__vesko/ipc", call, key_header() + "Origin: http://evil.example\r\n"), 403},
      {"call marked cross-site",
       post("/__vesko/ipc", call, key_header() + "Sec-Fetch-Site: cross-site\r\n"), 403},
      {"call as a form", post("/__vesko/ipc", call, key_header(), "text/plain"), 415},
      {"call by GET", get("/__vesko/ipc", key_header()), 405},
      {"events without key", get("/__vesko/events"), 403},
      {"dialog answer without key", post("/__vesko/dialog", R"({"id":1,"value":null})", ""), 403},
      {"chunked body",
       "POST /__vesko/ipc HTTP/1.1\r\nHost: " + host_ + "\r\n" + key_header() +
           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       411},
      {"body too large",
       "POST /__vesko/ipc HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 999999999\r\n\r\n",
       413},
      {"malformed call", post("/__vesko/ipc", "{", key_header()), 400},
      {"head too large", "GET /?key=" + secret_ + " HTTP/1.1\r\nX: " + std::string(40000, 'x'),
       431},
  };
  // A failing case names itself through its name field, since every case shares one EXPECT.
  for (const auto& c : cases) {
    EXPECT_EQ(round_trip(port_, c.request).status, c.status) << c.name;
  }
  // Our own origin, by either loopback name, passes.
  Reply ok = ipc(Json{{"cmd", "validate_epsg"}, {"args", {{"code", 4326}}}},
                 "Origin: http://" + host_ + "\r\nSec-Fetch-Site: same-origin\r\n");
  // The same call with matching Origin and same-origin fetch metadata is accepted, so the refusals
  // above come from those headers' values and not from their mere presence.
  EXPECT_EQ(ok.status, 200);
}

// Application outcomes travel in the body as {"ok", "value"}. HTTP status 200 only says the call
// reached the application, even when it failed there.
TEST_F(BrowserFront, CallsReachTheApplicationAndTheAccessCheck) {
  struct Case {
    Json call;
    bool ok;
    std::string error;  // when not ok: the exact text, or empty for any
  };
  const Case cases[] = {
      {{{"cmd", "validate_epsg"}, {"args", {{"code", 4326}}}}, true, ""},
      {{{"cmd", "validate_file"}, {"args", {{"path", TVX_FIXTURES_DIR "/las/1.2_0.las"}}}},
       true,
       ""},
      {{{"cmd", "validate_file"}, {"args", {{"path", "/nonexistent/x.las"}}}},
       false,
       "File not found: /nonexistent/x.las"},
      {{{"cmd", "Validate_epsg"}, {"args", {{"code", 4326}}}},
       false,
       "Command Validate_epsg not found"},
      {{{"cmd", "plugin:fs|write_file"}, {"args", {{"path", "/tmp/x"}}}},
       false,
       "Command plugin:fs|write_file not allowed by ACL"},
      {{{"cmd", "cancel_conversion"}, {"args", Json::object()}},
       false,
       "invalid args `inputPath` for command `cancel_conversion`: command cancel_conversion "
       "missing required key inputPath"},
  };
  for (const auto& c : cases) {
    Reply r = ipc(c.call);
    // Even an unknown command, an ACL refusal or bad arguments answers 200. Only the ok field
    // tells success from failure.
    ASSERT_EQ(r.status, 200) << c.call;
    Json answer = Json::parse(r.body);
    EXPECT_EQ(answer["ok"], c.ok) << c.call << " -> " << answer;
    if (!c.ok && !c.error.empty()) {
      EXPECT_EQ(answer["value"], c.error);
    }
  }
  // Calls the first case again, because the loop above only checked ok and not the value's fields.
  Json epsg = Json::parse(ipc(cases[0].call).body)["value"];
  EXPECT_EQ(epsg["code"], 4326);
  EXPECT_EQ(epsg["valid"], true);
}

// Twenty rounds, each with a path no earlier round used, so every round starts with no token for
// its file. All eight concurrent answers must name the same URL.
TEST_F(BrowserFront, SimultaneousCallsForOneFileServeUrlShareItsToken) {
  // The front end has already run setup. This checks that a second call still reports success.
  ASSERT_TRUE(app_->run_setup());  // no-op after the front end's own setup
  for (int round = 0; round < 20; ++round) {
    Json call = {{"cmd", "get_file_serve_url"},
                 {"args", {{"path", "/data/round-" + std::to_string(round) + ".copc.laz"}}}};
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 8; ++i) {
      replies.push_back(std::async(std::launch::async, [&] { return ipc(call); }));
    }
    std::set<std::string> urls;
    for (auto& r : replies) {
      Json answer = Json::parse(r.get().body);
      ASSERT_EQ(answer["ok"], true) << answer;
      urls.insert(answer["value"].get<std::string>());
    }
    EXPECT_EQ(urls.size(), 1u) << "round " << round;
  }
}

// Counts the entries of /proc/self/task, one per thread of this process, on Linux.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// The 400 connections each send a request line and never finish the head. If each one held a
// thread, the count would rise by about 400, and the margin of 50 leaves room for unrelated
// threads.
TEST_F(BrowserFront, SlowConnectionsCostNoThreadAndLockNobodyOut) {
  const std::size_t before = thread_count();
  std::vector<Socket> slow;
  for (int i = 0; i < 400; ++i) {
    slow.push_back(connect_to(port_));
    ASSERT_TRUE(write_all(slow.back(), "GET / HTTP/1.1\r\n"));  // the head never ends
  }
  // Accepted in order: once this one is answered, all the slow ones are in.
  Reply r = ipc({{"cmd", "validate_epsg"}, {"args", {{"code", 4326}}}});
  // A keyed call still gets its answer while all the unfinished heads stay open.
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_LT(thread_count(), before + 50);
}

TEST_F(BrowserFront, CallsThatNeverSendTheirBodyHoldNothing) {
  // Refused from the head alone: each is answered at once, its body never
  // waited for. A call with the secret waits for its body a short while only.
  const std::string wrong(64, '0');
  // Declares a 100000-byte body that is never sent, so a server waiting for the body would stall
  // on each of these connections.
  const std::string stall = "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    std::string head;
    int status;
  };
  // Every case is decided from the head: the Host name, a missing key, a wrong key on the dialog
  // endpoint, and a foreign Origin. Each should be answered without waiting for the body.
  const Case cases[] = {
      {"POST /__vesko/ipc HTTP/1.1\r\nHost: evil.example\r\n" + stall, 421},
      {"POST /__vesko/ipc HTTP/1.1\r\nHost: " + host_ + "\r\n" + stall, 403},
      {"POST /__vesko/dialog HTTP/1.1\r\nHost: " + host_ + "\r\nX-Vesko-Key: " + wrong + "\r\n" +
           stall,
       403},
      {"POST /__vesko/ipc HTTP/1.1\r\nHost: " + host_ + "\r\nOrigin: http://evil.example\r\n" +
           key_header() + stall,
       403},
  };
  // A fully valid keyed head whose body never comes. It is read at the end, after the server has
  // had time to give up on it.
  Socket keyed = connect_to(port_);
  ASSERT_TRUE(write_all(
      keyed, "POST /__vesko/ipc HTTP/1.1\r\nHost: " + host_ + "\r\n" + key_header() + stall));
  std::vector<Socket> stalled;
  // The 140 connections cycle through the four cases by i % 4, so stalled[0] to stalled[3] hold
  // cases 0 to 3, which the check below reads in order.
  for (int i = 0; i < 140; ++i) {
    stalled.push_back(connect_to(port_));
    ASSERT_TRUE(write_all(stalled.back(), cases[i % std::size(cases)].head));
  }
  // Answered while all of them are held; the bound is for liveness only.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(round_trip(port_, get("/favicon.ico")).status, 200);
  EXPECT_EQ(ipc({{"cmd", "validate_epsg"}, {"args", {{"code", 4326}}}}).status, 200);
  // A favicon fetch and a keyed call must both finish while all 141 stalled connections are still
  // open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string answer;
    char buf[4096];
    // Reads until the server closes. A refused request is answered and then closed without reading
    // its body.
    for (ssize_t n; (n = ::recv(stalled[i].fd(), buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    // The first 12 characters are the status line up to the code, for example "HTTP/1.1 421".
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(cases[i].status)) << i;
  }
  // The call with the secret is given up without an answer.
  char byte;
  // 0 is an orderly close with no bytes: the server dropped the keyed connection without writing
  // an answer. A read that timed out would give -1 instead.
  EXPECT_EQ(::recv(keyed.fd(), &byte, 1, 0), 0);
}

// The directory is named after the process id, so concurrent test processes do not share files.
TEST_F(BrowserFront, ReadFileAnswersBytesAndRefusesHugeOrSpecialFiles) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tvx_browser_read_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 3 << 20 is 3145728 bytes, which is under the 33554432-byte (32 MiB) limit named in the error
  // below.
  std::string bytes(3 << 20, '\0');
  // The pattern mixes each index with its high bits, so bytes differ across positions and a
  // shifted or truncated read does not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 8));
  std::ofstream(dir / "small.bin", std::ios::binary) << bytes;
  {
    // A sparse file far beyond what a page could take.
    std::ofstream(dir / "huge.bin", std::ios::binary).close();
    // 1 << 40 is 1099511627776, the size quoted in the expected error. Its content is never read.
    std::filesystem::resize_file(dir / "huge.bin", std::uintmax_t{1} << 40);
  }
  // A named pipe with no writer, created with owner-only permissions.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto read_file = [&](const std::filesystem::path& path) {
    Reply r = ipc({{"cmd", "plugin:fs|read_file"}, {"args", {{"path", path.string()}}}});
    EXPECT_EQ(r.status, 200) << r.head;
    // Parsing without exceptions yields a discarded value on bad JSON, so a garbled answer fails
    // the comparisons below instead of aborting the test.
    return Json::parse(r.body, nullptr, false);
  };

  Json small = read_file(dir / "small.bin");
  ASSERT_EQ(small["ok"], true);
  ASSERT_TRUE(small["value"].is_array());
  // The bytes come back as a JSON array holding one number per byte, so the array's length must
  // equal the file's size.
  ASSERT_EQ(small["value"].size(), bytes.size());
  bool same = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    same = same && small["value"][i] == static_cast<unsigned char>(bytes[i]);
  }
  EXPECT_TRUE(same);

  const std::string huge = (dir / "huge.bin").string();
  EXPECT_EQ(read_file(huge), Json({{"ok", false},
                                   {"value", "failed to read file at path: " + huge +
                                                 " with error: the file is 1099511627776 bytes, "
                                                 "more than the 33554432 bytes that read_file "
                                                 "reads"}}));
  // A FIFO would block the reader until a writer came.
  const std::string fifo = (dir / "fifo").string();
  EXPECT_EQ(read_file(fifo), Json({{"ok", false},
                                   {"value", "failed to open file at path: " + fifo +
                                                 " with error: not a regular file"}}));
  // The server is still there.
  EXPECT_EQ(read_file(dir / "small.bin")["ok"], true);
  // Runs only if no ASSERT above returned early.
  std::filesystem::remove_all(dir);
}

// Reads server-sent events from an open stream until `want` has been seen.
std::string read_until(const Socket& s, const std::string& want) {
  // Returns everything read, which may run past the wanted text. It stops early when the peer
  // closes or the receive timeout expires.
  std::string all;
  char buf[4096];
  while (all.find(want) == std::string::npos) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// An event stream is tied to a page id, here p1, given in its query, along with the key.
TEST_F(BrowserFront, EventsAndDialogsTravelOverTheStream) {
  Socket stream = connect_to(port_);
  ASSERT_TRUE(write_all(stream, get("/__vesko/events?key=" + secret_ + "&page=p1")));
  // ": open" is a comment line in the server-sent event format, and the blank line ends that first
  // message, so the stream is registered before anything is emitted.
  std::string opened = read_until(stream, ": open\n\n");
  ASSERT_NE(opened.find("Content-Type: text/event-stream"), std::string::npos) << opened;

  Json payload = {{"file", "/a.las"}, {"percent", 40}};
  ASSERT_TRUE(app_->handle().emit("conversion-progress", payload));
  // Reads up to the end of the next message, which should be the emitted event wrapped with its
  // name.
  std::string seen = read_until(stream, "\n\n");
  EXPECT_NE(seen.find("event: vesko-event\ndata: " +
                      Json{{"event", "conversion-progress"}, {"payload", payload}}.dump()),
            std::string::npos)
      << seen;

  // The dialog request goes to the calling page, whose answer ends the call.
  auto pending = std::async(std::launch::async, [&] {
    // X-Vesko-Page names which page must show the dialog. The call blocks until that page answers,
    // so it runs on another thread.
    return ipc(Json{{"cmd", "plugin:dialog|open"}, {"args", {{"options", {{"multiple", true}}}}}},
               "X-Vesko-Page: p1\r\n");
  });
  std::string request = read_until(stream, "\n\n");
  const std::string marker = "event: vesko-dialog\ndata: ";
  auto at = request.find(marker);
  ASSERT_NE(at, std::string::npos) << request;
  at += marker.size();
  // The data line runs from the marker to the next newline, and holds the request's id, command
  // and arguments.
  Json asked = Json::parse(request.substr(at, request.find('\n', at) - at));
  EXPECT_EQ(asked["command"], "open");
  EXPECT_EQ(asked["args"]["options"]["multiple"], true);
  // The answer echoes the request's id, which matches it to the waiting call.
  Json answer = {{"id", asked["id"]}, {"ok", true}, {"value", {"/data/a.las", "/data/b.laz"}}};
  // Accepting an answer returns 204 with no body. The outcome goes back to the waiting call, not
  // to this request.
  EXPECT_EQ(round_trip(port_, post("/__vesko/dialog", answer.dump(), key_header())).status, 204);
  Reply r = pending.get();
  // The page's answer becomes the call's reply unchanged.
  EXPECT_EQ(Json::parse(r.body), Json({{"ok", true}, {"value", {"/data/a.las", "/data/b.laz"}}}));
  // An answer is taken once.
  EXPECT_EQ(round_trip(port_, post("/__vesko/dialog", answer.dump(), key_header())).status, 404);
}

TEST_F(BrowserFront, DialogOfAPageThatWentAwayFails) {
  // Kept in a unique_ptr so the connection can be closed partway through, as if the page's tab
  // went away.
  auto stream = std::make_unique<Socket>(connect_to(port_));
  ASSERT_TRUE(write_all(*stream, get("/__vesko/events?key=" + secret_ + "&page=gone")));
  read_until(*stream, ": open\n\n");
  auto pending = std::async(std::launch::async, [&] {
    return ipc(Json{{"cmd", "plugin:dialog|open"}, {"args", Json::object()}},
               "X-Vesko-Page: gone\r\n");
  });
  read_until(*stream, "event: vesko-dialog");
  stream.reset();  // the page is closed without answering
  // The stream finds out at its next write.
  for (int i = 0;
       i < 50 && pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++i) {
    (void)app_->handle().emit("conversion-progress", Json::object());
  }
  // At most 50 rounds of 100 ms, about 5 seconds, of emits to give the server a write that fails
  // on the closed stream.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(Json::parse(pending.get().body),
            Json({{"ok", false}, {"value", "The page closed before the dialog was answered"}}));
}

TEST_F(BrowserFront, DialogWithoutAnOpenPageFailsAtOnce) {
  Json answer =
      Json::parse(ipc(Json{{"cmd", "plugin:dialog|confirm"}, {"args", {{"message", "?"}}}}).body);
  // With no event stream open, the call fails at once instead of waiting for a page.
  EXPECT_EQ(answer, Json({{"ok", false}, {"value", "No page is open to show the dialog"}}));
}

// `depth` arrays, one inside the other.
// A number too large for a double is well-formed JSON, which no page script
// makes but any client can send: the command answers it as a bad value of its
// argument, as `invoke` does.
TEST_F(BrowserFront, ANumberPastADoublesRangeIsABadValueOfItsArgument) {
  // 1e400 is beyond the largest double, about 1.8e308. x is an extra key that the command does not
  // read.
  const std::string body = R"({"cmd":"validate_epsg","args":{"x":-1e400,"code":1e400}})";
  Reply r = round_trip(port_, post("/__vesko/ipc", body, key_header()));
  ASSERT_EQ(r.status, 200) << r.head;
  // Only code is reported, as out of range for an unsigned 16-bit value. The out-of-range x under
  // an unread key does not fail the call.
  EXPECT_EQ(Json::parse(r.body),
            Json({{"ok", false},
                  {"value",
                   "invalid args `code` for command `validate_epsg`: invalid value: number out of "
                   "range, expected u16"}}));
}

// For example, depth 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The server's exact error text once JSON nesting passes 512 levels.
const std::string kTooDeep = "JSON nested deeper than 512 levels";

// A call's body is an object holding the arguments object, so a value under an
// argument key starts at the third level: 510 arrays there reach the limit.
TEST_F(BrowserFront, DeeplyNestedCallsAreRefusedWithoutHarm) {
  struct Case {
    std::size_t depth;
    bool accepted;
  };
  // At 510, the outer object (1), args (2) and the arrays (3 to 512) reach exactly 512 levels and
  // pass. At 511 they reach 513 and are refused. 100000 must get the same refusal.
  for (const Case& c : {Case{510, true}, Case{511, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    // The deep value comes before the key the command reads.
    const std::string body =
        R"({"cmd":"validate_epsg","args":{"x":)" + nested_arrays(c.depth) + R"(,"code":4326}})";
    Reply r = round_trip(port_, post("/__vesko/ipc", body, key_header()));
    ASSERT_EQ(r.status, 200) << r.head;
    Json answer = Json::parse(r.body);
    if (c.accepted) {
      EXPECT_EQ(answer["ok"], true) << r.body;
      EXPECT_EQ(answer["value"]["code"], 4326);
    } else {
      // The whole answer is compared, so a deep body is refused as a whole and not reported as a
      // bad argument.
      EXPECT_EQ(answer, Json({{"ok", false}, {"value", kTooDeep}}));
    }
  }
  // A page's event at the limit reaches the pages whole.
  Socket stream = connect_to(port_);
  ASSERT_TRUE(write_all(stream, get("/__vesko/events?key=" + secret_ + "&page=p1")));
  read_until(stream, ": open\n\n");
  // In the emit call, the payload sits under args like x above, so 510 arrays reach 512 levels and
  // are accepted.
  const std::string payload = nested_arrays(510);
  Reply emitted = round_trip(
      port_,
      post("/__vesko/ipc",
           R"({"cmd":"plugin:event|emit","args":{"event":"deep","payload":)" + payload + "}}",
           key_header()));
  EXPECT_EQ(Json::parse(emitted.body), Json({{"ok", true}, {"value", nullptr}}));
  // On the stream, the payload is nested one level less deep, inside {"event", "payload"}.
  const std::string sent = R"({"event":"deep","payload":)" + payload + "}";
  EXPECT_NE(read_until(stream, sent).find(sent), std::string::npos);
}

TEST_F(BrowserFront, DeeplyNestedDialogAnswersAreRefusedWithoutHarm) {
  Socket stream = connect_to(port_);
  ASSERT_TRUE(write_all(stream, get("/__vesko/events?key=" + secret_ + "&page=p1")));
  read_until(stream, ": open\n\n");
  auto pending = std::async(std::launch::async, [&] {
    return ipc(Json{{"cmd", "plugin:dialog|open"}, {"args", Json::object()}},
               "X-Vesko-Page: p1\r\n");
  });
  std::string request = read_until(stream, "\n\n");
  const std::string marker = "event: vesko-dialog\ndata: ";
  auto at = request.find(marker);
  ASSERT_NE(at, std::string::npos) << request;
  at += marker.size();
  // The id is kept as JSON text so it can be spliced into raw answer bodies unchanged.
  const std::string id = Json::parse(request.substr(at, request.find('\n', at) - at))["id"].dump();
  // The answer's value starts at the second level; refused answers leave the
  // dialog waiting for a good one.
  for (std::size_t depth : {100000, 512}) {
    SCOPED_TRACE(depth);
    Reply refused = round_trip(
        port_, post("/__vesko/dialog",
                    R"({"id":)" + id + R"(,"ok":true,"value":)" + nested_arrays(depth) + "}",
                    key_header()));
    // Refused answers get 400 with the plain-text error and a newline. The pending call is left
    // untouched.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, kTooDeep + "\n");
  }
  // A refused answer does not settle the dialog. The call is still waiting.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  Reply taken =
      round_trip(port_, post("/__vesko/dialog",
                             R"({"id":)" + id + R"(,"ok":true,"value":)" + nested_arrays(511) + "}",
                             key_header()));
  EXPECT_EQ(taken.status, 204);
  // The 511-deep value comes back in the call's reply byte for byte.
  EXPECT_EQ(pending.get().body, R"({"ok":true,"value":)" + nested_arrays(511) + "}");
}

// Two draws in a row must differ, and each must be 64 characters long.
TEST(LaunchSecret, FreshAtEveryDraw) {
  std::string a = make_launch_secret();
  std::string b = make_launch_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tvx::host
