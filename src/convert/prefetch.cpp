/*
 * Reads point blocks on worker threads and hands them to one consumer in the order they occur in
 * the input. Workers claim block indices under one mutex. Each worker decodes its block either
 * with a decoder of its own, in parallel with the others, or one piece after another through the
 * shared reader. It then runs the optional stage on the block and parks the result in ready_,
 * keyed by index. next() delivers blocks by index and returns their share of the points-in-flight
 * budget. The first exception of any worker is stored and raised from next(); stop() wakes and
 * ends everything, and recycle() keeps a bounded pool of spent buffers for reuse.
 */
#include "convert/prefetch.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/cpu_budget.hpp"

namespace tvx::convert {

// The position arrives already counted from 1; e.g. (1, 20, cause) gives "Failed to read input
// point 1 of 20: " followed by the cause.
std::string read_failure(std::uint64_t position, std::uint64_t total, const std::string& cause) {
  return "Failed to read input point " + std::to_string(position) + " of " + std::to_string(total) +
         ": " + cause;
}

// E.g. 4 usable cores give 3 workers, 16 give the cap of 6, and a single core still gets 1.
unsigned BlockReader::default_workers() {
  // The consumer and the writer's coding threads need cores too.
  return std::clamp(usable_cores() - 1, 1u, 6u);
}

// Scanning keeps every core busy, with between 1 and 8 workers.
unsigned BlockReader::scan_workers() { return std::clamp(usable_cores(), 1u, 8u); }

BlockReader::BlockReader(las::LasReader reader, Stage stage, unsigned workers,
                         std::uint64_t points_in_flight, std::size_t sequential_block)
    : reader_(std::move(reader)),
      header_(reader_->header()),
      stage_(std::move(stage)),
      blocks_(reader_->blocks()),
      points_in_flight_(points_in_flight),
      sequential_block_(std::max<std::size_t>(1, sequential_block)) {
  // Blocks too large to hold a few of at a time (a file stored as one huge
  // chunk) are read in sequence, in small pieces.
  for (const auto& b : blocks_) {
    // E.g. with 300000 points in flight and a sequential_block_ of 4096, any block over 150000
    // points switches the whole input to sequential reading.
    if (b.count > std::max<std::uint64_t>(points_in_flight_ / 2, sequential_block_)) {
      blocks_.clear();
      break;
    }
  }
  if (!blocks_.empty() && reader_->block_decoder()) {
    // Each worker calls this once to get a decoder of its own.
    decoders_ = [this] { return reader_->block_decoder(); };
  }
  // In sequential mode the number of pieces is unknown, so end_ stays at the maximum until a short
  // or empty read lowers it.
  end_ = decoders_ ? blocks_.size() : std::numeric_limits<std::size_t>::max();
  start(workers);
}

BlockReader::BlockReader(BlockInput input, Stage stage, unsigned workers,
                         std::uint64_t points_in_flight)
    : header_(std::move(input.header)),
      stage_(std::move(stage)),
      blocks_(std::move(input.blocks)),
      decoders_(std::move(input.decoder)),
      points_in_flight_(points_in_flight),
      sequential_block_(1) {
  end_ = blocks_.size();
  start(workers);
}

void BlockReader::start(unsigned workers) {
  // running_ counts live workers; next() stops waiting for a missing block once it falls to zero.
  workers = std::max(1u, workers);
  running_ = workers;
  threads_.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this, w] { run(w); });
}

BlockReader::~BlockReader() {
  // Stopping first wakes workers blocked on cv_, so the joins can return.
  stop();
  for (auto& t : threads_) t.join();
}

std::uint64_t BlockReader::points_of(std::size_t index) const {
  // A sequential piece is charged its full size even if it ends short; next() subtracts the same
  // amount, so in_flight_ balances.
  return decoders_ ? blocks_[index].count : sequential_block_;
}

bool BlockReader::may_claim() const {
  // With nothing in flight a claim is always allowed, so a block larger than the budget still gets
  // read. E.g. with a budget of 300000 and 200000 in flight, a block of 120000 waits.
  return in_flight_ == 0 || in_flight_ + points_of(claimed_) <= points_in_flight_;
}

bool BlockReader::read_sequential(DecodedBlock& block) {
  const std::size_t length = header_.point_format.record_length();
  block.raw.resize(sequential_block_ * length);
  block.first = reader_->position();
  std::size_t n = 0;
  while (n < sequential_block_) {
    auto got = reader_->read_raw(block.raw.data() + n * length);
    if (!got) {
      block.error = got.error().message;
      break;
    }
    if (!*got) break;
    ++n;
  }
  block.records = n;
  block.raw.resize(n * length);
  // Returns false only for an empty read without error, which marks the end of the input.
  return n > 0 || block.error;
}

