#pragma once
// The points of the write step: read from the input, optionally transformed,
// made ready for the writer on the decoding threads, and handed out in a random
// order through a window of up to 100,000 points.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/job.hpp"
#include "copc/prepared_point.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"
#include "readahead/block_reader.hpp"
#include "readahead/item_layout.hpp"
#include "readahead/item_stream.hpp"

namespace tvx::convert {

// Changes a point in place; false when it cannot be transformed. Called on
// the decoding threads, several at once.
using PointTransform = std::function<bool(las::Point&)>;

class SourcePoints {
 public:
  // The reader's points are decoded and prepared by `preparer` ahead, on
  // threads of their own.
  SourcePoints(las::LasReader reader, const ConversionSink& sink,
               std::optional<PointTransform> transform, copc::PointPreparer preparer);

  // The next usable point's item, valid until the next call; points whose
  // transform fails are skipped. The source ends early, and for good, when the
  // job is cancelled (nothing more of the input is read) or when a point cannot
  // be read (failure()).
  const std::uint8_t* next() {
    if (items_.at_block_end() || ++since_check_ == kCheckEvery) {
      if (!check()) return nullptr;
    }
    const std::uint8_t* item = items_.next();
    if (item == nullptr) return ended();
    // Items were written by a decoding thread: ask for them a few ahead.
    if (const std::uint8_t* later = items_.ahead(kFetchAhead)) __builtin_prefetch(later);
    return item;
  }

  const readahead::ItemLayout& layout() const { return layout_; }
  bool cancelled() const { return cancelled_; }
  // Why the input could not be read whole, once a point failed.
  const std::optional<std::string>& failure() const { return failure_; }
  // Points read so far, and the number the input's header announces.
  std::uint64_t read() const { return items_.records(); }
  std::uint64_t announced() const { return announced_; }

 private:
  // Asks whether the job is cancelled every this many points: often enough
  // to stop within moments, rarely enough to cost nothing.
  static constexpr std::uint32_t kCheckEvery = 1024;
  static constexpr std::size_t kFetchAhead = 4;

  static std::unique_ptr<readahead::BlockReader> decode_ahead(
      las::LasReader reader, std::size_t stride, std::optional<PointTransform> transform,
      copc::PointPreparer preparer);
  // Checks for a cancellation; false when the source has ended.
  bool check();
  // The end of the items: their failure, if any, becomes the source's.
  const std::uint8_t* ended();

  std::uint64_t announced_;
  readahead::ItemLayout layout_;
  readahead::ItemStream items_;
  const ConversionSink* sink_;
  std::uint32_t since_check_ = 0;
  bool cancelled_ = false;
  std::optional<std::string> failure_;
};

// Uniform indices below a bound: xoshiro256** from a given seed, bounded by
// multiplying and rejecting the few values that would favour some indices
// (exactly uniform, and a division only for those rare rejections). Several
// times cheaper than a Mersenne Twister with a dividing distribution, once per
// point on the insertion thread.
class IndexDraw {
 public:
  explicit IndexDraw(std::uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }

  // A uniform index in [0, n), n > 0.
  std::uint64_t below(std::uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
      const std::uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(next()) * n;
        low = static_cast<std::uint64_t>(m);
      }
    }
    return static_cast<std::uint64_t>(m >> 64);
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  std::uint64_t s_[4];
};

class ShuffleBuffer : public copc::PreparedSource {
 public:
  static constexpr std::uint64_t kMaxCapacity = 100000;
  // The order is random-looking but the same on every run: one input gives one
  // file, byte for byte, on any machine and with any number of threads, so that
  // users can compare checksums and keep outputs, and runs can be compared.
  static constexpr std::uint64_t kSeed = 0x7476786F72646572ull;

  ShuffleBuffer(SourcePoints source, const ConversionSink& sink, std::string file, std::uint64_t n);

  // The next point, valid until the following call; counted as emitted, with
  // progress reported as it goes.
  copc::PreparedRef next() override;
  // next() in two halves, for drawing on one thread and counting on another:
  // the next point, not counted, valid until the following draw ...
  copc::PreparedRef draw();
  // ... and the count (and progress report) of one point handed on.
  void count_emitted();

  std::uint64_t emitted() const { return emitted_; }
  // Whether every point drawn was also counted as emitted and the window ran
  // dry: the taker saw the whole stream, not a part it stopped in.
  bool handed_out_all() const { return exhausted_ && drawn_ == emitted_; }
  std::uint64_t interval() const { return interval_; }
  std::size_t capacity() const { return capacity_; }
  const SourcePoints& source() const { return source_; }

 private:
  std::uint8_t* slot(std::size_t i) { return slots_.data() + i * stride_; }

  std::vector<std::uint8_t> slots_;  // `size_` items of `stride_` bytes
  std::size_t size_ = 0;
  std::size_t stride_;
  std::string file_;
  SourcePoints source_;
  const ConversionSink* sink_;
  std::size_t capacity_;
  // Counted by the thread that takes the points, which may not be the one
  // drawing them: kept on a cache line of its own.
  alignas(64) std::uint64_t emitted_ = 0;
  std::uint64_t total_;
  std::uint64_t interval_;
  std::uint64_t last_reported_ = 0;
  alignas(64) bool filled_ = false;
  bool exhausted_ = false;
  std::uint64_t drawn_ = 0;
  IndexDraw rng_;

  // The slot handed out last, refilled (from `incoming_`, or from the last slot
  // once the source has ended) by the next call, after the writer is done with it.
  bool handed_out_ = false;
  std::size_t given_ = 0;
  const std::uint8_t* incoming_ = nullptr;
  // The slot the next call hands out, drawn one call early with the length the
  // buffer will have then, so that its item is on its way from memory while
  // the writer places this one.
  std::size_t ahead_ = 0;
  void draw_ahead(std::size_t length);
};

// min(15 + floor(emitted / total * 80), 95)
std::uint32_t write_percent(std::uint64_t emitted, std::uint64_t total);

}  // namespace tvx::convert
