/*
 * Supports the codec tests by resolving fixture paths, loading whole files, and reading LAS header
 * fields and the LASzip record from fixed byte offsets. las_info walks the records after the
 * header, and las_records uses it to slice out the uncompressed point block.
 */
#pragma once
// Test helpers: minimal LAS header/VLR access and the SHA-256 of decoded
// records, so the codec tests do not depend on the LAS reader.

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.hpp"

namespace tvx::laz::testing {

inline std::string fixture(const std::string& rel) {
  return std::string(TVX_FIXTURES_DIR) + "/" + rel;
}

inline std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T get(const std::vector<uint8_t>& d, size_t at) {
  T v{};
  // A read that would pass the end keeps the zero-initialized value, so a short or empty file
  // yields zeros instead of out-of-range reads.
  if (at + sizeof(T) <= d.size()) std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

struct LasInfo {
  uint32_t offset_to_point_data = 0;
  uint8_t point_format = 0;
  uint16_t record_length = 0;
  uint64_t point_count = 0;
  std::optional<std::vector<uint8_t>> laszip_vlr;
};

inline LasInfo las_info(const std::vector<uint8_t>& f) {
  LasInfo info;
  const uint16_t header_size = get<uint16_t>(f, 94);
  info.offset_to_point_data = get<uint32_t>(f, 96);
  const uint32_t vlrs = get<uint32_t>(f, 100);
  info.point_format = get<uint8_t>(f, 104);
  info.record_length = get<uint16_t>(f, 105);
  info.point_count = get<uint32_t>(f, 107);
  // The 64-bit count replaces the 32-bit one only when byte 25 is at least 4 and the header is
  // long enough to hold it.
  if (get<uint8_t>(f, 25) >= 4 && header_size >= 255) info.point_count = get<uint64_t>(f, 247);
  size_t at = header_size;
  // Each record has a 54-byte header; the walk stops once one would not fit, whatever count the
  // header states.
  for (uint32_t i = 0; i < vlrs && at + 54 <= f.size(); ++i) {
    const std::string user(reinterpret_cast<const char*>(f.data() + at + 2),
                           strnlen(reinterpret_cast<const char*>(f.data() + at + 2), 16));
    const uint16_t id = get<uint16_t>(f, at + 18);
    const uint16_t len = get<uint16_t>(f, at + 20);
    // When several records match, the last one is kept.
    if (user == "laszip encoded" && id == 22204 && at + 54 + len <= f.size()) {
      info.laszip_vlr = std::vector<uint8_t>(f.begin() + static_cast<long>(at + 54),
                                             f.begin() + static_cast<long>(at + 54 + len));
    }
    at += 54 + len;
  }
  return info;
}

// The reference records of an uncompressed LAS file.
inline std::vector<uint8_t> las_records(const std::vector<uint8_t>& f) {
  const LasInfo info = las_info(f);
  const size_t begin = info.offset_to_point_data;
  const size_t end = begin + info.point_count * info.record_length;
  // A file too short for count times record length gives an empty result, so callers fail on size
  // instead of reading past the end.
  if (end > f.size()) return {};
  return {f.begin() + static_cast<long>(begin), f.begin() + static_cast<long>(end)};
}

using tvx::sha256_hex;

}  // namespace tvx::laz::testing