void BlockReader::run(unsigned worker) {
  std::unique_ptr<las::BlockDecoder> decoder;
  try {
    if (decoders_) {
      // A null decoder raises, and the handler below stores that as the fault.
      decoder = decoders_();
      if (!decoder) throw std::runtime_error("no block decoder");
    }
    for (;;) {
      DecodedBlock block;
      std::size_t index;
      bool last = false;
      if (decoder) {
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return stopping_ || claimed_ >= end_ || may_claim(); });
          if (stopping_ || claimed_ >= end_) break;
          in_flight_ += points_of(claimed_);
          index = claimed_++;
          // A recycled block brings its buffers' capacity, so its bytes leave the spare count.
          if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
            spare_bytes_ -= capacity_of(block);
          }
        }
        const las::PointBlock& b = blocks_[index];
        block.first = b.first;
        // A decode failure stays in the block instead of being thrown, and makes it the last block
        // delivered.
        if (auto r = decoder->decode(b, block.raw); !r) block.error = r.error().message;
        block.records = block.raw.size() / header_.point_format.record_length();
        last = block.error.has_value();
      } else {
        // One reader: whoever holds it reads the next block, so blocks are
        // read in their order.
        std::lock_guard order(sequence_);
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return stopping_ || claimed_ >= end_ || may_claim(); });
          if (stopping_ || claimed_ >= end_) break;
          in_flight_ += points_of(claimed_);
          index = claimed_++;
        }
        const bool any = read_sequential(block);
        // E.g. with sequential_block_ 4096, a piece of 1000 records means the input ended, so no
        // further piece is claimed.
        last = !any || block.error.has_value() || block.records < sequential_block_;
        if (!any) {
          std::lock_guard lock(mutex_);
          // The empty claim is never delivered: next() ends once delivered_ reaches this index.
          end_ = index;
          cv_.notify_all();
          break;
        }
      }
      if (last) {
        std::lock_guard lock(mutex_);
        // min keeps any earlier end that another worker already set.
        end_ = std::min(end_, index + 1);
        cv_.notify_all();
      }
      // The stage runs outside the mutex, on several workers at once, each passing its own index.
      if (stage_) stage_(worker, block);
      std::lock_guard lock(mutex_);
      // After stop() the block is dropped, since ready_ was cleared and nothing will take it.
      if (stopping_) break;
      ready_.emplace(index, std::move(block));
      cv_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    // Only the first fault is kept; setting stopping_ makes the other workers leave.
    if (!fault_) fault_ = std::current_exception();
    stopping_ = true;
  }
  std::lock_guard lock(mutex_);
  --running_;
  cv_.notify_all();
}

std::optional<DecodedBlock> BlockReader::next() {
  if (done_) return std::nullopt;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] {
    // With no worker left, a missing block means the input has ended.
    return fault_ || stopping_ || ready_.count(delivered_) > 0 || delivered_ >= end_ ||
           running_ == 0;
  });
  if (fault_) std::rethrow_exception(fault_);
  auto it = ready_.find(delivered_);
  if (stopping_ || it == ready_.end()) {
    done_ = true;
    return std::nullopt;
  }
  DecodedBlock block = std::move(it->second);
  ready_.erase(it);
  // Returning the budget lets waiting workers claim further blocks.
  in_flight_ -= points_of(delivered_);
  ++delivered_;
  if (block.error || delivered_ >= end_) done_ = true;
  cv_.notify_all();
  return block;
}

void BlockReader::recycle(DecodedBlock block) {
  block.raw.clear();
  block.items.clear();
  // Buffers without capacity bring nothing worth reusing.
  if (block.raw.capacity() == 0 && block.items.capacity() == 0) return;
  block.first = block.records = block.item_count = block.kept = block.skipped = 0;
  block.error.reset();
  block.extent = Extent{};
  // As many as may be decoded at once, and no more; a few very large blocks
  // (nodes of millions of points) are not worth their memory.
  const std::size_t bytes = capacity_of(block);
  std::lock_guard lock(mutex_);
  // The pool holds at most one block per worker and at most kSpareBytes in all.
  if (spare_.size() < threads_.size() && spare_bytes_ + bytes <= kSpareBytes) {
    spare_bytes_ += bytes;
    spare_.push_back(std::move(block));
  }
}

std::size_t BlockReader::capacity_of(const DecodedBlock& block) {
  return block.raw.capacity() + block.items.capacity();
}

void BlockReader::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  done_ = true;
  // Blocks already decoded are discarded, and next() then answers the end.
  ready_.clear();
  cv_.notify_all();
}

}  // namespace tvx::convert
