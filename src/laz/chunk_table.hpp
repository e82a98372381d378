#pragma once
// The LAZ chunk table: the (point count, byte count) of every chunk, stored
// after the last chunk behind a version word and a count word, the entries
// coded with an IntegerCompressor(32 bits, 2 contexts).

#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "laz/laz_error.hpp"

namespace tvx::laz {

struct ChunkEntry {
  uint64_t point_count;
  uint64_t byte_count;
  bool operator==(const ChunkEntry&) const = default;
};

// Decodes a table body (the bytes after the version and count words) of
// `count` entries. Point counts are stored only for variable chunks; for fixed
// chunks they come back as 0. Fails when the coded entries run past `body`.
Expected<std::vector<ChunkEntry>, LazError> decode_chunk_table_entries(
    std::span<const uint8_t> body, uint32_t count, bool variable);

// Encodes a whole table: version 0, entry count, coded entries.
std::vector<uint8_t> encode_chunk_table(std::span<const ChunkEntry> entries, bool variable);

// Where the chunks of a LAZ file lie.
struct ChunkLayout {
  uint64_t chunks_start = 0;        // first byte of the first chunk
  uint64_t chunks_end = 0;          // end of the chunk data (table start, or file end)
  std::vector<ChunkEntry> entries;  // empty: no usable table
  bool has_table = false;
};

// Reads the table offset at `offset_to_point_data` and the table it points
// to (an offset of -1 means the real offset is in the file's last 8 bytes).
// With fixed-size chunks a missing, interrupted or damaged table is not an
// error: has_table is false and the chunks are to be read one after another.
// Variable-size chunks cannot be found without the table, so there it fails.
Expected<ChunkLayout, LazError> read_chunk_layout(const InputFile& file,
                                                  uint64_t offset_to_point_data, bool variable);

// Whether fixed-size chunks read one after another without their table, the
// first `chunks` of them ending at `position`, end where the point data does:
// at the end of the file, at a chunk table offset the file states (the table
// itself may be damaged), or where a table of exactly those chunks begins.
// Chunks decoded from the wrong bytes end anywhere else.
bool chunks_end_at(const InputFile& file, uint64_t offset_to_point_data, uint64_t position,
                   uint64_t chunks);

}  // namespace tvx::laz
