#pragma once
// The LASzip settings record ("laszip encoded", record 22204): how the point
// records are compressed and which items make up one record.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "laz/laz_error.hpp"

namespace tvx::laz {

enum class ItemType : uint16_t {
  Byte = 0,
  Short = 1,
  Int = 2,
  Long = 3,
  Float = 4,
  Double = 5,
  Point10 = 6,
  GpsTime11 = 7,
  Rgb12 = 8,
  Wavepacket13 = 9,
  Point14 = 10,
  Rgb14 = 11,
  RgbNir14 = 12,
  Wavepacket14 = 13,
  Byte14 = 14,
};

struct LazItem {
  ItemType type;
  uint16_t size;
  uint16_t version;
  bool operator==(const LazItem&) const = default;
};

inline constexpr uint16_t kCompressorNone = 0;
inline constexpr uint16_t kCompressorPointwise = 1;
inline constexpr uint16_t kCompressorPointwiseChunked = 2;
inline constexpr uint16_t kCompressorLayeredChunked = 3;
inline constexpr uint32_t kVariableChunkSize = 0xFFFFFFFFU;

// The laszip record: a fixed part (compressor, coder, versions, options,
// chunk size, special EVLR count and offset, item count) and one entry per
// item (type, size, version).
inline constexpr size_t kLazVlrFixedSize = 34;
inline constexpr size_t kLazItemEntrySize = 6;
// The only item version the layered compressor writes and reads.
inline constexpr uint16_t kLayeredItemVersion = 3;

// The byte size the format fixes for an item type; 0 for the extra-byte
// items, whose size the file gives.
constexpr uint16_t fixed_item_size(ItemType type) {
  switch (type) {
    case ItemType::Point10:
      return 20;
    case ItemType::GpsTime11:
      return 8;
    case ItemType::Rgb12:
    case ItemType::Rgb14:
      return 6;
    case ItemType::RgbNir14:
      return 8;
    case ItemType::Wavepacket13:
    case ItemType::Wavepacket14:
      return 29;
    case ItemType::Point14:
      return 30;
    default:
      return 0;
  }
}

struct LazVlr {
  uint16_t compressor = kCompressorPointwiseChunked;
  uint16_t coder = 0;
  uint8_t version_major = 3;
  uint8_t version_minor = 4;
  uint16_t version_revision = 3;
  uint32_t options = 0;
  uint32_t chunk_size = 50000;  // kVariableChunkSize = chunks of any size
  int64_t number_of_special_evlrs = -1;
  int64_t offset_to_special_evlrs = -1;
  std::vector<LazItem> items;

  bool variable_chunks() const { return chunk_size == kVariableChunkSize; }
  // Bytes of one uncompressed point record: the sum of the item sizes.
  size_t record_length() const;
  std::vector<uint8_t> serialize() const;
};

// The item's name as LASzip prints it ("POINT10", "RGB12", ...).
std::string item_name(ItemType type);

// Parses and validates the record's data. Anything this codec cannot decode
// exactly (unknown compressor, coder, item type, size or version) is an error.
Expected<LazVlr, LazError> parse_laz_vlr(std::span<const uint8_t> data);

// The settings LASzip writes for layered compression of point formats 6-10
// with `extra_bytes` extra bytes per record.
Expected<LazVlr, LazError> layered_laz_vlr(uint8_t point_format, uint16_t extra_bytes,
                                           uint32_t chunk_size);

}  // namespace tvx::laz
