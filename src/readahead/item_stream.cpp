#include "readahead/item_stream.hpp"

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
      blocks_->stop();
      return nullptr;
    }
    auto block = blocks_->next();
    if (!block) return nullptr;
    records_ += block->records;
    if (block->error) pending_ = Failure{block->first + block->records, std::move(*block->error)};
    blocks_->recycle(std::move(block_));
    block_ = std::move(*block);
    if (block_.item_count != 0) return block_.items.data() + stride_ * pos_++;
  }
}

void ItemStream::stop() {
  blocks_->stop();
  pending_.reset();
  block_.items.clear();
  block_.item_count = 0;
  pos_ = 0;
}

}  // namespace tvx::readahead
