// The connection layer with a tiny handler: worker and connection caps, a
// refused thread, and stopping.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "file_server/test_support.hpp"

namespace tvx::net {
namespace {

using file_server::test_support::Client;
using namespace std::chrono_literals;

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

bool blank_line_ends(std::string_view received, std::size_t& scanned) {
  const std::size_t end = received.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
  scanned = end == std::string_view::npos ? received.size() : end + 4;
  return end != std::string_view::npos;
}

void answer(Connection& c) {
  if (c.stop == Connection::Stop::head_complete) {
    ASSERT_TRUE(send_all(c.socket.fd(), kAnswer, 5s));
  }
}

// A server running its loop on a thread of its own, stopped and joined at the end.
class Running {
 public:
  Running(ServerOptions options, Handler handler = answer) {
    auto listener = listen_loopback(0, 128);
    EXPECT_TRUE(listener);
    port_ = *local_port(*listener);
    auto server = HttpServer::create(std::move(*listener), std::move(options), blank_line_ends,
                                     std::move(handler));
    EXPECT_TRUE(server);
    server_.emplace(std::move(*server));
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Running() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

TEST(HttpServer, RefusedThreadDropsOneConnectionAndServingGoesOn) {
  std::atomic<int> allowed{1};  // the first thread at the listener, then none
  Lines reports;
  ServerOptions options;
  options.start_thread = [&allowed](std::function<void()> body) {
    if (allowed.fetch_sub(1) <= 0) return EAGAIN;
    return start_detached_thread(std::move(body));
  };
  options.report = reports.sink();
  Running server(options);
  // A head that is still coming goes to the loop; completed there, it needs a
  // thread of its own, which the system refuses.
  Client slow(server.port());
  slow.send("GET / HTTP/1.1\r\n");
  Client quick(server.port());
  quick.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(quick.read_all(), kAnswer);
  // The listener hands connections over in the order their first bytes were
  // taken in, and bytes sent from two processors can be taken in either order:
  // the quick one may have come first. One more request, sent only now, comes
  // after the slow one, so once it is answered the slow head is in the loop.
  Client after(server.port());
  after.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(after.read_all(), kAnswer);
  slow.send("\r\n");
  EXPECT_EQ(slow.read_all(), "");  // closed without a byte
  EXPECT_GE(reports.count(), 1u);
  for (const auto& line : reports.lines) {
    EXPECT_EQ(line.rfind("failed to spawn thread: ", 0), 0u) << line;
  }
  allowed = 1000;
  Client later(server.port());
  later.send("GET / HTTP/1.1\r\n");
  later.send("\r\n");
  EXPECT_EQ(later.read_all(), kAnswer);
}

TEST(HttpServer, WorkersAreCappedAndTheRestWaitTheirTurn) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int serving = 0;
  int most = 0;
  ServerOptions options;
  options.max_workers = 2;
  Running server(options, [&](Connection& c) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++serving);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --serving;
    lock.unlock();
    answer(c);
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send("GET / HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return serving == 2; }));
    released = true;
    cv.notify_all();
  }
  for (auto& c : clients) EXPECT_EQ(c->read_all(), kAnswer);
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 2);
}

TEST(HttpServer, HandlersRunningAtOnceNeverExceedTheCap) {
  // Heads that the loop completes and heads that the accepting threads read
  // whole share one cap.
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  int running = 0;
  int most = 0;
  ServerOptions options;
  options.max_workers = 2;
  Running server(options, [&](Connection& c) {
    if (c.received.rfind("GET /probe ", 0) == 0) return answer(c);
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --running;
    lock.unlock();
    answer(c);
  });
  std::vector<std::unique_ptr<Client>> partial;
  for (int i = 0; i < 2; ++i) {
    partial.push_back(std::make_unique<Client>(server.port()));
    partial.back()->send("GET / HTTP/1.1\r\n");
  }
  // Accepted in order: once the probe is answered, the partial heads are in the loop.
  Client probe(server.port());
  probe.send("GET /probe HTTP/1.1\r\n\r\n");
  EXPECT_EQ(probe.read_all(), kAnswer);
  std::vector<std::unique_ptr<Client>> whole;
  for (int i = 0; i < 2; ++i) {
    whole.push_back(std::make_unique<Client>(server.port()));
    whole.back()->send("GET / HTTP/1.1\r\n\r\n");
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return running == 2; })) << running;
  }
  for (auto& c : partial) c->send("\r\n");
  {
    // A handler beyond the cap would start soon after the heads are whole.
    std::unique_lock lock(mutex);
    EXPECT_FALSE(cv.wait_for(lock, 1s, [&] { return running > 2; })) << running;
    released = true;
    cv.notify_all();
  }
  for (auto& c : whole) EXPECT_EQ(c->read_all(), kAnswer);
  for (auto& c : partial) EXPECT_EQ(c->read_all(), kAnswer);
  std::lock_guard lock(mutex);
  EXPECT_EQ(most, 2);
}

