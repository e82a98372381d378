#include "laz/chunk_table.hpp"

#include <algorithm>
#include <string>

#include "common/little_endian.hpp"
#include "laz/arithmetic_decoder.hpp"
#include "laz/arithmetic_encoder.hpp"
#include "laz/integer_compressor.hpp"

namespace tvx::laz {

namespace {

LazError err(std::string text) { return LazError{std::move(text)}; }

// The point data of a chunked file starts with the 64-bit offset of the chunk
// table; a writer that could not seek back leaves -1 there and puts the offset
// in the file's last 8 bytes instead.
constexpr uint64_t kTableOffsetSize = 8;
// The table: a 32-bit version (0) and a 32-bit chunk count, then the entries
// compressed as 32-bit integers, each field predicted from the entry before
// in a context of its own.
constexpr uint64_t kTableHeaderSize = 8;
constexpr uint32_t kTableVersion = 0;
constexpr uint32_t kEntryBits = 32;
constexpr uint32_t kEntryContexts = 2;
constexpr uint32_t kPointCountContext = 0;
constexpr uint32_t kByteCountContext = 1;

}  // namespace

Expected<std::vector<ChunkEntry>, LazError> decode_chunk_table_entries(
    std::span<const uint8_t> body, uint32_t count, bool variable) {
  std::vector<ChunkEntry> entries;
  if (count == 0) return entries;
  // Every entry takes at least a few bits; a count far beyond what the body
  // can hold is rejected before anything is allocated.
  const uint64_t max_entries = (uint64_t{body.size()} + 8) * 8;
  if (count > max_entries) {
    return unexpected(err("chunk table claims " + std::to_string(count) + " chunks in " +
                          std::to_string(body.size()) + " bytes"));
  }
  // Room grows with the entries decoded: the bound above still allows 64
  // bytes of entries for every byte of body.
  constexpr uint32_t kFirstRoom = 4096;
  entries.reserve(std::min(count, kFirstRoom));
  ArithmeticDecoder dec(body);
  IntegerCompressor ic(kEntryBits, kEntryContexts);
  ic.init_decompressor();
  int32_t last_points = 0;
  int32_t last_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ChunkEntry e{0, 0};
    if (variable) {
      last_points = ic.decompress(dec, last_points, kPointCountContext);
      e.point_count = static_cast<uint32_t>(last_points);
    }
    last_bytes = ic.decompress(dec, last_bytes, kByteCountContext);
    e.byte_count = static_cast<uint32_t>(last_bytes);
    if (dec.overrun()) {
      return unexpected(err("chunk table ends after " + std::to_string(i) + " of " +
                            std::to_string(count) + " entries"));
    }
    entries.push_back(e);
  }
  return entries;
}

std::vector<uint8_t> encode_chunk_table(std::span<const ChunkEntry> entries, bool variable) {
  std::vector<uint8_t> out(kTableHeaderSize, 0);
  store_le<uint32_t>(out.data(), kTableVersion);
  store_le<uint32_t>(out.data() + 4, static_cast<uint32_t>(entries.size()));
  if (entries.empty()) return out;
  ArithmeticEncoder enc;
  IntegerCompressor ic(kEntryBits, kEntryContexts);
  ic.init_compressor();
  int32_t last_points = 0;
  int32_t last_bytes = 0;
  for (const auto& e : entries) {
    if (variable) {
      const auto p = static_cast<int32_t>(static_cast<uint32_t>(e.point_count));
      ic.compress(enc, last_points, p, kPointCountContext);
      last_points = p;
    }
    const auto b = static_cast<int32_t>(static_cast<uint32_t>(e.byte_count));
    ic.compress(enc, last_bytes, b, kByteCountContext);
    last_bytes = b;
  }
  enc.done();
  out.insert(out.end(), enc.bytes().begin(), enc.bytes().end());
  return out;
}

