#include "convert/prefetch.hpp"

namespace tvx::convert {

std::string read_failure(std::uint64_t position, std::uint64_t total, const std::string& cause) {
  return "Failed to read input point " + std::to_string(position) + " of " + std::to_string(total) +
         ": " + cause;
}

PointPrefetcher::PointPrefetcher(las::LasReader reader, std::size_t batch,
                                 std::size_t batches_ahead)
    : reader_(std::move(reader)), batch_(batch), ahead_(batches_ahead) {
  worker_ = std::thread([this] { run(); });
}

PointPrefetcher::~PointPrefetcher() {
  stop();
  worker_.join();
}

void PointPrefetcher::run() {
  try {
    bool end = false;
    while (!end) {
      std::vector<Item> items;
      items.reserve(batch_);
      while (items.size() < batch_) {
        auto item = reader_.next();
        if (!item) {
          end = true;
          break;
        }
        items.push_back(std::move(*item));
      }
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || ready_.size() < ahead_; });
      if (stopping_) break;
      if (!items.empty()) ready_.push_back(std::move(items));
      cv_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    fault_ = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

std::optional<PointPrefetcher::Item> PointPrefetcher::next() {
  if (pos_ == current_.size()) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || !ready_.empty() || finished_; });
    if (stopping_) return std::nullopt;
    if (ready_.empty()) {
      if (fault_) std::rethrow_exception(fault_);
      return std::nullopt;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    pos_ = 0;
    cv_.notify_all();
  }
  return std::move(current_[pos_++]);
}

void PointPrefetcher::stop() {
  current_.clear();
  pos_ = 0;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  ready_.clear();
  cv_.notify_all();
}

}  // namespace tvx::convert
