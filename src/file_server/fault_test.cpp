// A fault on a connection thread ends that thread alone. The fault comes from a
// failed allocation inside the table's insertion, which poisons the table, so
// that every later lookup faults on its connection thread.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

#include "file_server/file_server.hpp"
#include "file_server/test_support.hpp"

namespace {
thread_local bool fail_next_allocation = false;
}  // namespace

void* operator new(std::size_t size) {
  if (fail_next_allocation) {
    fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ takes the malloc inside the replacement new for a mismatch with free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tvx::file_server {
namespace {
using namespace test_support;

TEST(FileServerFaults, FaultOnAConnectionThreadEndsOnlyThatThread) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tvx_file_server_fault_" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << "data";
  // One worker at most: a fault in one answer must leave the worker (or its
  // place) to serve the next connection.
  ServerOptions options;
  options.max_workers = 1;
  auto state = start_server(options);
  ASSERT_TRUE(state) << state.error();
  const std::string url = *get_file_serve_url(*state, path.string());
  const std::string get = "GET " + url.substr(url.rfind('/')) + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(round_trip(state->port, get).substr(0, 17), "HTTP/1.1 200 OK\r\n");

  // Short texts: the only allocation left is the new entry, under the write lock.
  fail_next_allocation = true;
  EXPECT_THROW(state->files->insert("q", "o"), std::bad_alloc);
  fail_next_allocation = false;

  for (int i = 0; i < 3; ++i) {
    StderrCapture err;
    EXPECT_EQ(round_trip(state->port, get), "");
    EXPECT_TRUE(err.wait_for(
        "thread '<unnamed>' panicked: the file server's token table lock is poisoned\n"))
        << err.text();
  }
  // No lookup, no fault: the server is still there.
  EXPECT_EQ(round_trip(state->port, "OPTIONS / HTTP/1.1\r\n\r\n").substr(0, 25),
            "HTTP/1.1 204 No Content\r\n");
  EXPECT_THROW((void)get_file_serve_url(*state, "another"), std::runtime_error);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tvx::file_server
