/*
 * Reads point blocks on worker threads and hands them to one consumer strictly in order through
 * next(). With a block decoder, workers claim units (whole blocks, or pieces cut by cut_units) in
 * parallel. Without one, workers take turns at the single reader, sequential_block_ records at a
 * time, and the end is found only when a read comes up short. A points budget keeps claims from
 * running too far ahead, and next() gives budget back as blocks leave. recycle() keeps a few
 * emptied blocks for reuse; stop() or a worker's exception ends everything.
 */
#include "readahead/block_reader.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tvx::readahead {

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
    // Example: a budget of 1,000,000 and sequential_block of 50,000 give a limit of 500,000, so
    // one block of 2,000,000 points sends the whole file down the sequential path.
    if (b.count > std::max<std::uint64_t>(points_in_flight_ / 2, sequential_block_)) {
      blocks_.clear();
      break;
    }
  }
  if (!blocks_.empty() && reader_->block_decoder()) {
    decoders_ = [this] { return reader_->block_decoder(); };
    cut_units(0);
  }
  // Sequential reading doesn't know how many chunks the file holds, so end_ starts unbounded and
  // is lowered by the worker that reads past the end.
  end_ = decoders_ ? units_.size() : std::numeric_limits<std::size_t>::max();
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
  cut_units(input.piece);
  end_ = units_.size();
  start(workers);
}

void BlockReader::cut_units(std::uint64_t piece) {
  units_.reserve(blocks_.size());
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const std::uint64_t count = blocks_[b].count;
    // Example: count 10 and piece 4 give units at 0, 4 and 8, with counts 4, 4 and 2.
    if (piece == 0 || count <= piece) {
      units_.push_back(Unit{b, 0, count});
      continue;
    }
    for (std::uint64_t from = 0; from < count; from += piece) {
      units_.push_back(Unit{b, from, std::min(piece, count - from)});
    }
  }
}

void BlockReader::start(unsigned workers) {
  workers = std::max(1u, workers);
  // This is set before any thread starts, so next() can't see running_ == 0 and end early.
  running_ = workers;
  threads_.reserve(workers);
  for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this, w] { run(w); });
}

BlockReader::~BlockReader() {
  stop();
  for (auto& t : threads_) t.join();
}

std::uint64_t BlockReader::points_of(std::size_t index) const {
  return decoders_ ? units_[index].count : sequential_block_;
}

bool BlockReader::may_claim() const {
  // An empty budget always admits one claim, so a unit larger than points_in_flight_ still
  // proceeds alone. Example: with a budget of 100 and 60 in flight, a next unit of 50 waits.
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
  // A short read without an error still delivers its partial chunk; the result is false only when
  // nothing was read and nothing failed.
  return n > 0 || block.error;
}

bool BlockReader::decode_unit(std::size_t index, std::unique_ptr<las::BlockDecoder>& own,
                              DecodedBlock& block) {
  const Unit& unit = units_[index];
  const las::PointBlock& b = blocks_[unit.block];
  block.first = b.first + unit.from;
  std::unique_ptr<las::BlockDecoder> decoder;
  if (unit.from == 0) {
    // A first piece takes the thread's own decoder, else an idle one, else a new one.
    if (!own) {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        own = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!own) own = decoders_();
    if (!own) throw std::runtime_error("no block decoder");
    decoder = std::move(own);
  } else {
    // A block decodes front to back: its next piece waits for the one
    // before, which an earlier claim holds, and takes over its decoder.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] {
      // end_ shrinks when an earlier piece fails, so later pieces of that block give up instead of
      // waiting forever.
      if (stopping_ || index >= end_) return true;
      const auto it = streams_.find(unit.block);
      return it != streams_.end() && it->second.decoder && it->second.next == unit.from;
    });
    if (stopping_ || index >= end_) return false;
    decoder = std::move(streams_[unit.block].decoder);
  }

  const bool whole = unit.from == 0 && unit.count == b.count;
  auto decoded = whole ? decoder->decode(b, block.raw)
                       : decoder->decode_piece(b, unit.from, unit.count, block.raw);
  if (!decoded) block.error = decoded.error().message;
  block.records = block.raw.size() / header_.point_format.record_length();

  const bool more = !whole && !block.error && unit.from + unit.count < b.count;
  // A thread that gave its decoder to a stream takes this one back. After a whole block nothing
  // was shared, so no lock is needed.
  if (!more && !own) {
    own = std::move(decoder);
    if (whole) return true;
  }
  std::lock_guard lock(mutex_);
  if (more) {
    Stream& stream = streams_[unit.block];
    stream.decoder = std::move(decoder);
    stream.next = unit.from + unit.count;
    cv_.notify_all();
  } else {
    streams_.erase(unit.block);
    // The thread kept its own decoder, so this one goes to the idle pool for the next first piece.
    if (decoder) idle_.push_back(std::move(decoder));
  }
  return true;
}

