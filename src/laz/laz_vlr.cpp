/*
 * Reads, checks, builds and writes the LASzip settings record, whose fixed 34-byte part is
 * followed by one 6-byte entry per item. parse_laz_vlr reads the fields at fixed little-endian
 * offsets and passes each item to check_item, which tests it against the item types, sizes and
 * versions the decoders handle. serialize writes the same fields in the same order, so a parsed
 * record serializes back to identical bytes. layered_laz_vlr builds a record for point formats 6
 * to 10 and uses the same fixed_item_size table that check_item tests against.
 */
#include "laz/laz_vlr.hpp"

#include <cstring>

#include "common/little_endian.hpp"

namespace tvx::laz {

namespace {

LazError error(std::string text) { return LazError{std::move(text)}; }

// The five "14" item types. check_item accepts them only under the layered compressor, and it
// accepts the other types only outside it.
bool is_layered_item(ItemType t) {
  return t == ItemType::Point14 || t == ItemType::Rgb14 || t == ItemType::RgbNir14 ||
         t == ItemType::Wavepacket14 || t == ItemType::Byte14;
}

// Checks one item against what the decoders of this codec handle.
Expected<void, LazError> check_item(const LazItem& item, uint16_t compressor) {
  const auto t = static_cast<uint16_t>(item.type);
  const std::string name = item_name(item.type);
  // Builds the size error for types whose size fixed_item_size fixes.
  auto fixed_size = [&](uint16_t want) -> Expected<void, LazError> {
    if (item.size != want) {
      return unexpected(error(name + " has size != " + std::to_string(want)));
    }
    return {};
  };
  // A default-constructed value holds success, so the Byte cases, which never set it, pass the
  // check below.
  Expected<void, LazError> size_ok;
  switch (item.type) {
    case ItemType::Byte:
    case ItemType::Byte14:
      // Any nonzero size is accepted, because the file gives the number of extra bytes.
      if (item.size == 0) return unexpected(error(name + " has size 0"));
      break;
    case ItemType::Point10:
    case ItemType::GpsTime11:
    case ItemType::Rgb12:
    case ItemType::Rgb14:
    case ItemType::RgbNir14:
    case ItemType::Wavepacket13:
    case ItemType::Wavepacket14:
    case ItemType::Point14:
      size_ok = fixed_size(fixed_item_size(item.type));
      break;
    // Short through Double, and any value outside the enum, end here. Such an item is reported as
    // a (type,size,version) triple.
    default:
      return unexpected(error("item unknown (" + std::to_string(t) + "," +
                              std::to_string(item.size) + "," + std::to_string(item.version) +
                              ")"));
  }
  if (!size_ok) return size_ok;

  // Under compressor 3 only layered items at version 3 pass, whatever version the point-wise
  // decoders know.
  if (compressor == kCompressorLayeredChunked) {
    if (!is_layered_item(item.type)) {
      return unexpected(error(name + " cannot be used with layered compression"));
    }
    if (item.version != 3) {
      return unexpected(error(name + " has version " + std::to_string(item.version) +
                              " (only version 3 is supported)"));
    }
    return {};
  }
  // The remaining compressors are 1 and 2; parse_laz_vlr never calls this for compressor 0.
  if (is_layered_item(item.type)) {
    return unexpected(error(name + " needs layered compression (compressor 3)"));
  }
  if (item.type == ItemType::Wavepacket13) {
    if (item.version != 1) {
      return unexpected(error(name + " has version " + std::to_string(item.version) +
                              " (only version 1 is supported)"));
    }
    return {};
  }
  // POINT10, GPSTIME11, RGB12 and BYTE remain here, and each accepts version 1 or 2.
  if (item.version < 1 || item.version > 2) {
    return unexpected(error(name + " has version " + std::to_string(item.version) +
                            " (only versions 1 and 2 are supported)"));
  }
  return {};
}

}  // namespace

// The switch has no default, so a value outside the enum falls through to the last line; for
// example, 22 gives "item 22".
std::string item_name(ItemType type) {
  switch (type) {
    case ItemType::Byte:
      return "BYTE";
    case ItemType::Short:
      return "SHORT";
    case ItemType::Int:
      return "INT";
    case ItemType::Long:
      return "LONG";
    case ItemType::Float:
      return "FLOAT";
    case ItemType::Double:
      return "DOUBLE";
    case ItemType::Point10:
      return "POINT10";
    case ItemType::GpsTime11:
      return "GPSTIME11";
    case ItemType::Rgb12:
      return "RGB12";
    case ItemType::Wavepacket13:
      return "WAVEPACKET13";
    case ItemType::Point14:
      return "POINT14";
    case ItemType::Rgb14:
      return "RGB14";
    case ItemType::RgbNir14:
      return "RGBNIR14";
    case ItemType::Wavepacket14:
      return "WAVEPACKET14";
    case ItemType::Byte14:
      return "BYTE14";
  }
  return "item " + std::to_string(static_cast<uint16_t>(type));
}

// For the test record (20 + 8 + 6 + 27) this gives 61.
size_t LazVlr::record_length() const {
  size_t n = 0;
  for (const auto& item : items) n += item.size;
  return n;
}

// The field order must match the offsets parse_laz_vlr reads. The output is 34 + 6 × item count
// bytes, and the count is written as 16 bits.
std::vector<uint8_t> LazVlr::serialize() const {
  std::vector<uint8_t> out;
  out.reserve(kLazVlrFixedSize + kLazItemEntrySize * items.size());
  append_le(out, compressor);
  append_le(out, coder);
  append_le(out, version_major);
  append_le(out, version_minor);
  append_le(out, version_revision);
  append_le(out, options);
  append_le(out, chunk_size);
  append_le(out, number_of_special_evlrs);
  append_le(out, offset_to_special_evlrs);
  append_le(out, static_cast<uint16_t>(items.size()));
  for (const auto& item : items) {
    append_le(out, static_cast<uint16_t>(item.type));
    append_le(out, item.size);
    append_le(out, item.version);
  }
  return out;
}

Expected<LazVlr, LazError> parse_laz_vlr(std::span<const uint8_t> data) {
  // This check comes first so that the reads at offsets 0 to 33 stay inside the data.
  if (data.size() < kLazVlrFixedSize) {
    return unexpected(error("laszip record has " + std::to_string(data.size()) +
                            " bytes, fewer than the " + std::to_string(kLazVlrFixedSize) +
                            " of its fixed part"));
  }
  LazVlr vlr;
  vlr.compressor = load_le<uint16_t>(data.data() + 0);
  vlr.coder = load_le<uint16_t>(data.data() + 2);
  // The two version bytes are read singly and need no byte order.
  vlr.version_major = data[4];
  vlr.version_minor = data[5];
  vlr.version_revision = load_le<uint16_t>(data.data() + 6);
  vlr.options = load_le<uint32_t>(data.data() + 8);
  vlr.chunk_size = load_le<uint32_t>(data.data() + 12);
  vlr.number_of_special_evlrs = load_le<int64_t>(data.data() + 16);
  vlr.offset_to_special_evlrs = load_le<int64_t>(data.data() + 24);
  const uint16_t num_items = load_le<uint16_t>(data.data() + 32);
  // The size_t arithmetic cannot overflow, since the maximum is 34 + 6 × 65535 = 393244. For
  // example, 4 items need exactly 58 bytes, and both shorter and longer data are refused.
  const size_t expected_size = 34 + 6 * size_t{num_items};
  if (data.size() != expected_size) {
    return unexpected(error("laszip record has " + std::to_string(data.size()) + " bytes but " +
                            std::to_string(num_items) + " items need " +
                            std::to_string(expected_size)));
  }
  // Compressors 0 to 3 pass.
  if (vlr.compressor > kCompressorLayeredChunked) {
    return unexpected(error("compressor " + std::to_string(vlr.compressor) + " not supported"));
  }
  if (vlr.coder != 0) {
    return unexpected(error("coder " + std::to_string(vlr.coder) + " not supported"));
  }
  // Zero items would give a record length of 0.
  if (num_items == 0) return unexpected(error("laszip record lists no items"));
  vlr.items.reserve(num_items);
  for (size_t i = 0; i < num_items; ++i) {
    const size_t at = 34 + 6 * i;
    LazItem item{static_cast<ItemType>(load_le<uint16_t>(data.data() + at)),
                 load_le<uint16_t>(data.data() + at + 2), load_le<uint16_t>(data.data() + at + 4)};
    // With compressor 0 the items are stored, not decoded, so they are not checked.
    if (vlr.compressor != kCompressorNone) {
      if (auto ok = check_item(item, vlr.compressor); !ok) return unexpected(ok.error());
    }
    vlr.items.push_back(item);
  }
  // Compressors 2 and 3 need chunks; kVariableChunkSize passes because it is nonzero.
  if (vlr.compressor != kCompressorPointwise && vlr.compressor != kCompressorNone &&
      vlr.chunk_size == 0) {
    return unexpected(error("laszip record gives chunk size 0"));
  }
  return vlr;
}

// Items go in a fixed order: POINT14, then RGB14 or RGBNIR14, then WAVEPACKET14, then BYTE14. For
// example, format 10 with 3 extra bytes gives sizes 30 + 8 + 29 + 3 = 70.
Expected<LazVlr, LazError> layered_laz_vlr(uint8_t point_format, uint16_t extra_bytes,
                                           uint32_t chunk_size) {
  if (point_format < 6 || point_format > 10) {
    return unexpected(error("point format " + std::to_string(point_format) +
                            " cannot be compressed in layers (formats 6 to 10 only)"));
  }
  if (chunk_size == 0) return unexpected(error("chunk size 0"));
  LazVlr vlr;
  vlr.compressor = kCompressorLayeredChunked;
  vlr.chunk_size = chunk_size;
  // Every item gets kLayeredItemVersion, which is the only version check_item accepts under
  // compressor 3.
  auto add = [&vlr](ItemType type, uint16_t size) {
    vlr.items.push_back({type, size, kLayeredItemVersion});
  };
  add(ItemType::Point14, fixed_item_size(ItemType::Point14));
  if (point_format == 7) add(ItemType::Rgb14, fixed_item_size(ItemType::Rgb14));
  if (point_format == 8 || point_format == 10) {
    add(ItemType::RgbNir14, fixed_item_size(ItemType::RgbNir14));
  }
  if (point_format == 9 || point_format == 10) {
    add(ItemType::Wavepacket14, fixed_item_size(ItemType::Wavepacket14));
  }
  // With no extra bytes no BYTE14 entry is added, because check_item would refuse size 0.
  if (extra_bytes) add(ItemType::Byte14, extra_bytes);
  return vlr;
}

}  // namespace tvx::laz
