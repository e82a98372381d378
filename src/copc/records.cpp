/*
 * Implements the fixed little-endian layouts of hierarchy entries and the COPC info record, the
 * derivation and hashing of octree keys, and the cube a key covers. An entry is 32 bytes: level,
 * x, y and z as int32, the offset as uint64, then byte size and point count as int32. Hierarchy
 * pages are decoded either from an in-memory slice, advancing a caller's cursor, or from a
 * buffered stream. Both decode size / kEntrySize whole entries and leave any remainder unread.
 * into_evlr and into_vlr turn entries and info back into records with the user id "copc".
 */
#include "copc/records.hpp"

#include <algorithm>
#include <cmath>

#include "common/little_endian.hpp"
#include "common/number_format.hpp"
#include "copc/error.hpp"

namespace tvx::copc {

std::string debug_text(const Vector& v) {
  return "Vector { x: " + format_debug(v.x) + ", y: " + format_debug(v.y) +
         ", z: " + format_debug(v.z) + " }";
}

std::string debug_text(const Bounds& b) {
  return "Bounds { min: " + debug_text(b.min) + ", max: " + debug_text(b.max) + " }";
}

// Child i takes bit 0 of i for x, bit 1 for y and bit 2 for z; each coordinate is doubled plus
// that bit, and the level goes up by one. For example, (1,1,0,0) with i = 5 gives (2,3,0,1).
std::array<VoxelKey, 8> VoxelKey::children() const {
  std::array<VoxelKey, 8> out;
  for (int i = 0; i < 8; ++i) {
    // Wrapping arithmetic: keys this deep never come out of a valid file, but a
    // damaged one must not reach signed overflow.
    auto twice = [](std::int32_t v, int bit) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) * 2u +
                                       static_cast<std::uint32_t>(bit));
    };
    out[i] = VoxelKey{static_cast<std::int32_t>(static_cast<std::uint32_t>(level) + 1u),
                      twice(x, i & 1), twice(y, (i >> 1) & 1), twice(z, (i >> 2) & 1)};
  }
  return out;
}

std::string key_text(const VoxelKey& key) {
  return std::to_string(key.level) + "-" + std::to_string(key.x) + "-" + std::to_string(key.y) +
         "-" + std::to_string(key.z);
}

// Each field is cast to uint32 first, so negative coordinates hash by their bit pattern; the
// fields are combined in a fixed order with multiply and xor steps.
std::size_t VoxelKeyHash::operator()(const VoxelKey& k) const noexcept {
  std::uint64_t h = static_cast<std::uint32_t>(k.level);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.x);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.y);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.z);
  h ^= h >> 29;
  return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
}

// Writes exactly 32 bytes at out, in the same order decode_entry reads them.
void encode_entry(const Entry& e, std::uint8_t* out) {
  store_le<std::int32_t>(out + 0, e.key.level);
  store_le<std::int32_t>(out + 4, e.key.x);
  store_le<std::int32_t>(out + 8, e.key.y);
  store_le<std::int32_t>(out + 12, e.key.z);
  store_le<std::uint64_t>(out + 16, e.offset);
  store_le<std::int32_t>(out + 24, e.byte_size);
  store_le<std::int32_t>(out + 28, e.point_count);
}

Entry decode_entry(const std::uint8_t* in) {
  Entry e;
  e.key.level = load_le<std::int32_t>(in + 0);
  e.key.x = load_le<std::int32_t>(in + 4);
  e.key.y = load_le<std::int32_t>(in + 8);
  e.key.z = load_le<std::int32_t>(in + 12);
  e.offset = load_le<std::uint64_t>(in + 16);
  e.byte_size = load_le<std::int32_t>(in + 24);
  e.point_count = load_le<std::int32_t>(in + 28);
  return e;
}

namespace HierarchyPage {

// Checks that all count entries fit after the cursor before decoding any; comparing against
// available / kEntrySize avoids multiplying count. A cursor past the end counts as 0 bytes
// available.
Expected<std::vector<Entry>, CopcError> read_from_slice(std::span<const std::uint8_t> data,
                                                        std::size_t& cursor, std::uint64_t size) {
  const std::uint64_t count = size / kEntrySize;
  const std::size_t available = cursor <= data.size() ? data.size() - cursor : 0;
  if (count > available / kEntrySize) {
    // On a shortfall, the cursor is moved to the end of the data and no entries are returned.
    cursor = data.size();
    return unexpected(CopcError::unexpected_eof());
  }
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    entries.push_back(decode_entry(data.data() + cursor));
    // The cursor advances count * 32 bytes, so a size that is not a multiple of 32 leaves its
    // remainder unread.
    cursor += kEntrySize;
  }
  return entries;
}

