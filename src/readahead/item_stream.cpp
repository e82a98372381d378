#include "readahead/item_stream.hpp"

#include <utility>

namespace tvx::readahead {

const std::uint8_t* ItemStream::next_block() {
  for (;;) {
    block_.items.clear();
    block_.item_count = 0;
    pos_ = 0;
    if (failure_) return nullptr;
    if (pending_) {
      // Every point read before the failure has been handed out.
      failure_ = std::move(pending_);
      pending_.reset();
      release();
      return nullptr;
    }
    if (!blocks_) return nullptr;
    // Handed back first: the decoding thread that next() lets claim another
    // block then finds this one's storage waiting instead of allocating anew.
    blocks_->recycle(std::exchange(block_, DecodedBlock()));
    auto block = blocks_->next();
    if (!block) {
      release();
      return nullptr;
    }
    records_ += block->records;
    if (block->error) pending_ = Failure{block->first + block->records, std::move(*block->error)};
    block_ = std::move(*block);
    if (block_.item_count != 0) return block_.items.data() + stride_ * pos_++;
  }
}

void ItemStream::stop() {
  if (blocks_) blocks_->stop();
  pending_.reset();
  block_.items.clear();
  block_.item_count = 0;
  pos_ = 0;
}

void ItemStream::release() {
  blocks_.reset();
  block_ = DecodedBlock();
  pos_ = 0;
}

}  // namespace tvx::readahead
