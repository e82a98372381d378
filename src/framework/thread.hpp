#pragma once
// Program faults on our own threads. A C++ exception that escapes a thread's
// start routine would call std::terminate and take the whole process down; a
// fault on a job or connection thread must instead end only that thread, be
// reported on standard error and, where someone waits for the thread, reach
// the waiter as a value.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/expected.hpp"

namespace tvx::vesko {

// The description of a fault: the exception's what() or a fixed text.
std::string describe_fault(const std::exception_ptr& fault);

// Writes "thread '<name>' panicked: <description>" to standard error; an
// empty name is written as "<unnamed>".
void report_fault(std::string_view thread_name, std::string_view description);

// Writes the message to standard error and ends the process with exit code 101,
// the code of a fault on the main thread. Used for start-up failures that leave
// the application unable to go on.
[[noreturn]] void fatal(std::string_view message);

// Runs f, catching any fault it raises. A fault is reported (report_fault with
// thread_name) and returned as its description; otherwise returns nothing.
template <class F>
std::optional<std::string> catch_fault(std::string_view thread_name, F&& f) {
  try {
    std::forward<F>(f)();
    return std::nullopt;
  } catch (...) {
    std::string description = describe_fault(std::current_exception());
    report_fault(thread_name, description);
    return description;
  }
}

// The fault that ended a thread, as its waiter sees it.
struct ThreadFault {
  std::string description;
};

struct ThreadOptions {
  std::string name;                          // empty: unnamed
  std::size_t stack_size = 2 * 1024 * 1024;  // bytes, reserved up front
  // Whether a fault is also written to standard error; a waiter that reports
  // the fault in its own words turns this off.
  bool report_faults = true;
};

namespace detail {
// Starts an OS thread with the given stack that runs body once; returns the
// system's message when the thread cannot be created.
Expected<unsigned long, std::string> start_os_thread(const ThreadOptions& options,
                                                     std::function<void()> body);
void join_os_thread(unsigned long id);
void detach_os_thread(unsigned long id);
}  // namespace detail

// The waiting side of a guarded thread. join() answers the thread's result, or
// the ThreadFault when the body faulted. A handle that is neither joined nor
// detached detaches on destruction (the thread keeps running).
template <class T>
class JoinHandle {
 public:
  using Result = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct Slot {
    std::optional<Result> value;
    std::optional<ThreadFault> fault;
  };

  JoinHandle(unsigned long id, std::shared_ptr<Slot> slot) : id_(id), slot_(std::move(slot)) {}
  JoinHandle(JoinHandle&& o) noexcept : id_(o.id_), slot_(std::move(o.slot_)) { o.slot_.reset(); }
  JoinHandle& operator=(JoinHandle&&) = delete;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() {
    if (slot_) detail::detach_os_thread(id_);
  }

  Expected<Result, ThreadFault> join() {
    detail::join_os_thread(id_);
    auto slot = std::move(slot_);
    slot_.reset();
    if (slot->fault) return unexpected(std::move(*slot->fault));
    return std::move(*slot->value);
  }

  void detach() {
    if (slot_) detail::detach_os_thread(id_);
    slot_.reset();
  }

 private:
  unsigned long id_;
  std::shared_ptr<Slot> slot_;
};

// Starts a thread running body() with a fault guard at its start routine.
// Fails with the system's message when the thread cannot be created.
template <class F>
auto spawn_guarded_thread(ThreadOptions options, F body)
    -> Expected<JoinHandle<std::invoke_result_t<F&>>, std::string> {
  using T = std::invoke_result_t<F&>;
  using Handle = JoinHandle<T>;
  auto slot = std::make_shared<typename Handle::Slot>();
  auto routine = [slot, name = options.name, report = options.report_faults,
                  body = std::move(body)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        body();
        slot->value.emplace();
      } else {
        slot->value.emplace(body());
      }
    } catch (...) {
      std::string description = describe_fault(std::current_exception());
      if (report) report_fault(name, description);
      slot->fault = ThreadFault{std::move(description)};
    }
  };
  auto id = detail::start_os_thread(options, std::move(routine));
  if (!id) return unexpected(std::move(id.error()));
  return Handle(*id, std::move(slot));
}

}  // namespace tvx::vesko
