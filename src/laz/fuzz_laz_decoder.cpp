// Fuzzes the LAZ read path end to end: settings record, chunk table and
// record decoding. Input: u32 point count, u16 record length L, L bytes of
// laszip record, then the point data (a file whose point data starts at 0).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_reader.hpp"
#include "laz/laz_vlr.hpp"

namespace {

std::string scratch_path() {
  return (std::filesystem::temp_directory_path() /
          ("fuzz_laz_decoder." + std::to_string(::getpid()) + ".laz"))
      .string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  uint32_t points;
  uint16_t vlr_len;
  std::memcpy(&points, data, 4);
  std::memcpy(&vlr_len, data + 4, 2);
  if (size - 6 < vlr_len) return 0;
  points &= 0xFFFF;  // enough for several chunks, bounded time per input
  auto vlr = tvx::laz::parse_laz_vlr({data + 6, vlr_len});
  if (!vlr) return 0;
  const uint8_t* rest = data + 6 + vlr_len;
  const size_t rest_size = size - 6 - vlr_len;

  // The chunk table decoder on its own, with the body as given.
  if (rest_size >= 8) {
    uint32_t count;
    std::memcpy(&count, rest + 4, 4);
    (void)tvx::laz::decode_chunk_table_entries({rest + 8, rest_size - 8}, count,
                                               vlr->variable_chunks());
  }

  // One chunk from memory.
  if (auto chunk = tvx::laz::ChunkReader::create(*vlr)) {
    std::vector<uint8_t> record(chunk->record_length());
    if (chunk->start({rest, rest_size}, points & 0x3FF)) {
      while (chunk->points_left() > 0 && chunk->read(record.data())) {
      }
    }
  }

  // A whole file.
  const std::string path = scratch_path();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(rest, 1, rest_size, f);
    std::fclose(f);
  }
  if (auto file = tvx::InputFile::open(path)) {
    if (auto reader = tvx::laz::LazPointReader::open(*file, 0, points, *vlr)) {
      std::vector<uint8_t> record(reader->record_length());
      while (reader->points_left() > 0 && reader->read(record.data())) {
      }
    }
  }
  std::remove(path.c_str());
  return 0;
}
