#pragma once
// The asynchronous task run time: a fixed pool of worker threads fed from one
// queue. Command bodies run here; a body may block its worker for a whole job,
// so the pool is sized so that a long job never starves a cancel request.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tvx::vesko {

class Runtime {
 public:
  using Task = std::function<void()>;

  // workers == 0 picks the default: the number of processors, at least 4.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; its handle is not kept, nobody waits for it. A task that
  // faults is reported on standard error and its worker goes on. After
  // shutdown the task is released without running.
  void spawn(Task task);

  // Stops taking tasks, releases the queued ones unrun and waits for the
  // running ones. Safe to call more than once and from a worker thread (that
  // worker is then left to finish on its own).
  void shutdown();

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tvx::vesko