TEST(HttpServer, AtTheConnectionCapTheOldestWaitingHeadMakesRoom) {
  ServerOptions options;
  options.max_connections = 3;
  options.max_workers = 1;  // one thread at the listener: the loop gets them in order
  Running server(options);
  Client oldest(server.port());
  oldest.send("GET / HTTP/1.1\r\n");  // never finishes its head
  Client second(server.port());
  second.send("GET / HTTP/1.1\r\n");
  Client third(server.port());
  third.send("GET / HTTP/1.1\r\n");
  Client fresh(server.port());
  fresh.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(oldest.readable_within(10s));
  EXPECT_EQ(oldest.read_all(), "");  // closed to make room
  fresh.send("\r\n");
  EXPECT_EQ(fresh.read_all(), kAnswer);
  // The others still wait for the end of their heads.
  third.send("\r\n");
  EXPECT_EQ(third.read_all(), kAnswer);
}

TEST(HttpServer, HeadsThatTrickleOrOverflowFailWithTheirReason) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::tuple<Connection::Stop, Connection::Failure::Kind, std::string>> ends;
  } seen;
  ServerOptions options;
  options.head_timeout = 500ms;
  options.max_head_bytes = 1000;
  Running server(options, [&seen](Connection& c) {
    std::lock_guard lock(seen.mutex);
    seen.ends.emplace_back(c.stop, c.error.kind, c.error.text);
    seen.cv.notify_all();
  });
  Client big(server.port());
  big.send("GET / HTTP/1.1\r\nX: " + std::string(2000, 'x'));
  Client closed(server.port());
  closed.send("GET / HTTP/1.1\r\n");
  closed.shutdown_write();
  // One byte every 100 ms keeps every read short of a timeout, never the head.
  Client trickle(server.port());
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      if (::send(trickle.fd(), "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  {
    std::unique_lock lock(seen.mutex);
    EXPECT_TRUE(seen.cv.wait_for(lock, 8s, [&] { return seen.ends.size() == 3; }));
  }
  done = true;
  sender.join();
  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.ends.size(), 3u);
  std::sort(seen.ends.begin(), seen.ends.end());
  using Kind = Connection::Failure::Kind;
  EXPECT_EQ(std::get<0>(seen.ends[0]), Connection::Stop::end_of_stream);
  EXPECT_EQ(seen.ends[1], std::make_tuple(Connection::Stop::failed, Kind::timed_out,
                                          std::string("Connection timed out (os error 110)")));
  EXPECT_EQ(seen.ends[2], std::make_tuple(Connection::Stop::failed, Kind::too_large,
                                          std::string("request head longer than 1000 bytes")));
}

TEST(HttpServer, StopClosesWaitingConnectionsAndReturns) {
  auto listener = listen_loopback(0, 128);
  ASSERT_TRUE(listener);
  const std::uint16_t port = *local_port(*listener);
  auto created = HttpServer::create(std::move(*listener), {}, blank_line_ends, answer);
  ASSERT_TRUE(created);
  const HttpServer server = *created;
  std::thread loop([&] { server.run(); });
  Client waiting(port);
  waiting.send("GET / HTTP/1.1\r\n");
  Client served(port);
  served.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(served.read_all(), kAnswer);
  server.stop();
  loop.join();
  EXPECT_EQ(waiting.read_all(), "");
}

}  // namespace
}  // namespace tvx::net