void BlockReader::run(unsigned worker) {
  std::unique_ptr<las::BlockDecoder> decoder;
  // The thread's room for records its stage has turned into items: it stays
  // here for the next block instead of travelling with this one to the
  // consumer and back.
  std::vector<std::uint8_t> raw;
  try {
    if (decoders_) {
      decoder = decoders_();
      if (!decoder) throw std::runtime_error("no block decoder");
    }
    const bool decoding = decoder != nullptr;
    for (;;) {
      DecodedBlock block;
      std::size_t index;
      bool last = false;
      const auto own_raw = [&] {
        if (block.raw.capacity() == 0) block.raw.swap(raw);
      };
      if (decoding) {
        {
          std::unique_lock lock(mutex_);
          // Claims are made in index order under the lock; the budget is charged here and credited
          // back in next().
          cv_.wait(lock, [&] { return stopping_ || claimed_ >= end_ || may_claim(); });
          if (stopping_ || claimed_ >= end_) break;
          in_flight_ += points_of(claimed_);
          index = claimed_++;
          // Only this path reuses recycled blocks; their buffers already have capacity, so own_raw
          // leaves them as they are.
          if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
            spare_bytes_ -= capacity_of(block);
          }
        }
        own_raw();
        if (!decode_unit(index, decoder, block)) break;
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
        own_raw();
        const bool any = read_sequential(block);
        // A chunk shorter than sequential_block_ means the file ended within it.
        last = !any || block.error.has_value() || block.records < sequential_block_;
        if (!any) {
          std::lock_guard lock(mutex_);
          // This index holds nothing, so delivery ends before it.
          end_ = index;
          cv_.notify_all();
          break;
        }
      }
      if (last) {
        std::lock_guard lock(mutex_);
        // min, because end_ may already be lower; later claims and next() stop after this index.
        end_ = std::min(end_, index + 1);
        cv_.notify_all();
      }
      if (stage_) {
        stage_(worker, block);
        if (block.raw.empty()) raw.swap(block.raw);
      }
      std::lock_guard lock(mutex_);
      // After stop() the block is dropped, since ready_ has been cleared and no one will take it.
      if (stopping_) break;
      ready_.emplace(index, std::move(block));
      cv_.notify_all();
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    // Only the first fault is kept; stopping_ halts the other workers and makes next() rethrow it.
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
  // Wakes only for the next block in order; later indices wait in ready_ until their turn.
  cv_.wait(lock, [&] {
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
  // Frees this block's share of the budget; the notify below lets a waiting worker claim.
  in_flight_ -= points_of(delivered_);
  ++delivered_;
  // After an error nothing more is delivered, even if later blocks were ready.
  if (block.error || delivered_ >= end_) done_ = true;
  cv_.notify_all();
  return block;
}

void BlockReader::recycle(DecodedBlock block) {
  block.raw.clear();
  block.items.clear();
  // A block with no buffers saves no allocations, so it isn't kept.
  if (block.raw.capacity() == 0 && block.items.capacity() == 0) return;
  block.first = block.records = block.item_count = block.kept = block.skipped = 0;
  block.error.reset();
  block.extent = Extent{};
  // A block taken frees room for about one more to be claimed, which takes
  // the one handed back just before (ItemStream recycles before it asks for
  // the next): one is enough, and a few very large blocks (nodes of millions
  // of points) are not worth their memory.
  const std::size_t bytes = capacity_of(block);
  std::lock_guard lock(mutex_);
  if (spare_.size() < kSpareBlocks && spare_bytes_ + bytes <= kSpareBytes) {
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
  // Undelivered blocks are dropped; workers waiting to claim or waiting on a stream wake and
  // leave.
  ready_.clear();
  cv_.notify_all();
}

}  // namespace tvx::readahead
