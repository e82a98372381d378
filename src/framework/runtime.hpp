#pragma once
// The asynchronous task run time: a fixed pool of worker threads fed from one
// queue. Command bodies run here; a body may block its worker for a whole job,
// so the pool is sized so that a long job never starves a cancel request.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tvx::vesko {

class Runtime {
 public:
  using Task = std::function<void()>;

  // workers == 0 picks the default: the number of processors, at least 4.
  explicit Runtime(std::size_t workers = 0);
  // Shuts down. May run on one of its own workers (a task that lets go of the
  // last owner): that worker finishes its task and then ends on its own. As
  // for any object, no other thread may still be inside one of its calls.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues a task; its handle is not kept, nobody waits for it. A task that
  // faults is reported on standard error and its worker goes on. After
  // shutdown the task is released without running.
  void spawn(Task task);

  // Stops taking tasks, releases the queued ones unrun and waits for the
  // running ones. Any thread may call it, any number of times, also several
  // at once. Called from a task, it waits for the other workers only when it
  // is the first call, never for its own task, whose worker ends on its own
  // after the task; a later call from a task returns at once, since the first
  // call may be waiting for that very task.
  void shutdown();

  std::size_t worker_count() const { return worker_ids_.size(); }

 private:
  // What the workers use: owned jointly with them, so that a worker left to
  // end on its own never touches a destroyed run time.
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Task> tasks;
    bool stopping = false;
    bool joining = false;  // a shutdown call waits for the workers
    bool joined = false;   // ... and has seen them end
    std::condition_variable all_joined;
  };

  static void work(const std::shared_ptr<Queue>& queue);
  bool on_worker() const;

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::thread> workers_;  // touched by the first shutdown call only
  std::vector<std::thread::id> worker_ids_;
};

}  // namespace tvx::vesko
