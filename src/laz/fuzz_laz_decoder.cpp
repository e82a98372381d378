// Fuzzes the LAZ read path end to end: settings record, chunk table and
// record decoding, in sequence and chunk by chunk. Input: u32 point count,
// u16 record length L, L bytes of laszip record, then the point data (a file
// whose point data starts at 0).
//
// Under the sanitizers and comparison tracing a point costs microseconds, and
// the decoders' paths are all reached within a few points of a chunk, so the
// counts are kept small: 31 points per file (a mutated chunk size still gives
// several chunks), 255 table entries, records of at most 1 KiB (a point costs
// in proportion to its length, and every extra byte starts a model of its
// own).

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/file.hpp"
#include "common/fuzz_scratch.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_reader.hpp"
#include "laz/laz_vlr.hpp"

namespace {

constexpr uint32_t kMaxFilePoints = 0x1F;
constexpr std::size_t kMaxRecordLength = 1024;
constexpr uint32_t kMaxTableEntries = 0xFF;
constexpr std::size_t kMaxChunksApart = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint32_t points;
  uint16_t vlr_len;
  std::memcpy(&points, data, 4);
  std::memcpy(&vlr_len, data + 4, 2);
  if (size - 6 < vlr_len) return 0;
  auto vlr = tvx::laz::parse_laz_vlr({data + 6, vlr_len});
  if (!vlr || vlr->record_length() > kMaxRecordLength) return 0;
  const uint8_t* rest = data + 6 + vlr_len;
  const size_t rest_size = size - 6 - vlr_len;

  // The chunk table decoder on its own, with the body as given.
  if (rest_size >= 8) {
    uint32_t count;
    std::memcpy(&count, rest + 4, 4);
    (void)tvx::laz::decode_chunk_table_entries({rest + 8, rest_size - 8}, count & kMaxTableEntries,
                                               vlr->variable_chunks());
  }

  // A whole file, read in sequence, then its chunks one by one as the
  // parallel reader takes them. Its first chunk starts right after the table
  // offset (at 0 for the single-stream compressor), so the bytes reach the
  // record decoders whatever the table holds.
  auto file = tvx::fuzzing::scratch_file(rest, rest_size);
  if (!file) return 0;
  const uint64_t file_points = points & kMaxFilePoints;
  if (auto reader = tvx::laz::LazPointReader::open(*file, 0, file_points, *vlr)) {
    std::vector<uint8_t> record(reader->record_length());
    while (reader->points_left() > 0 && reader->read(record.data())) {
    }
  }
  if (auto reader = tvx::laz::LazPointReader::open(*file, 0, file_points, *vlr)) {
    // One chunk reader for every chunk, as a worker uses it.
    const auto spans = reader->independent_chunks();
    auto chunk = tvx::laz::ChunkReader::create(*vlr);
    std::vector<uint8_t> out;
    for (std::size_t i = 0; chunk && i < spans.size() && i < kMaxChunksApart; ++i) {
      (void)tvx::laz::decode_chunk(*chunk, *file, spans[i], i, out);
    }
  }
  return 0;
}
