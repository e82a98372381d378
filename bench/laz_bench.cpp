// LAZ decoding throughput. The point-wise case decodes the 40,000-point
// format 3 chunk of fmt3-las12-40k.laz 25 times per iteration: 1,000,000
// records through the same path a LAZ file read takes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "laz/chunk_table.hpp"
#include "laz/laz_reader.hpp"
#include "laz/laz_vlr.hpp"

namespace {

// One compressed chunk, the codec settings needed to decode it, and its point count, all taken
// from a file that holds exactly one chunk.
struct PointwiseChunk {
  tvx::laz::LazVlr vlr;
  std::vector<uint8_t> bytes;
  uint64_t points = 0;
};

// Reads a T from byte `at` of d with memcpy, so the offset needs no alignment; the caller keeps at
// + sizeof(T) within d.
template <class T>
T get(const std::vector<uint8_t>& d, size_t at) {
  T v{};
  std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

// The single chunk of a one-chunk LAZ file, with its settings.
PointwiseChunk load_single_chunk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> f{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
  PointwiseChunk c;
  // LAS header fields: header size at 94, which is where the first VLR starts; offset to point
  // data at 96; VLR count at 100; and the 32-bit point count at 107.
  const uint16_t header_size = get<uint16_t>(f, 94);
  const uint32_t offset = get<uint32_t>(f, 96);
  const uint32_t vlrs = get<uint32_t>(f, 100);
  c.points = get<uint32_t>(f, 107);
  size_t at = header_size;
  // Each VLR is a 54-byte header, with the user id at +2 and the payload length at +20, followed
  // by that payload; the laszip payload holds the codec settings.
  for (uint32_t i = 0; i < vlrs; ++i) {
    const uint16_t len = get<uint16_t>(f, at + 20);
    if (std::strncmp(reinterpret_cast<const char*>(f.data() + at + 2), "laszip encoded", 16) == 0) {
      c.vlr = *tvx::laz::parse_laz_vlr({f.data() + at + 54, len});
    }
    at += 54 + len;
  }
  // Point data begins with the 8-byte offset of the chunk table, so the single chunk runs from
  // just after that offset up to the table.
  const auto table = get<uint64_t>(f, offset);
  c.bytes.assign(f.begin() + offset + 8, f.begin() + static_cast<long>(table));
  return c;
}

void BM_DecodePointwiseFormat3(benchmark::State& state) {
  // Static, so the file is read and parsed once for every run of the benchmark.
  static const PointwiseChunk chunk =
      load_single_chunk(std::string(TVX_FIXTURES_DIR) + "/laz-pointwise/fmt3-las12-40k.laz");
  auto reader = tvx::laz::ChunkReader::create(chunk.vlr);
  if (!reader) {
    state.SkipWithError(reader.error().message.c_str());
    return;
  }
  std::vector<uint8_t> record(reader->record_length());
  constexpr int kRepeats = 25;
  for (auto _ : state) {
    for (int r = 0; r < kRepeats; ++r) {
      // Each repeat restarts the reader on the same bytes, so all 25 passes decode identical data
      // from the chunk's first point.
      if (!reader->start(chunk.bytes, chunk.points)) {
        state.SkipWithError("chunk did not start");
        return;
      }
      for (uint64_t i = 0; i < chunk.points; ++i) {
        if (!reader->read(record.data())) {
          state.SkipWithError("decode failed");
          return;
        }
        benchmark::DoNotOptimize(record.data());
      }
    }
  }
  // Counts every decoded record: 40,000 points times 25 repeats adds 1,000,000 items per
  // iteration, and bytes multiply that by the record length.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRepeats *
                          static_cast<int64_t>(chunk.points));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRepeats *
                          static_cast<int64_t>(chunk.points * record.size()));
}
BENCHMARK(BM_DecodePointwiseFormat3)->Unit(benchmark::kMillisecond);

}  // namespace
