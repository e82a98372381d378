#pragma once
// The shuffled points drawn on a thread of their own: while the insertion
// thread places one batch of points, the next batches are drawn from the
// shuffle window (a random read and two copies per point) and the input is
// pulled through it. Progress is still counted, and reported, on the thread
// that takes the points, as each is taken.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "convert/shuffle.hpp"
#include "copc/prepared_point.hpp"

namespace tvx::convert {

class DrawnPoints : public copc::PreparedSource {
  static constexpr std::size_t kBatch = 1024;  // points handed over at a time
  static constexpr std::size_t kBatches = 16;  // batches drawn ahead at most

 public:
  // Points drawn and not yet taken, at most: by as many more is the input read
  // ahead of the insertion (a cancellation, say, is noticed that much later).
  static constexpr std::size_t kDrawnAhead = kBatch * kBatches;

  // Starts drawing from `shuffle`, which must outlive this.
  explicit DrawnPoints(ShuffleBuffer& shuffle);
  // Stops drawing (the shuffle is left where the drawing stopped).
  ~DrawnPoints();
  DrawnPoints(const DrawnPoints&) = delete;
  DrawnPoints& operator=(const DrawnPoints&) = delete;

  // The next point, valid until the following call. A fault of the drawing
  // thread (the input's decoding) is raised here.
  copc::PreparedRef next() override;
  // Points of the batch being taken only.
  const copc::PreparedPoint* peek(std::size_t ahead) const override {
    if (current_ == nullptr || pos_ + ahead > current_->count) return nullptr;
    return readahead::ItemLayout::ref(current_->items.data() + stride_ * (pos_ + ahead - 1)).point;
  }

 private:
  // On cache lines of their own: one is filled while another is read.
  struct alignas(64) Batch {
    std::vector<std::uint8_t> items;
    std::size_t count = 0;
    bool last = false;
  };

  void run();

  ShuffleBuffer& shuffle_;
  std::size_t stride_;
  Batch batches_[kBatches];

  std::mutex mutex_;
  std::condition_variable ready_;  // a batch was drawn, or the drawing failed
  std::condition_variable room_;   // a batch was taken, or stop
  std::size_t drawn_ = 0;          // batches drawn
  std::size_t taken_ = 0;          // batches given back by the taker
  bool stop_ = false;
  std::exception_ptr fault_;

  // The taker's batch and position in it, apart from what the drawing writes.
  alignas(64) Batch* current_ = nullptr;
  std::size_t pos_ = 0;
  bool ended_ = false;

  std::thread thread_;
};

}  // namespace tvx::convert
