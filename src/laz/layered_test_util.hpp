/*
 * Test support for the layered codec. load_laz reads a LAZ file, finds its chunk table and slices
 * the point data into per-chunk byte spans with their point counts. write_laz builds a LAZ file
 * from an uncompressed LAS file's header, its VLRs and raw records, compressing the records in
 * fixed-size chunks with compress_chunk. The spans in a loaded LazFile point into that LazFile's
 * own bytes vector, so they stay valid only while those bytes live and are not reallocated.
 */
#pragma once
// Test helpers for the layered codec: a LAZ file split into its chunks, and
// a LAZ file built around chunks made by our encoder.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "laz/chunk_compressor.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_test_util.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::laz::testing {

// One chunk: a view into LazFile::bytes plus the number of points it holds.
struct LazChunk {
  std::span<const uint8_t> bytes;
  uint64_t points;
};

struct LazFile {
  std::vector<uint8_t> bytes;
  LasInfo info;
  LazVlr vlr;
  std::vector<LazChunk> chunks;
};

// Reads a LAZ file and cuts its point data into chunks using its chunk table.
inline std::optional<LazFile> load_laz(const std::string& path) {
  LazFile f;
  f.bytes = slurp(path);
  f.info = las_info(f.bytes);
  if (!f.info.laszip_vlr) return std::nullopt;
  auto vlr = parse_laz_vlr(*f.info.laszip_vlr);
  if (!vlr) return std::nullopt;
  f.vlr = *vlr;
  const uint64_t start = f.info.offset_to_point_data;
  // The point data starts with an 8-byte chunk table offset; -1 means the offset is stored in the
  // file's last 8 bytes instead.
  int64_t table = get<int64_t>(f.bytes, start);
  if (table == -1) table = get<int64_t>(f.bytes, f.bytes.size() - 8);
  // Rejects a negative offset and a table whose 8-byte head would run past the file; the chunk
  // count is the head's second 4-byte word.
  if (table < 0 || static_cast<uint64_t>(table) + 8 > f.bytes.size()) return std::nullopt;
  const uint32_t count = get<uint32_t>(f.bytes, static_cast<size_t>(table) + 4);
  auto entries = decode_chunk_table_entries(
      std::span<const uint8_t>(f.bytes).subspan(static_cast<size_t>(table) + 8), count,
      f.vlr.variable_chunks());
  if (!entries) return std::nullopt;
  // Chunks follow the 8-byte table offset back to back, in table order.
  uint64_t pos = start + 8;
  uint64_t remaining = f.info.point_count;
  for (const ChunkEntry& e : *entries) {
    if (pos + e.byte_count > f.bytes.size()) return std::nullopt;
    // With fixed-size chunks every chunk holds chunk_size points except the last, which takes what
    // is left: 120000 points in chunks of 50000 give 50000, 50000 and 20000.
    const uint64_t points =
        f.vlr.variable_chunks() ? e.point_count : std::min<uint64_t>(f.vlr.chunk_size, remaining);
    f.chunks.push_back({std::span<const uint8_t>(f.bytes).subspan(pos, e.byte_count), points});
    pos += e.byte_count;
    // Clamping keeps remaining at zero instead of wrapping if the table lists more chunks than the
    // header's count needs.
    remaining -= std::min(remaining, points);
  }
  return f;
}

// A LAZ file holding `records` (point format 6-10) compressed in chunks of
// `chunk_size`, with the header and VLRs of the uncompressed `las` file.
inline std::vector<uint8_t> write_laz(const std::vector<uint8_t>& las,
                                      const std::vector<uint8_t>& records, uint32_t chunk_size) {
  const LasInfo info = las_info(las);
  const uint16_t header_size = get<uint16_t>(las, 94);
  const uint8_t format = info.point_format & 0x3F;
  // The record length minus this per-format base size is what layered_laz_vlr receives as the
  // bytes beyond the base record.
  const size_t base = format == 6   ? 30
                      : format == 7 ? 36
                      : format == 8 ? 38
                      : format == 9 ? 59
                                    : 67;
  auto vlr = layered_laz_vlr(format, static_cast<uint16_t>(info.record_length - base), chunk_size);
  const std::vector<uint8_t> payload = vlr->serialize();

  // Header and VLRs; any bytes between the last VLR and the points are dropped.
  size_t vlr_end = header_size;
  // Each VLR is a 54-byte header whose 16-bit record length sits at offset 20, followed by that
  // many payload bytes.
  for (uint32_t i = 0; i < get<uint32_t>(las, 100); ++i)
    vlr_end += 54 + get<uint16_t>(las, vlr_end + 20);
  std::vector<uint8_t> out(las.begin(), las.begin() + static_cast<long>(vlr_end));
  auto put = [&out](size_t at, const void* v, size_t n) { std::memcpy(out.data() + at, v, n); };
  // The new VLR is appended after the existing ones, so the point data offset and VLR count in the
  // header are rewritten below.
  std::vector<uint8_t> vlr_header(54, 0);
  std::memcpy(vlr_header.data() + 2, "laszip encoded", 14);
  const uint16_t id = 22204;
  const auto len = static_cast<uint16_t>(payload.size());
  std::memcpy(vlr_header.data() + 18, &id, 2);
  std::memcpy(vlr_header.data() + 20, &len, 2);
  out.insert(out.end(), vlr_header.begin(), vlr_header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  const uint32_t opd = static_cast<uint32_t>(out.size());
  const uint32_t vlr_count = get<uint32_t>(las, 100) + 1;
  // Setting the top bit marks the format as compressed while the low bits keep the format number.
  const uint8_t compressed_format = format | 0x80;
  put(96, &opd, 4);
  put(100, &vlr_count, 4);
  put(104, &compressed_format, 1);
  // Only headers of at least 375 bytes have these fields; they are zeroed because nothing past the
  // VLRs is copied.
  if (header_size >= 375) {
    const uint64_t zero = 0;
    const uint32_t zero32 = 0;
    put(227, &zero, 8);  // no waveform record
    put(235, &zero, 8);  // EVLRs are not carried over
    put(243, &zero32, 4);
  }

  // Room for the chunk table offset, patched once the table's position is known.
  out.resize(out.size() + 8);
  std::vector<ChunkEntry> entries;
  // A trailing partial record in `records` is ignored.
  const size_t n = records.size() / info.record_length;
  for (size_t first = 0; first < n; first += chunk_size) {
    const size_t count = std::min<size_t>(chunk_size, n - first);
    auto chunk = compress_chunk(vlr->items,
                                std::span<const uint8_t>(records).subspan(
                                    first * info.record_length, count * info.record_length),
                                info.record_length);
    out.insert(out.end(), chunk->begin(), chunk->end());
    entries.push_back({count, chunk->size()});
  }
  const int64_t table = static_cast<int64_t>(out.size());
  // Back-fills the offset reserved at opd, so the table follows the last chunk.
  std::memcpy(out.data() + opd, &table, 8);
  const std::vector<uint8_t> t = encode_chunk_table(entries, false);
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace tvx::laz::testing
