// Throughput of the layered LAZ codec on point format 7 (POINT14 + RGB14 +
// 2 extra bytes): chunk encoding and decoding, points per second.
//   rand7:  the 10,000 random records of the rand7-eb2 fixture (worst case)
//   scan:   50,000 synthetic airborne-scan records (smooth, like real data)

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "laz/chunk_compressor.hpp"
#include "laz/layered_decoder.hpp"

namespace {

using tvx::laz::ItemType;
using tvx::laz::LazItem;

// Item layout of a format 7 record with 2 extra bytes; the sizes 30 + 6 + 2 give the 38 bytes of
// kLen.
const std::vector<LazItem> kItems{
    {ItemType::Point14, 30, 3}, {ItemType::Rgb14, 6, 3}, {ItemType::Byte14, 2, 3}};
constexpr size_t kLen = 38;

// Returns the raw records of the uncompressed LAS 1.4 fixture, or an empty vector if the file is
// missing or shorter than the 375-byte header. The offset to point data is read from 96 and the
// 64-bit point count from 247.
std::vector<uint8_t> rand7_records() {
  std::ifstream in(std::string(TVX_FIXTURES_DIR) + "/laz-layered/rand7-eb2-las14.las",
                   std::ios::binary);
  std::vector<uint8_t> f{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (f.size() < 375) return {};
  uint32_t offset;
  uint64_t count;
  std::memcpy(&offset, f.data() + 96, 4);
  std::memcpy(&count, f.data() + 247, 8);
  if (offset + count * kLen > f.size()) return {};
  return {f.begin() + offset, f.begin() + static_cast<long>(offset + count * kLen)};
}

// Two returns per pulse, so consecutive records share a pulse. x steps 250 across 24 positions
// with a small drift, y steps 30 per row of 24 pulses, and z follows a slow sine with the second
// return 900 lower.
std::vector<uint8_t> scan_records(size_t n) {
  std::vector<uint8_t> out(n * kLen, 0);
  double t = 301234567.125;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* r = out.data() + i * kLen;
    const size_t pulse = i / 2;
    const int32_t x = static_cast<int32_t>((pulse % 24) * 250 + (pulse / 24) % 7);
    const int32_t y = static_cast<int32_t>((pulse / 24) * 30);
    const auto z = static_cast<int32_t>(20000 + 800 * std::sin(static_cast<double>(pulse) / 300.0) -
                                        static_cast<double>(i % 2) * 900);
    std::memcpy(r, &x, 4);
    std::memcpy(r + 4, &y, 4);
    std::memcpy(r + 8, &z, 4);
    const auto intensity = static_cast<uint16_t>(300 + (i * 37) % 200);
    std::memcpy(r + 12, &intensity, 2);
    // Return number (1 or 2) goes in the low nibble and a count of 2 returns in the high nibble.
    r[14] = static_cast<uint8_t>((i % 2 + 1) | (2 << 4));
    r[15] = static_cast<uint8_t>(((pulse / 3) % 4) << 4);
    r[16] = i % 2 ? 2 : 5;
    const auto angle = static_cast<int16_t>((pulse % 24) * 100 - 1200);
    std::memcpy(r + 18, &angle, 2);
    const uint16_t source = 101;
    std::memcpy(r + 20, &source, 2);
    // Time advances 12.5 microseconds only on even records, so both returns of a pulse carry the
    // same GPS time.
    if (i % 2 == 0) t += 12.5e-6;
    std::memcpy(r + 22, &t, 8);
    for (int c = 0; c < 3; ++c) {
      // The colour steps once every 50/(c+3) pulses; multiplying by 257 spreads 0..255 over the
      // full 16-bit range.
      const auto v = static_cast<uint16_t>(((pulse * (c + 3)) / 50 % 256) * 257);
      std::memcpy(r + 30 + 2 * c, &v, 2);
    }
    r[36] = static_cast<uint8_t>(i % 5);
    r[37] = static_cast<uint8_t>(pulse % 3);
  }
  return out;
}

// Argument 0 selects the fixture and any other value the 50,000 synthetic records; each set is
// built once, on first use.
const std::vector<uint8_t>& records(int which) {
  static const std::vector<uint8_t> rand7 = rand7_records();
  static const std::vector<uint8_t> scan = scan_records(50000);
  return which == 0 ? rand7 : scan;
}

void BM_Format7Encode(benchmark::State& state) {
  const auto& recs = records(static_cast<int>(state.range(0)));
  if (recs.empty()) {
    state.SkipWithError("fixture not found");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // Compresses afresh each iteration; bytes keeps the last size, so the ratio counter is raw
    // size over compressed size.
    auto chunk = tvx::laz::compress_chunk(kItems, recs, kLen);
    bytes = chunk->size();
    benchmark::DoNotOptimize(chunk->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(recs.size() / kLen));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(recs.size()));
  state.counters["ratio"] = static_cast<double>(recs.size()) / static_cast<double>(bytes);
  state.SetLabel(state.range(0) == 0 ? "rand7" : "scan");
}

void BM_Format7Decode(benchmark::State& state) {
  const auto& recs = records(static_cast<int>(state.range(0)));
  if (recs.empty()) {
    state.SkipWithError("fixture not found");
    return;
  }
  // Compressed once, outside the timed loop; each iteration restarts the decoder on the same chunk
  // and decodes all n records into one buffer.
  const auto chunk = tvx::laz::compress_chunk(kItems, recs, kLen);
  auto dec = tvx::laz::LayeredChunkDecoder::create(kItems);
  std::vector<uint8_t> out(kLen);
  const size_t n = recs.size() / kLen;
  for (auto _ : state) {
    (void)(*dec)->start_chunk(*chunk);
    for (size_t i = 0; i < n; ++i) (void)(*dec)->decode(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(recs.size()));
  state.SetLabel(state.range(0) == 0 ? "rand7" : "scan");
}

// Small chunks, as COPC nodes are: the per-chunk set-up cost shows here.
void BM_Format7SmallChunks(benchmark::State& state) {
  const auto& recs = records(1);
  const size_t per_chunk = static_cast<size_t>(state.range(0));
  auto enc = tvx::laz::LayeredChunkEncoder::create(kItems);
  for (auto _ : state) {
    // A chunk is finished whenever the encoder holds per_chunk records, and once more after the
    // loop for whatever remains. At 1,000 per chunk, the 50,000 scan records make 50 chunks per
    // iteration.
    for (size_t i = 0; i + kLen <= recs.size(); i += kLen) {
      (void)(*enc)->add(recs.data() + i);
      if ((*enc)->count() == per_chunk) benchmark::DoNotOptimize((*enc)->finish()->data());
    }
    benchmark::DoNotOptimize((*enc)->finish()->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(recs.size() / kLen));
}

BENCHMARK(BM_Format7Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Format7Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Format7SmallChunks)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
