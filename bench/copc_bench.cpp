// COPC writer and reader figures: 10 million points in random order through
// add_point under the 128 MiB budget, then close; a full scan of the result; a
// small box query. The LAZ encoder alone on the same records gives the yardstick.
// Usage: copc_bench [POINTS] [OUTPUT_PATH]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "copc/reader.hpp"
#include "copc/single_insertions.hpp"
#include "copc/writer.hpp"
#include "laz/chunk_compressor.hpp"
#include "laz/laz_vlr.hpp"

using namespace tvx;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock seconds on the steady clock since `t0`.
double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double peak_rss_mib() {
  rusage u{};
  // On Linux, `ru_maxrss` is the peak resident size in KiB, so dividing by 1024 gives MiB. It only
  // ever grows, so later readings include earlier phases.
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Format 7 with centimetre scale. The bounds cover the 2 km tile that `PointGen` fills, with Z
// from 0 to 200.
las::LasHeader bench_header() {
  las::LasHeader h;
  h.version_major = 1;
  h.version_minor = 4;
  h.point_format = las::PointFormat::from_id(7).value();
  h.scale = {0.01, 0.01, 0.01};
  h.offset = {500000, 4000000, 0};
  h.bounds = {{500000, 4000000, 0}, {502000, 4002000, 200}};
  return h;
}

// Points in random order over a 2 km x 2 km tile: terrain-like heights, a few returns.
struct PointGen {
  // The fixed seed makes every `PointGen` yield the same sequence. The input pass, the writer and
  // the encoder pass therefore see identical points, which makes subtracting `gen_s` meaningful.
  std::mt19937_64 rng{42};
  std::uniform_int_distribution<int> cm{0, 200000};
  std::uniform_int_distribution<int> u8{0, 255};
  std::uint64_t i = 0;
  las::Point next() {
    las::Point p;
    p.x = 500000 + cm(rng) * 0.01;
    p.y = 4000000 + cm(rng) * 0.01;
    // The Z values are a smooth surface of 100 ± 50 m plus up to 12.75 m of noise, so they stay
    // within 50 to 162.75 m, inside the header's 0 to 200.
    p.z = 100 + 50 * std::sin((p.x - 500000) / 300) * std::cos((p.y - 4000000) / 250) +
          u8(rng) * 0.05;
    p.intensity = static_cast<std::uint16_t>(u8(rng) * 40);
    // The number of returns cycles 1, 2, 3 with i. The return number comes from i / 3 within that
    // count. For example, i = 5 has 3 returns and is return 2.
    p.number_of_returns = static_cast<std::uint8_t>(1 + i % 3);
    p.return_number = static_cast<std::uint8_t>(1 + (i / 3) % p.number_of_returns);
    // Every seventh point is class 5 and the rest are class 2.
    p.classification = static_cast<std::uint8_t>(i % 7 == 0 ? 5 : 2);
    p.point_source_id = 7;
    // Times rise by 10 µs per point, so time order is the generation order even though the
    // positions are random.
    p.gps_time = 300000000.0 + static_cast<double>(i) * 1e-5;
    // Multiplying by 257 spreads 0..255 over the full 16-bit range, with 255 giving 65535. Blue is
    // half of it.
    const auto g = static_cast<std::uint16_t>(u8(rng) * 257);
    p.color = las::Color{g, g, static_cast<std::uint16_t>(g / 2)};
    ++i;
    return p;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const std::string path = argc > 2 ? argv[2] : "copc_bench.copc.laz";
  const double rss_start = peak_rss_mib();

  // The input points alone, to tell their cost apart from the writer's.
  double gen_s = 0;
  {
    PointGen gen;
    // The sum is tested in the printf so the generation loop cannot be optimised away. It only
    // adds a space if the sum is exactly 0.5.
    double sink = 0;
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) sink += gen.next().z;
    gen_s = seconds_since(t0);
    std::printf("input: %llu points generated in %.2f s (%.0f ns each)%s\n",
                static_cast<unsigned long long>(n), gen_s, gen_s * 1e9 / static_cast<double>(n),
                sink == 0.5 ? " " : "");
  }

  // Writer.
  {
    auto file = OutputFile::create(path);
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error().c_str());
      return 1;
    }
    auto writer = copc::CopcWriter::create(std::move(*file), bench_header());
    if (!writer) {
      std::fprintf(stderr, "%s\n", writer.error().message().c_str());
      return 1;
    }
    // The writer's memory budget of 128 MiB.
    writer->set_memory_budget(134'217'728);
    // The octree depth is derived from the total point count and passed with each point.
    const std::uint64_t depth = copc::octree_max_depth(n);
    PointGen gen;
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
      auto r = add_point(*writer, gen.next(), depth);
      if (!r) {
        std::fprintf(stderr, "add_point: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    if (auto r = writer->close(); !r) {
      std::fprintf(stderr, "close: %s\n", r.error().message().c_str());
      return 1;
    }
    const double s = seconds_since(t0);
    std::printf("writer: %llu points (depth %llu) in %.2f s: %.0f points/s, %zu chunks\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(depth), s,
                static_cast<double>(n) / s, writer->entries().size());
    // The writer loop also generates its points, so the separately timed generation cost is
    // subtracted.
    std::printf("writer without input generation: %.0f points/s\n",
                static_cast<double>(n) / (s - gen_s));
    std::printf("writer: peak memory %.0f MiB (process at start %.0f MiB)\n", peak_rss_mib(),
                rss_start);
  }

  // The LAZ encoder alone on the same kind of records, 50,000 per chunk.
  {
    const las::LasHeader h = [] {
      las::LasHeader x = bench_header();
      x.point_format.compressed = true;
      return x;
    }();
    auto vlr = laz::layered_laz_vlr(7, 0, laz::kVariableChunkSize).value();
    const std::size_t len = h.point_format.record_length();
    // Capped at 2 million points. The 50,000-record buffer is refilled for each chunk.
    const std::uint64_t m = std::min<std::uint64_t>(n, 2'000'000);
    std::vector<std::uint8_t> records(50'000 * len);
    PointGen gen;
    double encode_s = 0;
    for (std::uint64_t done = 0; done < m;) {
      const std::uint64_t k = std::min<std::uint64_t>(50'000, m - done);
      for (std::uint64_t j = 0; j < k; ++j) {
        (void)las::point_to_raw(gen.next(), h, records.data() + j * len);
      }
      // Only `compress_chunk` is timed, not the generation or the raw conversion.
      const auto t0 = Clock::now();
      auto chunk = laz::compress_chunk(vlr.items, std::span(records.data(), k * len), len);
      encode_s += seconds_since(t0);
      if (!chunk) return 1;
      done += k;
    }
    std::printf("laz encoder alone: %.0f points/s\n", static_cast<double>(m) / encode_s);
  }

  // Reader.
  {
    auto reader = copc::CopcReader::open(path);
    if (!reader) {
      std::fprintf(stderr, "open: %s\n", reader.error().message().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    auto it = reader->points(copc::LodSelection::All(), copc::BoundsSelection::All()).value();
    std::uint64_t count = 0;
    double sum = 0;
    for (;;) {
      auto p = it.next();
      if (!p) {
        std::fprintf(stderr, "scan: %s\n", p.error().message().c_str());
        return 1;
      }
      // An empty value ends the scan. An error has already been handled above.
      if (!*p) break;
      sum += (*p)->z;
      ++count;
    }
    const double s = seconds_since(t0);
    std::printf("reader: full scan of %llu points in %.2f s: %.0f points/s (%zu chunks)\n",
                static_cast<unsigned long long>(count), s, static_cast<double>(count) / s,
                it.chunks_read());

    // A 50 m by 50 m box 900 m into the tile, with Z covering all heights. The count of chunks
    // read shows how much of the hierarchy the query touches.
    const copc::Bounds box{{500900, 4000900, 0}, {500950, 4000950, 300}};
    auto q = reader->points(copc::LodSelection::All(), copc::BoundsSelection::Within(box)).value();
    std::uint64_t inside = 0;
    const auto t1 = Clock::now();
    while (auto p = q.next().value()) ++inside;
    std::printf("reader: 50 m x 50 m box: %llu points, %zu of %zu chunks read, %.3f s\n",
                static_cast<unsigned long long>(inside), q.chunks_read(),
                reader->hierarchy().size(), seconds_since(t1));
    (void)sum;
  }
  return 0;
}
