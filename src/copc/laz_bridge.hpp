#pragma once
// The few LAZ codec services the COPC reader and writer use, behind one narrow
// interface: parsing the laszip record, decoding a layered chunk one record at a
// time, compressing one chunk, the laszip record of the writer's format and the
// chunk table of variable-sized chunks.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "las/point_format.hpp"

namespace tvx::copc::detail {

// Parsed laszip record (opaque).
class LazSettings {
 public:
  LazSettings();
  LazSettings(const LazSettings&);
  LazSettings& operator=(const LazSettings&);
  LazSettings(LazSettings&&) noexcept;
  LazSettings& operator=(LazSettings&&) noexcept;
  ~LazSettings();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

Expected<LazSettings, std::string> parse_laszip(std::span<const std::uint8_t> data);

// The laszip record data for layered chunked compression of `format` with
// variable-sized chunks.
Expected<std::vector<std::uint8_t>, std::string> laszip_record_for(const las::PointFormat& format);

// Whether chunks use the layered layout (first record raw, then the record count).
bool is_layered(const LazSettings& settings);

// Sum of the item sizes: the record length the codec produces and consumes.
std::size_t point_size(const LazSettings& settings);

class ChunkDecoder {
 public:
  static Expected<std::unique_ptr<ChunkDecoder>, std::string> create(const LazSettings& settings);
  virtual ~ChunkDecoder() = default;
  // `chunk` holds the whole chunk; `point_count` records will be decoded from it.
  virtual Expected<void, std::string> start_chunk(std::span<const std::uint8_t> chunk,
                                                  std::uint64_t point_count) = 0;
  virtual Expected<void, std::string> decode(std::uint8_t* record) = 0;
};

// One chunk from whole raw records of the settings' point size.
Expected<std::vector<std::uint8_t>, std::string> compress_chunk(
    const LazSettings& settings, std::span<const std::uint8_t> records);

// Compresses chunk after chunk with one set of coders, restarted for each chunk:
// the same bytes as compress_chunk without rebuilding the coders every time. One
// per thread.
class ChunkCompressor {
 public:
  static Expected<std::unique_ptr<ChunkCompressor>, std::string> create(
      const LazSettings& settings);
  virtual ~ChunkCompressor() = default;
  // Whole records of the settings' point size; trailing bytes are ignored.
  virtual Expected<std::vector<std::uint8_t>, std::string> compress(
      std::span<const std::uint8_t> records) = 0;
  // The same chunk built a record at a time: add() each record (of the
  // settings' point size), then finish(). After a failed add(), finish() starts
  // the next chunk afresh and its bytes are no chunk.
  virtual Expected<void, std::string> add(const std::uint8_t* record) = 0;
  virtual Expected<std::vector<std::uint8_t>, std::string> finish() = 0;
};

struct ChunkInfo {
  std::uint64_t point_count = 0;
  std::uint64_t byte_count = 0;
};

// The chunk table of variable-sized chunks: version, count, then the coded entries.
Expected<std::vector<std::uint8_t>, std::string> encode_chunk_table(
    std::span<const ChunkInfo> chunks);

}  // namespace tvx::copc::detail
