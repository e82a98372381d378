#pragma once
// Layered chunk compression (compressor 3, item version 3) of point formats
// 6-10: produces the same bytes as LASzip and laz-perf for the same records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "laz/laz_error.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::laz {

namespace layered {
class ItemEncoder;
}

// Builds one chunk from records given one at a time.
class LayeredChunkEncoder {
 public:
  static Expected<std::unique_ptr<LayeredChunkEncoder>, LazError> create(
      std::span<const LazItem> items);
  ~LayeredChunkEncoder();

  // Adds one record of record_length() bytes to the open chunk.
  Expected<void, LazError> add(const uint8_t* record);
  // Closes the open chunk and returns its bytes: the first record raw, the
  // record count, every item's layer sizes, every item's layers. A chunk
  // without records is empty. The encoder is then ready for the next chunk.
  Expected<std::vector<uint8_t>, LazError> finish();

  std::size_t record_length() const { return record_length_; }
  uint32_t count() const { return count_; }

 private:
  struct Item {
    std::size_t offset;
    std::unique_ptr<layered::ItemEncoder> encoder;
  };
  LayeredChunkEncoder() = default;

  std::vector<Item> items_;
  std::size_t record_length_ = 0;
  std::vector<uint8_t> first_record_;
  uint32_t count_ = 0;
};

// Compresses the whole records of `records` (trailing bytes of an incomplete
// record are ignored) into one layered chunk.
Expected<std::vector<uint8_t>, LazError> compress_chunk(std::span<const LazItem> items,
                                                        std::span<const uint8_t> records,
                                                        std::size_t record_length);

}  // namespace tvx::laz
