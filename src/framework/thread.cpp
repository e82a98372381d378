/*
 * Turns a caught fault into text and writes it to standard error, ends the process on fatal
 * errors, and starts, joins and detaches POSIX threads. start_os_thread boxes the body in a
 * heap-allocated Start, which the new thread's start routine takes over and frees, or which
 * start_os_thread frees itself when no thread is made. The pthread handle travels back as an
 * unsigned long that join_os_thread and detach_os_thread cast back.
 */
#include "framework/thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tvx::vesko {

std::string describe_fault(const std::exception_ptr& fault) {
  try {
    // Rethrown only to learn the fault's type: standard exceptions give what(), thrown strings and
    // C strings their own text, anything else a fixed text.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown fault";
  }
}

void report_fault(std::string_view thread_name, std::string_view description) {
  std::string name = thread_name.empty() ? std::string("<unnamed>") : std::string(thread_name);
  std::string line = "thread '" + name + "' panicked: " + std::string(description) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  std::string line = std::string(message) + "\n";
  // Standard output is flushed first so that what was printed before comes ahead of the message;
  // the explicit flushes matter because _Exit runs no exit handlers.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace detail {
namespace {

struct Start {
  std::function<void()> body;
};

void* thread_start(void* arg) {
  // Owns the box allocated by start_os_thread and frees it when the routine returns.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The body carries its own fault guard; this one only keeps a fault in the
  // guard itself (for instance an allocation failure while reporting) from
  // ending the process.
  try {
    start->body();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

Expected<unsigned long, std::string> start_os_thread(const ThreadOptions& options,
                                                     std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return unexpected(std::string(std::strerror(rc)));
  if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
    pthread_attr_destroy(&attr);
    return unexpected(std::string(std::strerror(rc)));
  }
  // Nothrow, so that a failed allocation comes back as an error value instead of an exception.
  auto* start = new (std::nothrow) Start{std::move(body)};
  if (start == nullptr) {
    pthread_attr_destroy(&attr);
    return unexpected(std::string("out of memory"));
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &thread_start, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started, so no start routine took the box; it is freed here.
    delete start;
    return unexpected(std::string(std::strerror(rc)));
  }
  if (!options.name.empty()) {
    // The system keeps at most 15 bytes of a thread name.
    pthread_setname_np(thread, options.name.substr(0, 15).c_str());
  }
  return static_cast<unsigned long>(thread);
}

void join_os_thread(unsigned long id) { pthread_join(static_cast<pthread_t>(id), nullptr); }

void detach_os_thread(unsigned long id) { pthread_detach(static_cast<pthread_t>(id)); }

}  // namespace detail
}  // namespace tvx::vesko