// Any short read returns an io error and drops the entries decoded so far.
Expected<std::vector<Entry>, CopcError> read_from(BufferedReader& stream, std::uint64_t size) {
  const std::uint64_t count = size / kEntrySize;
  // Reserve only what the rest of the file can hold: the size comes from the file.
  const std::uint64_t left =
      stream.position() < stream.size() ? stream.size() - stream.position() : 0;
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(std::min(count, left / kEntrySize)));
  std::array<std::uint8_t, kEntrySize> buf{};
  for (std::uint64_t i = 0; i < count; ++i) {
    auto r = stream.read_exact(buf);
    if (!r) return unexpected(CopcError::io(r.error()));
    entries.push_back(decode_entry(buf.data()));
  }
  return entries;
}

RecordData into_evlr(std::span<const Entry> entries) {
  RecordData r;
  r.user_id = "copc";
  r.record_id = 1000;
  r.description = "EPT Hierarchy";
  r.data.resize(entries.size() * kEntrySize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    encode_entry(entries[i], r.data.data() + i * kEntrySize);
  }
  return r;
}

}  // namespace HierarchyPage

// Requires at least kCopcInfoSize bytes and reads fixed offsets from 0 to 64; any bytes after them
// are ignored.
Expected<CopcInfo, CopcError> CopcInfo::read_from(std::span<const std::uint8_t> data) {
  if (data.size() < kCopcInfoSize) return unexpected(CopcError::unexpected_eof());
  const std::uint8_t* p = data.data();
  CopcInfo info;
  info.center_x = load_le<double>(p + 0);
  info.center_y = load_le<double>(p + 8);
  info.center_z = load_le<double>(p + 16);
  info.halfsize = load_le<double>(p + 24);
  info.spacing = load_le<double>(p + 32);
  info.root_hier_offset = load_le<std::uint64_t>(p + 40);
  info.root_hier_size = load_le<std::uint64_t>(p + 48);
  info.gpstime_minimum = load_le<double>(p + 56);
  info.gpstime_maximum = load_le<double>(p + 64);
  return info;
}

std::array<std::uint8_t, kCopcInfoSize> CopcInfo::to_bytes() const {
  std::array<std::uint8_t, kCopcInfoSize> out{};
  std::uint8_t* p = out.data();
  store_le<double>(p + 0, center_x);
  store_le<double>(p + 8, center_y);
  store_le<double>(p + 16, center_z);
  store_le<double>(p + 24, halfsize);
  store_le<double>(p + 32, spacing);
  store_le<std::uint64_t>(p + 40, root_hier_offset);
  store_le<std::uint64_t>(p + 48, root_hier_size);
  store_le<double>(p + 56, gpstime_minimum);
  store_le<double>(p + 64, gpstime_maximum);
  return out;
}

// The record data is kCopcInfoRecordSize zero bytes; the fields are copied into its start and the
// rest stays zero.
RecordData CopcInfo::into_vlr() const {
  RecordData r;
  r.user_id = "copc";
  r.record_id = 1;
  r.description = "COPC info VLR";
  r.data.assign(kCopcInfoRecordSize, 0);
  const auto b = to_bytes();
  std::copy(b.begin(), b.end(), r.data.begin());
  return r;
}

// The root cube spans center ± halfsize, and a node's side is the root width divided by 2^level.
// For example, center 50 and halfsize 50 give node (1,1,1,1) a side of 50, spanning 50 to 100 on
// each axis.
Bounds node_cube(const CopcInfo& info, const VoxelKey& key) {
  const double rx = info.center_x - info.halfsize;
  const double ry = info.center_y - info.halfsize;
  const double rz = info.center_z - info.halfsize;
  const double side = ((info.center_x + info.halfsize) - rx) / std::ldexp(1.0, key.level);
  Bounds b;
  b.min = {rx + static_cast<double>(key.x) * side, ry + static_cast<double>(key.y) * side,
           rz + static_cast<double>(key.z) * side};
  b.max = {rx + (static_cast<double>(key.x) + 1.0) * side,
           ry + (static_cast<double>(key.y) + 1.0) * side,
           rz + (static_cast<double>(key.z) + 1.0) * side};
  return b;
}

}  // namespace tvx::copc
