/*
 * Compresses a run of point records into one layered LAZ chunk. create checks the item list and
 * builds one item encoder per item, each working on its own byte range of a record. add keeps the
 * first record verbatim and passes later ones to every encoder. finish assembles the chunk as
 * first record, record count, every layer's size, then the layer bytes, and readies the encoder
 * for another chunk; compress_chunk runs this sequence over a flat record buffer.
 */
#include "laz/chunk_compressor.hpp"

#include <string>

#include "laz/layered_common.hpp"
#include "laz/layered_decoder.hpp"
#include "laz/layered_items.hpp"

namespace tvx::laz {

LayeredChunkEncoder::~LayeredChunkEncoder() = default;

Expected<std::unique_ptr<LayeredChunkEncoder>, LazError> LayeredChunkEncoder::create(
    std::span<const LazItem> items) {
  auto length = layered::check_items(items);
  if (!length) return unexpected(std::move(length).error());
  std::unique_ptr<LayeredChunkEncoder> e(new LayeredChunkEncoder());
  // Items sit back to back in a record, so each offset is the sum of the sizes before it; items of
  // 30, 6 and 2 bytes start at 0, 30 and 36, giving a 38-byte record.
  std::size_t offset = 0;
  for (const LazItem& it : items) {
    std::unique_ptr<layered::ItemEncoder> enc;
    switch (it.type) {
      case ItemType::Point14:
        enc = layered::make_point14_encoder();
        break;
      case ItemType::Rgb14:
        enc = layered::make_rgb14_encoder(false);
        break;
      case ItemType::RgbNir14:
        enc = layered::make_rgb14_encoder(true);
        break;
      case ItemType::Wavepacket14:
        enc = layered::make_wavepacket14_encoder();
        break;
      // Every other item type uses the byte encoder, sized by the item.
      default:
        enc = layered::make_byte14_encoder(it.size);
        break;
    }
    e->items_.push_back(Item{offset, std::move(enc)});
    offset += it.size;
  }
  e->record_length_ = offset;
  return e;
}

Expected<void, LazError> LayeredChunkEncoder::add(const uint8_t* record) {
  // The count is stored as a 32-bit field, so adding stops before it would wrap.
  if (count_ == UINT32_MAX) {
    return unexpected(LazError{"layered LAZ chunk cannot hold more than 4294967295 records"});
  }
  // One context variable is handed to each item encoder of this record in item order.
  uint32_t context = 0;
  if (count_ == 0) {
    // The first record is stored raw and only seeds the encoders through start; later records go
    // through encode.
    first_record_.assign(record, record + record_length_);
    for (Item& it : items_) it.encoder->start(record + it.offset, context);
  } else {
    for (Item& it : items_) it.encoder->encode(record + it.offset, context);
  }
  ++count_;
  return {};
}

Expected<std::vector<uint8_t>, LazError> LayeredChunkEncoder::finish() {
  std::vector<uint8_t> out;
  // An empty chunk is an empty vector, with no count and no layer sizes.
  if (count_ == 0) return out;
  std::size_t layers = 0;
  std::size_t bytes = 0;
  for (Item& it : items_) {
    // Every encoder is finished before any layer size is read, so the sizes written below are
    // those of the finished layers.
    it.encoder->finish();
    for (std::size_t i = 0; i < it.encoder->layer_count(); ++i) {
      ++layers;
      bytes += it.encoder->layer(i).size();
    }
  }
  // Raw first record, 4 bytes of count, 4 bytes per layer size, then the layer bytes.
  out.reserve(record_length_ + 4 + 4 * layers + bytes);
  out.insert(out.end(), first_record_.begin(), first_record_.end());
  auto put_u32 = [&out](std::size_t v) {
    uint8_t b[4];
    store_le<uint32_t>(b, static_cast<uint32_t>(v));
    out.insert(out.end(), b, b + 4);
  };
  put_u32(count_);
  // Sizes and bytes follow the same item-then-layer order, so each size lines up with its layer.
  for (Item& it : items_) {
    for (std::size_t i = 0; i < it.encoder->layer_count(); ++i)
      put_u32(it.encoder->layer(i).size());
  }
  for (Item& it : items_) {
    for (std::size_t i = 0; i < it.encoder->layer_count(); ++i) {
      const auto layer = it.encoder->layer(i);
      out.insert(out.end(), layer.begin(), layer.end());
    }
  }
  // Layers grow with the chunk: an encoder that once made a large chunk keeps
  // no more than this a layer for the next.
  constexpr std::size_t kKeptLayerBytes = std::size_t{1} << 20;
  for (Item& it : items_) it.encoder->release_layers(kKeptLayerBytes);
  // With count_ back at zero the next add stores a new first record and starts the encoders again.
  count_ = 0;
  return out;
}

Expected<std::vector<uint8_t>, LazError> compress_chunk(std::span<const LazItem> items,
                                                        std::span<const uint8_t> records,
                                                        std::size_t record_length) {
  auto enc = LayeredChunkEncoder::create(items);
  if (!enc) return unexpected(std::move(enc).error());
  if (record_length != (*enc)->record_length()) {
    return unexpected(LazError{"record length " + std::to_string(record_length) +
                               " does not match the LAZ items (" +
                               std::to_string((*enc)->record_length()) + " bytes)"});
  }
  // Only whole records are taken; a shorter tail is ignored, and a zero record length ends the
  // loop at once.
  for (std::size_t pos = 0; record_length > 0 && records.size() - pos >= record_length;
       pos += record_length) {
    auto added = (*enc)->add(records.data() + pos);
    if (!added) return unexpected(std::move(added).error());
  }
  return (*enc)->finish();
}

}  // namespace tvx::laz
