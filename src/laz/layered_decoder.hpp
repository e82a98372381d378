#pragma once
// Decoder of LASzip's layered chunks (compressor 3: point formats 6-10).
// A chunk holds the first record raw, the 32-bit point count, the byte size
// of every item's layers, then the layers themselves; each later record is
// decoded from the layers, one scanner-channel context at a time.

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
class ItemDecoder;
}

class LayeredChunkDecoder {
 public:
  // Accepts POINT14 first, then any of RGB14, RGBNIR14, WAVEPACKET14 and
  // BYTE14, all in item version 3.
  static Expected<std::unique_ptr<LayeredChunkDecoder>, LazError> create(
      std::span<const LazItem> items);
  ~LayeredChunkDecoder();

  // Starts a chunk. The bytes must stay alive while its records are decoded.
  // The point count stored in the chunk is not used: the caller knows how
  // many records to ask for.
  Expected<void, LazError> start_chunk(std::span<const uint8_t> chunk_bytes);
  // Decodes the next record into `record` (record_length() bytes).
  Expected<void, LazError> decode(uint8_t* record);

  std::size_t record_length() const { return record_length_; }

 private:
  struct Item {
    std::size_t offset;
    std::size_t size;
    std::unique_ptr<layered::ItemDecoder> decoder;
  };
  LayeredChunkDecoder() = default;

  std::vector<Item> items_;
  std::size_t record_length_ = 0;
  std::size_t layer_total_ = 0;
  const uint8_t* first_record_ = nullptr;
  enum class State { Idle, First, Layers, Failed } state_ = State::Idle;
};

namespace layered {
// Checks an item list for the layered codec; the record length on success.
Expected<std::size_t, LazError> check_items(std::span<const LazItem> items);
}  // namespace layered

}  // namespace tvx::laz
