#pragma once
// The items of decoded blocks taken one at a time, in file order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "readahead/block_reader.hpp"

namespace tvx::readahead {

// Hands out the items the stage made of each block. A block that ends in an
// error first hands out every item before the point that failed, then the
// stream ends with the error: a damaged block must not end the points quietly
// with some missing. Once the stream has ended, it lets go of the reader, its
// threads and its blocks: a writer closing after the last point has no use
// for a reading's worth of memory.
class ItemStream {
 public:
  struct Failure {
    std::uint64_t position = 0;  // of the point that could not be read, from 0
    std::string why;
  };

  ItemStream(std::unique_ptr<BlockReader> blocks, std::size_t stride)
      : blocks_(std::move(blocks)), stride_(stride) {}

  // The next item, valid until the next call; null at the end, after stop()
  // and once the stream has failed.
  const std::uint8_t* next() {
    if (pos_ < block_.item_count) return block_.items.data() + stride_ * pos_++;
    return next_block();
  }
  // Whether the next call moves on to another block.
  bool at_block_end() const { return pos_ == block_.item_count; }
  // The item `ahead` places after the one handed out last (1: the next one),
  // when it is in the same block; null otherwise.
  const std::uint8_t* ahead(std::size_t ahead) const {
    if (ahead == 0 || pos_ + ahead > block_.item_count) return nullptr;
    return block_.items.data() + stride_ * (pos_ + ahead - 1);
  }
  // Ends the stream: nothing more is read, and no item handed out.
  void stop();

  // Why the stream ended early, once it has.
  const std::optional<Failure>& failure() const { return failure_; }
  // Records of the blocks taken so far.
  std::uint64_t records() const { return records_; }

 private:
  const std::uint8_t* next_block();
  // Ends the reading for good (stopping it first, when it has not ended).
  void release();

  std::unique_ptr<BlockReader> blocks_;
  std::size_t stride_;
  DecodedBlock block_;
  std::uint64_t pos_ = 0;
  std::uint64_t records_ = 0;
  std::optional<Failure> pending_;  // of the block being handed out
  std::optional<Failure> failure_;
};

}  // namespace tvx::readahead