namespace {

// The table proper; any failure here means "no usable table".
Expected<ChunkLayout, LazError> read_table(const InputFile& file, uint64_t table_offset,
                                           ChunkLayout layout, bool variable) {
  const uint64_t size = file.size();
  if (table_offset < layout.chunks_start || table_offset > size ||
      size - table_offset < kTableHeaderSize) {
    return unexpected(
        err("chunk table offset " + std::to_string(table_offset) + " lies outside the point data"));
  }
  uint8_t words[kTableHeaderSize];
  if (auto r = file.read_exact(table_offset, words); !r) {
    return unexpected(err("cannot read the chunk table: " + r.error()));
  }
  if (load_le<uint32_t>(words) != kTableVersion) {
    return unexpected(
        err("chunk table version " + std::to_string(load_le<uint32_t>(words)) + " not supported"));
  }
  const uint32_t count = load_le<uint32_t>(words + 4);
  // Only bytes up to the end of the file can belong to the table, and an entry
  // never takes more than about ten of them.
  const uint64_t body_size =
      std::min<uint64_t>(size - table_offset - kTableHeaderSize, uint64_t{count} * 12 + 64);
  std::vector<uint8_t> body(body_size);
  if (auto r = file.read_exact(table_offset + kTableHeaderSize, body); !r) {
    return unexpected(err("cannot read the chunk table: " + r.error()));
  }
  auto entries = decode_chunk_table_entries(body, count, variable);
  if (!entries) return unexpected(entries.error());
  // The chunks must tile the point data exactly up to the table.
  uint64_t end = layout.chunks_start;
  for (const auto& e : *entries) {
    if (e.byte_count == 0 || e.byte_count > table_offset - end) {
      return unexpected(err("chunk table entries do not fit the point data"));
    }
    end += e.byte_count;
  }
  if (end != table_offset) {
    return unexpected(err("chunk table entries do not reach the chunk table"));
  }
  layout.entries = std::move(*entries);
  layout.chunks_end = table_offset;
  layout.has_table = true;
  return layout;
}

}  // namespace

Expected<ChunkLayout, LazError> read_chunk_layout(const InputFile& file,
                                                  uint64_t offset_to_point_data, bool variable) {
  ChunkLayout layout;
  uint8_t word[kTableOffsetSize];
  if (auto r = file.read_exact(offset_to_point_data, word); !r) {
    return unexpected(err("cannot read the chunk table offset: " + r.error()));
  }
  layout.chunks_start = offset_to_point_data + kTableOffsetSize;
  layout.chunks_end = file.size();
  auto table_offset = static_cast<int64_t>(load_le<uint64_t>(word));

  Expected<ChunkLayout, LazError> result = unexpected(err("no chunk table"));
  if (table_offset == static_cast<int64_t>(offset_to_point_data)) {
    // The writer never came back to fill in the offset.
    result = unexpected(err("chunk table missing: the compressor was interrupted"));
  } else {
    if (table_offset == -1 && file.size() >= layout.chunks_start + kTableOffsetSize) {
      if (auto r = file.read_exact(file.size() - kTableOffsetSize, word); r) {
        table_offset = static_cast<int64_t>(load_le<uint64_t>(word));
        layout.chunks_end = file.size() - kTableOffsetSize;
      }
    }
    if (table_offset < 0) {
      result = unexpected(err("chunk table offset " + std::to_string(table_offset) + " invalid"));
    } else {
      result = read_table(file, static_cast<uint64_t>(table_offset), layout, variable);
    }
  }
  if (result) return result;
  if (variable) return unexpected(result.error());
  // Fixed-size chunks can be found by decoding them one after another.
  layout.entries.clear();
  layout.has_table = false;
  layout.chunks_end = file.size();
  return layout;
}

bool chunks_end_at(const InputFile& file, uint64_t offset_to_point_data, uint64_t position,
                   uint64_t chunks) {
  if (position == file.size()) return true;
  uint8_t word[kTableOffsetSize];
  if (!file.read_exact(offset_to_point_data, word)) return false;
  auto stated = static_cast<int64_t>(load_le<uint64_t>(word));
  if (stated == -1 && file.size() >= kTableOffsetSize &&
      file.read_exact(file.size() - kTableOffsetSize, word)) {
    stated = static_cast<int64_t>(load_le<uint64_t>(word));
  }
  if (stated >= 0 && static_cast<uint64_t>(stated) == position) return true;
  // A table whose offset was lost: its count must be that of the chunks read,
  // and its entries must tile them, before it is decoded.
  uint8_t words[kTableHeaderSize];
  if (chunks == 0 || !file.read_exact(position, words) ||
      load_le<uint32_t>(words) != kTableVersion || load_le<uint32_t>(words + 4) != chunks) {
    return false;
  }
  ChunkLayout layout;
  layout.chunks_start = offset_to_point_data + kTableOffsetSize;
  return read_table(file, position, std::move(layout), false).has_value();
}

}  // namespace tvx::laz
