#pragma once
// Reading the input on several threads: blocks of points (LAZ chunks, runs of
// LAS records) are decoded side by side, each turned by a stage into what the
// consumer needs (bounds, point records), and handed on in file order. The
// blocks being decoded or waiting to be taken hold at most a given number of
// points (or a single block, when one block is larger), so memory stays
// bounded however fast the decoding runs ahead of the consumer.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_budget.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"

namespace tvx::readahead {

// The smallest and largest coordinate on each axis; a NaN leaves its axis
// unchanged.
struct Extent {
  las::Vector3 min{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::max()};
  las::Vector3 max{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::lowest()};

  void take(double x, double y, double z) {
    take_axis(min.x, max.x, x);
    take_axis(min.y, max.y, y);
    take_axis(min.z, max.z, z);
  }
  // Another extent, also an empty one (nothing taken: min above max).
  void take(const Extent& other) {
    min = {std::min(min.x, other.min.x), std::min(min.y, other.min.y),
           std::min(min.z, other.min.z)};
    max = {std::max(max.x, other.max.x), std::max(max.y, other.max.y),
           std::max(max.z, other.max.z)};
  }
  static void take_axis(double& lo, double& hi, double v) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
};

struct DecodedBlock {
  std::uint64_t first = 0;    // position of its first point, from 0
  std::uint64_t records = 0;  // records read
  std::vector<std::uint8_t> raw;
  // Why the point after those records could not be read. No block follows.
  std::optional<std::string> error;

  // What the stage made of the records.
  std::vector<std::uint8_t> items;  // item_count items, in the layout the stage chose
  std::uint64_t item_count = 0;
  Extent extent;
  std::uint64_t kept = 0;     // records whose coordinates went into the extent
  std::uint64_t skipped = 0;  // records left out of it
};

// Blocks that any number of threads decode side by side, each with a decoder
// of its own, without a reader to fall back on.
struct BlockInput {
  las::LasHeader header;
  std::vector<las::PointBlock> blocks;
  std::function<std::unique_ptr<las::BlockDecoder>()> decoder;
  // Blocks of more points than this are decoded and handed on in pieces of
  // at most this many (0: whole blocks), through the decoders' decode_piece.
  std::uint64_t piece = 0;
};

class BlockReader {
 public:
  // Runs on a decoding thread over each decoded block; `worker` (from 0 to
  // workers - 1) lets a stage keep state of its own per thread.
  using Stage = std::function<void(unsigned worker, DecodedBlock&)>;

  // `workers` decoding threads; blocks being decoded or waiting to be taken
  // hold at most `points_in_flight` points (or a single block). Inputs that
  // can only be read in sequence, or whose blocks are too large to hold two
  // of, are read by one thread at a time in blocks of `sequential_block`
  // records.
  BlockReader(las::LasReader reader, Stage stage, unsigned workers = decoding_threads(),
              std::uint64_t points_in_flight = 1 << 20, std::size_t sequential_block = 16384);
  // The same over `input`'s blocks, however large: a block of more than
  // `input.piece` points is decoded front to back by one thread at a time
  // while other threads make their stage of its pieces, each piece a block
  // of its own for next(). Blocks (and pieces) larger than
  // `points_in_flight` are decoded one at a time.
  BlockReader(BlockInput input, Stage stage, unsigned workers = decoding_threads(),
              std::uint64_t points_in_flight = 1 << 20);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  const las::LasHeader& header() const { return header_; }

  // The next block (or piece of one) in file order; nothing after the last
  // one or after one with an error. A fault of a decoding thread is raised
  // here.
  std::optional<DecodedBlock> next();
  // Stops decoding; next() answers the end from then on.
  void stop();
  // Hands a block taken from next() back, for its storage to be decoded into
  // again: blocks of several megabytes allocated and freed on different
  // threads would otherwise leave the heap ever more frayed over a long input.
  void recycle(DecodedBlock block);

 private:
  void start(unsigned workers);
  // Storage kept for recycled blocks, at most.
  static constexpr std::size_t kSpareBlocks = 1;
  static constexpr std::size_t kSpareBytes = std::size_t{64} << 20;
  static std::size_t capacity_of(const DecodedBlock& block);
  void run(unsigned worker);
  // What the decoding threads claim in order: a block, or a piece of one.
  struct Unit {
    std::size_t block = 0;
    std::uint64_t from = 0;  // its first record in the block
    std::uint64_t count = 0;
  };
  void cut_units(std::uint64_t piece);
  // Decodes unit `index` into `block` with a decoder of the thread's (`own`)
  // or, for a later piece, the block's; false when the unit will never be
  // decoded (the reading stopped or failed before it).
  bool decode_unit(std::size_t index, std::unique_ptr<las::BlockDecoder>& own, DecodedBlock& block);
  bool read_sequential(DecodedBlock& block);
  std::uint64_t points_of(std::size_t index) const;
  // Whether block `claimed_` may be claimed now (mutex held).
  bool may_claim() const;

  std::optional<las::LasReader> reader_;  // for reading in sequence
  las::LasHeader header_;
  Stage stage_;
  std::vector<las::PointBlock> blocks_;
  std::vector<Unit> units_;                                       // when decoded side by side
  std::function<std::unique_ptr<las::BlockDecoder>()> decoders_;  // none: read in sequence
  std::uint64_t points_in_flight_;
  std::size_t sequential_block_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::size_t, DecodedBlock> ready_;
  std::vector<DecodedBlock> spare_;  // recycled, for the next blocks decoded
  std::size_t spare_bytes_ = 0;      // their storage
  std::size_t claimed_ = 0;          // blocks handed to decoding threads
  std::size_t delivered_ = 0;        // blocks taken by next()
  std::uint64_t in_flight_ = 0;      // points of the blocks claimed and not yet taken
  std::size_t end_;                  // blocks there are (SIZE_MAX while not known)
  std::size_t running_ = 0;          // decoding threads still at work
  // A block being decoded in pieces: its decoder, waiting for the thread of
  // its next piece, from the record it has reached.
  struct Stream {
    std::unique_ptr<las::BlockDecoder> decoder;
    std::uint64_t next = 0;
  };
  std::map<std::size_t, Stream> streams_;                 // by block
  std::vector<std::unique_ptr<las::BlockDecoder>> idle_;  // no longer needed by a block
  bool stopping_ = false;
  bool done_ = false;  // next() has handed on the last block
  std::exception_ptr fault_;

  std::mutex sequence_;  // the reader, when it is read in sequence
  std::vector<std::thread> threads_;
};

}  // namespace tvx::readahead
