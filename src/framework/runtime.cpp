#include "framework/runtime.hpp"

#include <algorithm>

#include "framework/thread.hpp"

namespace tvx::vesko {

Runtime::Runtime(std::size_t workers) {
  if (workers == 0) workers = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void Runtime::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  dropped.clear();
  auto self = std::this_thread::get_id();
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    if (w.get_id() == self) {
      w.detach();
    } else {
      w.join();
    }
  }
}

void Runtime::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    catch_fault("vesko-runtime-worker", [&] {
      Task run = std::move(task);
      run();
    });
  }
}

}  // namespace tvx::vesko
