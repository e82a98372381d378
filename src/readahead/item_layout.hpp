#pragma once
// The items a stage makes of decoded points for a COPC writer.

#include <cstddef>
#include <cstdint>

#include "copc/prepared_point.hpp"

namespace tvx::readahead {

// Points travel from the decoding threads to the writer as items of `stride`
// bytes: a copc::PreparedPoint, then its raw record. Compact and flat, so that
// the shuffle moves a few cache lines per point and allocates nothing; whole
// 16-byte words, so that they can be handed between threads by stream_copy.
struct ItemLayout {
  explicit ItemLayout(std::size_t record_length)
      : stride((sizeof(copc::PreparedPoint) + record_length + 15) / 16 * 16) {}
  std::size_t stride;

  static copc::PreparedRef ref(const std::uint8_t* item) {
    return {reinterpret_cast<const copc::PreparedPoint*>(item), item + sizeof(copc::PreparedPoint)};
  }
};

}  // namespace tvx::readahead
