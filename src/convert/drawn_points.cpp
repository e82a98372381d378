/*
 * Runs a drawing thread that fills a ring of kBatches batches from the shuffle window while next()
 * hands their points out one at a time on the taker's thread. The two sides share only drawn_,
 * taken_, stop_ and fault_ under mutex_: the drawer fills batch drawn_ % kBatches, the taker reads
 * batch taken_ % kBatches, and a batch is given back only once the taker has passed its last
 * point.
 */
#include "convert/drawn_points.hpp"

#include <cstring>

#include "common/stream_copy.hpp"

namespace tvx::convert {

DrawnPoints::DrawnPoints(ShuffleBuffer& shuffle)
    : shuffle_(shuffle), stride_(shuffle.source().layout().stride) {
  for (auto& b : batches_) b.items.resize(kBatch * stride_);
  thread_ = std::thread([this] { run(); });
}

DrawnPoints::~DrawnPoints() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  room_.notify_all();
  thread_.join();
}

void DrawnPoints::run() {
  try {
    for (std::size_t n = 0;; ++n) {
      {
        std::unique_lock lock(mutex_);
        // Once every batch is drawn ahead, drawing resumes when half of them
        // are taken: a wake-up costs the taker more than a batch's wait.
        if (drawn_ - taken_ == kBatches) {
          // With kBatches 16, drawing pauses at 16 batches ahead and resumes once next() brings
          // the gap down to 8.
          room_.wait(lock, [&] { return stop_ || drawn_ - taken_ <= kBatches / 2; });
        }
        if (stop_) return;
      }
      Batch& batch = batches_[n % kBatches];
      batch.count = 0;
      batch.last = false;
      while (batch.count < kBatch) {
        const copc::PreparedRef p = shuffle_.draw();
        if (p.point == nullptr) {
          batch.last = true;
          break;
        }
        // An item is the point followed by its record, stride_ bytes in all.
        stream_copy(batch.items.data() + batch.count * stride_, p.point, stride_);
        ++batch.count;
      }
      // Makes the streamed copies visible before drawn_ lets the taker read this batch.
      stream_fence();
      {
        std::lock_guard lock(mutex_);
        ++drawn_;
      }
      ready_.notify_one();
      if (batch.last) return;
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      fault_ = std::current_exception();
    }
    ready_.notify_one();
  }
}

copc::PreparedRef DrawnPoints::next() {
  for (;;) {
    if (current_ != nullptr) {
      if (pos_ < current_->count) {
        shuffle_.count_emitted();
        return readahead::ItemLayout::ref(current_->items.data() + stride_ * pos_++);
      }
      if (current_->last) ended_ = true;
      current_ = nullptr;
      bool wake;
      {
        std::lock_guard lock(mutex_);
        ++taken_;
        wake = drawn_ - taken_ == kBatches / 2;
      }
      if (wake) room_.notify_one();
    }
    if (ended_) return {};
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return fault_ || drawn_ > taken_; });
    // A fault is raised only after every batch drawn before it has been taken.
    if (drawn_ == taken_ && fault_) std::rethrow_exception(fault_);
    current_ = &batches_[taken_ % kBatches];
    pos_ = 0;
  }
}

}  // namespace tvx::convert
