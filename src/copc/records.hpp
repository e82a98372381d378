#pragma once
// The small value types of a COPC file: coordinates, boxes, octree keys, hierarchy
// entries and pages, and the COPC info record, with their byte layouts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"

namespace tvx::copc {

class CopcError;

struct Vector {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// An axis-aligned box; min <= max is not enforced.
struct Bounds {
  Vector min;
  Vector max;
};

// Debug texts, as they appear inside error messages:
// "Vector { x: 1.0, y: 0.5, z: -3.0 }", "Bounds { min: Vector {...}, max: Vector {...} }".
std::string debug_text(const Vector& v);
std::string debug_text(const Bounds& b);

struct VoxelKey {
  std::int32_t level = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  bool operator==(const VoxelKey&) const = default;

  // The eight children; x varies fastest (bit 0 of the index), then y, then z.
  std::array<VoxelKey, 8> children() const;
};

// "level-x-y-z", as error messages name a node.
std::string key_text(const VoxelKey& key);

struct VoxelKeyHash {
  std::size_t operator()(const VoxelKey& k) const noexcept;
};

inline constexpr std::size_t kEntrySize = 32;

struct Entry {
  VoxelKey key;
  std::uint64_t offset = 0;
  std::int32_t byte_size = 0;
  std::int32_t point_count = 0;  // -1: the entry points to a child hierarchy page

  bool operator==(const Entry&) const = default;
};

// Bytes [offset, offset + size) of a file, offsets counted from the file's start.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  std::uint64_t end() const { return offset + size; }
  bool operator==(const ByteRange&) const = default;
};

void encode_entry(const Entry& e, std::uint8_t* out);
Entry decode_entry(const std::uint8_t* in);

// A LAS variable-length record as the COPC code builds it; converted to the LAS
// layer's own record type where records are written.
struct RecordData {
  std::string user_id;
  std::uint16_t record_id = 0;
  std::string description;
  std::vector<std::uint8_t> data;
};

namespace HierarchyPage {
// Reads floor(size / 32) entries from data starting at cursor and advances the cursor.
// Running out of bytes fails with "failed to fill whole buffer" and leaves the cursor at
// the end of the data.
Expected<std::vector<Entry>, CopcError> read_from_slice(std::span<const std::uint8_t> data,
                                                        std::size_t& cursor, std::uint64_t size);
// The same from the current position of a stream.
Expected<std::vector<Entry>, CopcError> read_from(BufferedReader& stream, std::uint64_t size);
// The hierarchy record: user id "copc", record id 1000, description "EPT Hierarchy".
RecordData into_evlr(std::span<const Entry> entries);
}  // namespace HierarchyPage

inline constexpr std::size_t kCopcInfoSize = 72;
inline constexpr std::size_t kCopcInfoRecordSize = 160;

struct CopcInfo {
  double center_x = 0.0;
  double center_y = 0.0;
  double center_z = 0.0;
  double halfsize = 0.0;
  double spacing = 0.0;
  std::uint64_t root_hier_offset = 0;
  std::uint64_t root_hier_size = 0;
  double gpstime_minimum = 0.0;
  double gpstime_maximum = 0.0;

  // Reads the first 72 bytes of a COPC info record's data; the reserved words are ignored.
  static Expected<CopcInfo, CopcError> read_from(std::span<const std::uint8_t> data);
  // The 160-byte record: the 72 bytes of the info, then 88 zero bytes.
  RecordData into_vlr() const;
  std::array<std::uint8_t, kCopcInfoSize> to_bytes() const;
};

// The cube of a node: the root cube centred on the info's centre with half-side
// halfsize, cut into 2^level parts per axis, the side taken from the x extent.
Bounds node_cube(const CopcInfo& info, const VoxelKey& key);

}  // namespace tvx::copc
