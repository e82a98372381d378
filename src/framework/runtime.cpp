#include "framework/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "common/cpu_budget.hpp"
#include "framework/thread.hpp"

namespace tvx::vesko {

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = command_workers();
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([queue = queue_] { work(queue); });
    worker_ids_.push_back(workers_.back().get_id());
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  // Once queued, the task may end the run time's owner before this call
  // returns; what is left to do here uses only the queue.
  const std::shared_ptr<Queue> queue = queue_;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->stopping) return;
    queue->tasks.push_back(std::move(task));
  }
  queue->ready.notify_one();
}

namespace {

// The queue whose blocking task the calling thread runs, if any.
thread_local const void* blocking_queue = nullptr;

}  // namespace

void Runtime::spawn_blocking(Task task) {
  const std::shared_ptr<Queue> queue = queue_;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->stopping) return;
    ++queue->blocking;
  }
  auto box = std::make_shared<Task>(std::move(task));
  try {
    std::thread([queue, box] {
      blocking_queue = queue.get();
      catch_fault("vesko-runtime-blocking", [&] {
        Task run = std::move(*box);
        run();
      });
      std::lock_guard lock(queue->mutex);
      --queue->blocking;
      queue->blocking_ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(queue->mutex);
      --queue->blocking;
      queue->blocking_ended.notify_all();
    }
    spawn(std::move(*box));
  }
}

bool Runtime::on_blocking_thread() const { return blocking_queue == queue_.get(); }

bool Runtime::on_worker() const {
  const auto self = std::this_thread::get_id();
  return std::find(worker_ids_.begin(), worker_ids_.end(), self) != worker_ids_.end();
}

void Runtime::shutdown() {
  std::deque<Task> dropped;
  std::unique_lock lock(queue_->mutex);
  queue_->stopping = true;
  dropped.swap(queue_->tasks);
  if (queue_->joining) {
    // Another call waits for the workers. A worker cannot wait: the caller it
    // would wait for may be waiting for this very worker.
    lock.unlock();
    dropped.clear();
    if (on_worker() || on_blocking_thread()) return;
    lock.lock();
    queue_->all_joined.wait(lock, [&] { return queue_->joined; });
    return;
  }
  queue_->joining = true;
  lock.unlock();
  queue_->ready.notify_all();
  dropped.clear();
  // Only this call touches the threads.
  const auto self = std::this_thread::get_id();
  for (auto& w : workers_) {
    if (w.get_id() == self) {
      w.detach();
    } else {
      w.join();
    }
  }
  lock.lock();
  // A blocking task's own thread ends on its own after the task.
  const std::size_t own = on_blocking_thread() ? 1 : 0;
  queue_->blocking_ended.wait(lock, [&] { return queue_->blocking <= own; });
  queue_->joined = true;
  queue_->all_joined.notify_all();
}

void Runtime::work(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
      if (queue->stopping) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    catch_fault("vesko-runtime-worker", [&] {
      Task run = std::move(task);
      run();
    });
  }
}

}  // namespace tvx::vesko
