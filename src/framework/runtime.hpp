#pragma once
// The asynchronous task run time: a fixed pool of worker threads fed from one
// queue, for the quick tasks, and a thread of its own for each task that
// waits for a long job (spawn_blocking). However many jobs run or wait their
// turn, the workers stay free: a cancel or a validation is answered at once.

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

  // workers == 0 picks the default, command_workers().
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

  // As spawn(), for a task that blocks for long (it waits for a whole job):
  // it starts at once on a thread of its own beside the workers, which ends
  // with the task. When no thread can be made it is queued for the workers.
  void spawn_blocking(Task task);

  // Stops taking tasks, releases the queued ones unrun and waits for the
  // running ones, the blocking ones included. Any thread may call it, any
  // number of times, also several at once. Called from a task, it waits for
  // the other tasks only when it is the first call, never for its own task,
  // whose thread ends on its own after the task; a later call from a task
  // returns at once, since the first call may be waiting for that very task.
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
    std::size_t blocking = 0;  // tasks running on threads of their own
    std::condition_variable blocking_ended;
  };

  static void work(const std::shared_ptr<Queue>& queue);
  bool on_worker() const;
  // Whether the calling thread runs a blocking task of this run time.
  bool on_blocking_thread() const;

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::thread> workers_;  // touched by the first shutdown call only
  std::vector<std::thread::id> worker_ids_;
};

}  // namespace tvx::vesko
