/*
 * Builds one item decoder per LAZ item, each placed at the next offset in the record, and drives
 * them chunk by chunk. start_chunk reads the layer-size table that follows the raw first record
 * and the point count. It gives each decoder its own run of layers in item order, and lets
 * POINT14, which comes first, set the scanner-channel context. decode returns the raw first record
 * once, then runs every item decoder over each later record. A failed start or a layer overrun
 * puts the decoder in Failed, and it refuses records until the next successful start_chunk.
 */
#include "laz/layered_decoder.hpp"

#include <cstring>
#include <string>

#include "laz/layered_common.hpp"
#include "laz/layered_items.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::laz {

namespace layered {

namespace {
// The item types that layered compression knows; item_name() spells them.
bool is_layered_item(ItemType t) {
  switch (t) {
    case ItemType::Point14:
    case ItemType::Rgb14:
    case ItemType::RgbNir14:
    case ItemType::Wavepacket14:
    case ItemType::Byte14:
      return true;
    default:
      return false;
  }
}
}  // namespace

// POINT14 must come first and only once, since it alone picks the context that the other items
// follow. A type whose fixed_item_size is 0 takes its declared size, which must only be nonzero.
// The sizes add up to the record length returned.
Expected<std::size_t, LazError> check_items(std::span<const LazItem> items) {
  if (items.empty() || items[0].type != ItemType::Point14) {
    return unexpected(LazError{"layered LAZ items must start with POINT14"});
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const LazItem& it = items[i];
    if (!is_layered_item(it.type)) {
      return unexpected(LazError{"LAZ item type " + std::to_string(static_cast<unsigned>(it.type)) +
                                 " cannot be used with layered compression"});
    }
    const std::string name = item_name(it.type);
    if (i > 0 && it.type == ItemType::Point14) {
      return unexpected(LazError{"layered LAZ items hold more than one POINT14"});
    }
    if (it.version != kLayeredItemVersion) {
      return unexpected(LazError{std::string("LAZ item ") + name + " version " +
                                 std::to_string(it.version) +
                                 " is not supported (layered items must be version " +
                                 std::to_string(kLayeredItemVersion) + ")"});
    }
    const std::size_t fixed = fixed_item_size(it.type);
    const std::size_t expected_size = fixed != 0 ? fixed : it.size;
    if (it.size != expected_size || it.size == 0) {
      return unexpected(
          LazError{std::string("LAZ item ") + name + " has size " + std::to_string(it.size)});
    }
    length += it.size;
  }
  return length;
}

}  // namespace layered

LayeredChunkDecoder::~LayeredChunkDecoder() = default;

Expected<std::unique_ptr<LayeredChunkDecoder>, LazError> LayeredChunkDecoder::create(
    std::span<const LazItem> items) {
  auto length = layered::check_items(items);
  if (!length) return unexpected(std::move(length).error());
  std::unique_ptr<LayeredChunkDecoder> d(new LayeredChunkDecoder());
  std::size_t offset = 0;
  for (const LazItem& it : items) {
    std::unique_ptr<layered::ItemDecoder> dec;
    switch (it.type) {
      case ItemType::Point14:
        dec = layered::make_point14_decoder();
        break;
      case ItemType::Rgb14:
        dec = layered::make_rgb14_decoder(false);
        break;
      case ItemType::RgbNir14:
        dec = layered::make_rgb14_decoder(true);
        break;
      case ItemType::Wavepacket14:
        dec = layered::make_wavepacket14_decoder();
        break;
      // Only BYTE14 reaches here, as check_items turned down every other type; it gets one layer
      // per byte.
      default:
        dec = layered::make_byte14_decoder(it.size);
        break;
    }
    d->layer_total_ += dec->layer_count();
    d->items_.push_back(Item{offset, it.size, std::move(dec)});
    offset += it.size;
  }
  d->record_length_ = offset;
  return d;
}

Expected<void, LazError> LayeredChunkDecoder::start_chunk(std::span<const uint8_t> chunk) {
  // Set first so that every early return leaves decode refusing this chunk.
  state_ = State::Failed;
  // The header is the raw first record, the 4-byte point count, and one 4-byte size per layer. For
  // example, a 30-byte record with nine layers needs 30 + 4 + 36 = 70 bytes.
  const std::size_t header = record_length_ + 4 + 4 * layer_total_;
  if (chunk.size() < header) {
    return unexpected(LazError{"layered LAZ chunk of " + std::to_string(chunk.size()) +
                               " bytes is too short for its first point and layer sizes"});
  }
  first_record_ = chunk.data();
  const uint8_t* sizes = chunk.data() + record_length_ + 4;
  uint64_t total = 0;
  // The sizes are summed in 64 bits so that many large sizes cannot wrap. Once the total fits
  // after the header, every subspan taken below stays inside the chunk.
  for (std::size_t i = 0; i < layer_total_; ++i) total += load_le<uint32_t>(sizes + 4 * i);
  if (total > chunk.size() - header) {
    return unexpected(LazError{"layered LAZ chunk: layer sizes add up to " + std::to_string(total) +
                               " bytes but only " + std::to_string(chunk.size() - header) +
                               " follow"});
  }
  std::size_t pos = header;
  std::size_t layer = 0;
  std::vector<std::span<const uint8_t>> spans;
  uint32_t context = 0;
  for (Item& it : items_) {
    spans.clear();
    // Layers lie in item order, and within an item in its own layer order, matching the order of
    // the size table.
    for (std::size_t i = 0; i < it.decoder->layer_count(); ++i, ++layer) {
      const std::size_t n = load_le<uint32_t>(sizes + 4 * layer);
      spans.push_back(chunk.subspan(pos, n));
      pos += n;
    }
    // `context` is shared across the loop: POINT14's begin sets it from the first record, and the
    // later items start on that channel.
    it.decoder->start(first_record_ + it.offset, spans, context);
  }
  state_ = State::First;
  return {};
}

Expected<void, LazError> LayeredChunkDecoder::decode(uint8_t* record) {
  switch (state_) {
    case State::Idle:
      return unexpected(LazError{"layered LAZ decoder: no chunk started"});
    case State::Failed:
      return unexpected(LazError{"layered LAZ decoder: the chunk could not be decoded"});
    case State::First:
      std::memcpy(record, first_record_, record_length_);
      state_ = State::Layers;
      return {};
    case State::Layers:
      break;
  }
  // Only a change of scanner channel hands the new context on; otherwise the
  // other items are told context 0, as the reference coder does.
  uint32_t context = 0;
  // Each item decoder writes only its own slice of the record. POINT14 runs first, so a channel
  // change it decodes reaches the items after it in the same record.
  for (Item& it : items_) it.decoder->decode(record + it.offset, context);
  // Overrun is checked only once the whole record is decoded. After that, Failed holds until the
  // next start_chunk.
  for (const Item& it : items_) {
    if (it.decoder->overrun()) {
      state_ = State::Failed;
      return unexpected(
          LazError{"layered LAZ chunk is truncated or corrupt (a layer ended early)"});
    }
  }
  return {};
}

}  // namespace tvx::laz
