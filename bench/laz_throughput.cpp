// Single-threaded LAZ codec throughput on files of a million points and more,
// driven by laz_bench.sh. Modes:
//   make-pointwise POINTS OUT.laz
//       format 3, point-wise chunks: the 40,000-point chunk of
//       fmt3-las12-40k.laz repeated (identical chunks: there is no point-wise
//       encoder to shift the coordinates with), chunk size set to 40,000.
//   make-layered scan|rand7 POINTS OUT.laz [CHUNK]
//       format 7 (+2 extra bytes), layered chunks of CHUNK (50,000) points encoded by
//       our encoder: a synthetic airborne scan, or shifted copies of the
//       rand7-eb2 fixture's random records.
//   decode FILE [RUNS]
//       streams every record of FILE RUNS times (best run counts); prints
//       "points seconds points_per_s peak_rss_kb".
//   hash FILE
//       FNV-1a (32-bit) of all records, untimed, to compare with laz-perf's.
//   encode scan|rand7 POINTS CHUNK [RUNS]
//       encodes POINTS records held in memory into chunks of CHUNK points;
//       prints "points seconds points_per_s bytes".

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "laz/chunk_compressor.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_reader.hpp"
#include "laz/laz_vlr.hpp"

namespace {

using tvx::laz::ItemType;
using tvx::laz::LazItem;

// Format 7 plus 2 extra bytes: item sizes 30, 6 and 2 add up to this 38-byte record.
constexpr size_t kLen7 = 38;
const std::vector<LazItem> kItems7{
    {ItemType::Point14, 30, 3}, {ItemType::Rgb14, 6, 3}, {ItemType::Byte14, 2, 3}};

// Every failure ends the process with status 1, so no caller ever sees an error value.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "laz_throughput: %s\n", message.c_str());
  std::exit(1);
}

// Reads a T at byte `at` without alignment needs, ending the program rather than reading past the
// end of d.
template <class T>
T get(const std::vector<uint8_t>& d, size_t at) {
  T v{};
  if (at + sizeof(T) > d.size()) die("file too short");
  std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

template <class T>
void put(std::vector<uint8_t>& d, size_t at, T v) {
  std::memcpy(d.data() + at, &v, sizeof(T));
}

std::vector<uint8_t> read_whole(const std::string& path) {
  auto file = tvx::InputFile::open(path);
  if (!file) die(file.error());
  std::vector<uint8_t> bytes(file->size());
  if (auto r = file->read_exact(0, bytes); !r) die(r.error());
  return bytes;
}

std::string fixture(const char* name) { return std::string(TVX_FIXTURES_DIR) + "/" + name; }

// Offset of the VLR with this user id and record id in a LAS file's bytes, and
// the end of the last VLR.
struct VlrWalk {
  // Offset 0 is always the LAS header, never a VLR, so it marks no match; when several VLRs match,
  // the last one wins.
  size_t found = 0;  // 0: none
  size_t end = 0;
};

VlrWalk walk_vlrs(const std::vector<uint8_t>& f, const char* user_id, uint16_t record_id) {
  VlrWalk w;
  // VLRs start right after the header, whose size is at 94. Each is a 54-byte header (user id at
  // +2, record id at +18, payload length at +20) followed by its payload.
  size_t at = get<uint16_t>(f, 94);
  const uint32_t count = get<uint32_t>(f, 100);
  for (uint32_t i = 0; i < count; ++i) {
    const auto len = get<uint16_t>(f, at + 20);
    if (std::strncmp(reinterpret_cast<const char*>(f.data() + at + 2), user_id, 16) == 0 &&
        get<uint16_t>(f, at + 18) == record_id) {
      w.found = at;
    }
    at += 54 + len;
  }
  w.end = at;
  return w;
}

// Writes a LAZ file in this order: the header bytes, an 8-byte offset to the chunk table, the
// chunk list repeated copies_of_each times, then the table. The table has one entry per written
// chunk, holding counts[i] points and that chunk's size.
void write_file(const std::string& path, const std::vector<uint8_t>& head,
                const std::vector<std::vector<uint8_t>>& chunks, size_t copies_of_each,
                bool variable, const std::vector<uint64_t>& counts) {
  auto out = tvx::OutputFile::create(path);
  if (!out) die(out.error());
  std::vector<tvx::laz::ChunkEntry> entries;
  // The table follows the pointer and every chunk, so a 1,000-byte head and 25 copies of a
  // 500-byte chunk put it at 1,000 + 8 + 12,500 = 13,508.
  uint64_t table_at = head.size() + 8;
  for (size_t c = 0; c < copies_of_each; ++c) {
    for (size_t i = 0; i < chunks.size(); ++i) {
      entries.push_back({counts[i], chunks[i].size()});
      table_at += chunks[i].size();
    }
  }
  std::vector<uint8_t> at(8);
  put<uint64_t>(at, 0, table_at);
  if (!out->write(head) || !out->write(at)) die("write failed");
  for (size_t c = 0; c < copies_of_each; ++c) {
    for (const auto& chunk : chunks) {
      if (!out->write(chunk)) die("write failed");
    }
  }
  if (!out->write(tvx::laz::encode_chunk_table(entries, variable))) die("write failed");
}

void make_pointwise(uint64_t points, const std::string& out) {
  const auto f = read_whole(fixture("laz-pointwise/fmt3-las12-40k.laz"));
  const uint32_t offset = get<uint32_t>(f, 96);
  const uint32_t chunk_points = get<uint32_t>(f, 107);
  const auto table = get<uint64_t>(f, offset);
  const std::vector<uint8_t> chunk(f.begin() + offset + 8, f.begin() + static_cast<long>(table));
  // Rounds up to whole chunks: 1,000,000 points of 40,000-point chunks make 25 copies, while
  // 1,000,001 make 26, so 1,040,000 points are written.
  const uint64_t copies = (points + chunk_points - 1) / chunk_points;

  // Header and VLRs up to the point data are kept as they are, apart from the fields patched
  // below.
  std::vector<uint8_t> head(f.begin(), f.begin() + offset);
  const auto laszip = walk_vlrs(f, "laszip encoded", 22204);
  if (!laszip.found) die("no laszip VLR");
  // The chunk size sits 12 bytes into the laszip VLR payload. Setting it to the chunk's point
  // count makes every chunk match it, and the table is then encoded with variable set to false.
  put<uint32_t>(head, laszip.found + 54 + 12, chunk_points);  // fixed chunk size
  // The 32-bit point count becomes the rounded total, and the five by-return counts that follow it
  // are zeroed.
  put<uint32_t>(head, 107, static_cast<uint32_t>(copies * chunk_points));
  for (int r = 0; r < 5; ++r) put<uint32_t>(head, 111 + 4 * r, 0);
  write_file(out, head, {chunk}, copies, false, {chunk_points});
  std::printf("%llu\n", static_cast<unsigned long long>(copies * chunk_points));
}

// Records of the uncompressed fixture, located through its point data offset (96) and its 64-bit
// point count (247).
std::vector<uint8_t> rand7_records() {
  const auto f = read_whole(fixture("laz-layered/rand7-eb2-las14.las"));
  const uint32_t offset = get<uint32_t>(f, 96);
  const auto count = get<uint64_t>(f, 247);
  if (offset + count * kLen7 > f.size()) die("rand7 fixture too short");
  return {f.begin() + offset, f.begin() + static_cast<long>(offset + count * kLen7)};
}

// `n` records of format 7 + 2 extra bytes. The scan: lines of 40 pulses
// across a swath over rolling terrain with trees (1-3 returns), 4 scanner
// channels switching every few pulses, GPS time 10 us per pulse, colours
// from a smooth image. rand7: the fixture's records, each copy shifted in
// X and in GPS time.
std::vector<uint8_t> make_records(const std::string& kind, uint64_t n) {
  std::vector<uint8_t> out(n * kLen7, 0);
  if (kind == "rand7") {
    const auto base = rand7_records();
    // Copy number i / per shifts each record by 100,003 in X and 1,000 s in time. With 10,000 base
    // records, record 25,000 is base record 5,000 of copy 2, moved 200,006 in X and 2,000 s in
    // time.
    const uint64_t per = base.size() / kLen7;
    for (uint64_t i = 0; i < n; ++i) {
      uint8_t* r = out.data() + i * kLen7;
      std::memcpy(r, base.data() + (i % per) * kLen7, kLen7);
      const uint64_t copy = i / per;
      int32_t x;
      std::memcpy(&x, r, 4);
      // The shift is added through unsigned values, so a large sum wraps instead of overflowing a
      // signed int.
      x = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(copy * 100003));
      std::memcpy(r, &x, 4);
      double t;
      std::memcpy(&t, r + 22, 8);
      t += static_cast<double>(copy) * 1000.0;
      std::memcpy(r + 22, &t, 8);
    }
    return out;
  }
  if (kind != "scan") die("unknown record kind " + kind);
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run makes the same records; it
  // returns the upper 24 bits of its state.
  auto rnd = [&seed]() {
    seed = seed * 1664525U + 1013904223U;
    return seed >> 8;
  };
  uint64_t i = 0;
  uint64_t pulse = 0;
  uint8_t channel = 0;
  double t = 301234567.125;
  while (i < n) {
    const uint64_t line = pulse / 40;
    const uint64_t across = (line % 2) ? 39 - pulse % 40 : pulse % 40;
    if (rnd() % 4 == 0) channel = static_cast<uint8_t>(rnd() % 4);
    const double gx = static_cast<double>(across) * 150.0 + static_cast<double>(rnd() % 40);
    const double gy = static_cast<double>(line) * 35.0 + static_cast<double>(rnd() % 20);
    const double ground =
        25000 + 1500 * std::sin(gx / 2000.0) + 900 * std::cos(gy / 3100.0) + (rnd() % 30);
    // Trees stand where the product of two slow waves over the position exceeds 0.3; only a pulse
    // there can have 2 or 3 returns.
    const bool tree = std::sin(gx / 700.0) * std::cos(gy / 900.0) > 0.3;
    const uint32_t returns = tree ? 1 + rnd() % 3 : 1;
    // Each pulse comes 10 microseconds after the last, with a 0.37 s jump about once in 500
    // pulses.
    t += 10e-6 + ((rnd() % 500) == 0 ? 0.37 : 0.0);
    // Also checks i < n, so the last pulse can be cut short to give exactly n records.
    for (uint32_t ret = 1; ret <= returns && i < n; ++ret, ++i) {
      uint8_t* r = out.data() + i * kLen7;
      const bool last = ret == returns;
      const auto x = static_cast<int32_t>(gx + (rnd() % 7));
      const auto y = static_cast<int32_t>(gy + (rnd() % 7));
      // The last return lies at ground level and earlier returns lie higher. With 3 returns,
      // return 1 is 2,400 plus up to 299 above the ground.
      const auto z = static_cast<int32_t>(
          last ? ground : ground + 1200 + 600.0 * (returns - ret) + (rnd() % 300));
      std::memcpy(r, &x, 4);
      std::memcpy(r + 4, &y, 4);
      std::memcpy(r + 8, &z, 4);
      const auto intensity = static_cast<uint16_t>((last ? 900 : 300) + rnd() % 250);
      std::memcpy(r + 12, &intensity, 2);
      r[14] = static_cast<uint8_t>(ret | (returns << 4));
      // The channel goes in bits 4 and 5, the line's parity in bit 6, and bit 7 is set at the
      // first and last pulse of each line.
      r[15] = static_cast<uint8_t>((channel << 4) | ((line % 2) << 6) |
                                   ((pulse % 40 == 0 || pulse % 40 == 39) ? 0x80 : 0));
      // Last returns get class 3 under trees and class 2 elsewhere; every earlier return gets
      // class 5.
      r[16] = last ? (tree ? 3 : 2) : 5;
      r[17] = 0;
      const auto angle =
          static_cast<int16_t>((static_cast<int>(across) - 20) * 250 + channel * 500);
      std::memcpy(r + 18, &angle, 2);
      const uint16_t source = 101;
      std::memcpy(r + 20, &source, 2);
      std::memcpy(r + 22, &t, 8);
      for (int c = 0; c < 3; ++c) {
        const double v = 128 + 100 * std::sin(gx / (900.0 + 200 * c)) * std::cos(gy / 1300.0);
        const auto cv = static_cast<uint16_t>(static_cast<uint16_t>(v) * 257);
        std::memcpy(r + 30 + 2 * c, &cv, 2);
      }
      r[36] = static_cast<uint8_t>(rnd() % 8);
      r[37] = static_cast<uint8_t>((z / 100) & 0xFF);
    }
    ++pulse;
  }
  return out;
}

// A chunk closes when it reaches chunk_points or when no full record follows the one just added.
// For example, 120,000 records at 50,000 per chunk give chunks of 50,000, 50,000 and 20,000. If
// counts is given, it receives each chunk's size.
std::vector<std::vector<uint8_t>> encode_chunks(const std::vector<uint8_t>& records,
                                                size_t chunk_points,
                                                std::vector<uint64_t>* counts) {
  auto enc = tvx::laz::LayeredChunkEncoder::create(kItems7);
  if (!enc) die(enc.error().message);
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 0; at + kLen7 <= records.size(); at += kLen7) {
    if (!(*enc)->add(records.data() + at)) die("encode failed");
    if ((*enc)->count() == chunk_points || at + 2 * kLen7 > records.size()) {
      if (counts) counts->push_back((*enc)->count());
      auto bytes = (*enc)->finish();
      if (!bytes) die(bytes.error().message);
      chunks.push_back(std::move(*bytes));
    }
  }
  return chunks;
}

void make_layered(const std::string& kind, uint64_t points, const std::string& out,
                  uint32_t chunk_points) {
  const auto records = make_records(kind, points);
  std::vector<uint64_t> counts;
  const auto chunks = encode_chunks(records, chunk_points, &counts);

  // Header and VLRs of the uncompressed fixture, plus the laszip VLR.
  const auto f = read_whole(fixture("laz-layered/rand7-eb2-las14.las"));
  // Only the end of the VLRs is used here: everything before it is copied, and the laszip VLR is
  // appended after it.
  const auto vlrs = walk_vlrs(f, "", 0);
  std::vector<uint8_t> head(f.begin(), f.begin() + static_cast<long>(vlrs.end));
  // Layered settings for point format 7 with 2 extra bytes and the requested chunk size; once
  // serialized, they become the new VLR's payload.
  auto settings = tvx::laz::layered_laz_vlr(7, 2, chunk_points);
  if (!settings) die(settings.error().message);
  const auto data = settings->serialize();
  std::vector<uint8_t> vlr(54, 0);
  std::memcpy(vlr.data() + 2, "laszip encoded", 14);
  put<uint16_t>(vlr, 18, 22204);
  put<uint16_t>(vlr, 20, static_cast<uint16_t>(data.size()));
  head.insert(head.end(), vlr.begin(), vlr.end());
  head.insert(head.end(), data.begin(), data.end());
  // Point data now starts after the appended VLR, and the VLR count grows by one.
  put<uint32_t>(head, 96, static_cast<uint32_t>(head.size()));
  put<uint32_t>(head, 100, get<uint32_t>(f, 100) + 1);
  // Point format 7 with the high bit set, the LAZ marker for compressed points.
  head[104] = static_cast<uint8_t>(7 | 0x80);
  // Zeroes the 32-bit and by-return counts and clears the EVLR start (235) and count (243). It
  // then sets the 64-bit total at 247 and zeroes the fifteen 64-bit by-return counts at 255.
  put<uint32_t>(head, 107, 0);
  for (int r = 0; r < 5; ++r) put<uint32_t>(head, 111 + 4 * r, 0);
  put<uint64_t>(head, 235, 0);
  put<uint32_t>(head, 243, 0);
  put<uint64_t>(head, 247, points);
  for (int r = 0; r < 15; ++r) put<uint64_t>(head, 255 + 8 * r, 0);
  write_file(out, head, chunks, 1, false, counts);
  std::printf("%llu\n", static_cast<unsigned long long>(points));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An opened LAZ file together with what the point reader needs: the point data offset, the point
// count and the codec settings.
struct OpenLaz {
  tvx::InputFile file;
  uint32_t offset = 0;
  uint64_t count = 0;
  tvx::laz::LazVlr vlr;
};

// Reads up to 375 bytes to learn the point data offset, then reads everything before the points. A
// failed read, or a field beyond the bytes read, ends the program.
OpenLaz open_laz(const std::string& path) {
  OpenLaz o;
  auto file = tvx::InputFile::open(path);
  if (!file) die(file.error());
  o.file = std::move(*file);
  std::vector<uint8_t> head(std::min<uint64_t>(o.file.size(), 375));
  if (auto r = o.file.read_exact(0, head); !r) die(r.error());
  o.offset = get<uint32_t>(head, 96);
  std::vector<uint8_t> meta(o.offset);
  if (auto r = o.file.read_exact(0, meta); !r) die(r.error());
  o.count = get<uint32_t>(meta, 107);
  // LAS 1.4 files (minor version at byte 25) may leave the 32-bit count at zero and keep the real
  // count in the 64-bit field at 247.
  if (meta[25] >= 4 && o.count == 0) o.count = get<uint64_t>(meta, 247);
  const auto laszip = walk_vlrs(meta, "laszip encoded", 22204);
  if (!laszip.found) die("no laszip VLR");
  const auto len = get<uint16_t>(meta, laszip.found + 20);
  auto vlr = tvx::laz::parse_laz_vlr({meta.data() + laszip.found + 54, len});
  if (!vlr) die(vlr.error().message);
  o.vlr = *vlr;
  return o;
}

// The reader is reopened in every run, so each timing includes its set-up; only the fastest run is
// printed.
void decode(const std::string& path, int runs) {
  const OpenLaz laz = open_laz(path);
  const uint64_t count = laz.count;

  double best = 1e300;
  uint64_t sum = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto reader = tvx::laz::LazPointReader::open(laz.file, laz.offset, count, laz.vlr);
    if (!reader) die(reader.error().message);
    std::vector<uint8_t> record(reader->record_length());
    for (uint64_t i = 0; i < count; ++i) {
      if (auto r = reader->read(record.data()); !r) die(r.error().message);
      sum += record[0];
    }
    best = std::min(best, seconds_since(start));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the process's peak resident size, which Linux reports in kilobytes.
  std::printf("%llu %.4f %.0f %ld\n", static_cast<unsigned long long>(count), best,
              static_cast<double>(count) / best, usage.ru_maxrss);
  if (sum == 1) std::fprintf(stderr, "\n");  // keeps the records observable
}

void hash(const std::string& path) {
  const OpenLaz laz = open_laz(path);
  auto reader = tvx::laz::LazPointReader::open(laz.file, laz.offset, laz.count, laz.vlr);
  if (!reader) die(reader.error().message);
  std::vector<uint8_t> record(reader->record_length());
  // 32-bit FNV-1a over every byte of every record in order, starting from the offset basis
  // 2166136261 and multiplying by the prime 16777619.
  uint32_t h = 2166136261U;
  for (uint64_t i = 0; i < laz.count; ++i) {
    if (auto r = reader->read(record.data()); !r) die(r.error().message);
    for (const uint8_t b : record) h = (h ^ b) * 16777619U;
  }
  std::printf("%llu %08x\n", static_cast<unsigned long long>(laz.count), h);
}

// Records are built once, outside the timing. Each run encodes them all again, and bytes keeps the
// total compressed size of the last run.
void encode(const std::string& kind, uint64_t points, size_t chunk_points, int runs) {
  const auto records = make_records(kind, points);
  double best = 1e300;
  size_t bytes = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto chunks = encode_chunks(records, chunk_points, nullptr);
    best = std::min(best, seconds_since(start));
    bytes = 0;
    for (const auto& c : chunks) bytes += c.size();
  }
  std::printf("%llu %.4f %.0f %zu\n", static_cast<unsigned long long>(points), best,
              static_cast<double>(points) / best, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // Dispatches on the first argument and the argument count. Chunk size defaults to 50,000 and
  // RUNS to 1; any other combination ends with the usage error and status 1.
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "make-pointwise") {
    make_pointwise(std::strtoull(a[1].c_str(), nullptr, 10), a[2]);
  } else if ((a.size() == 4 || a.size() == 5) && a[0] == "make-layered") {
    make_layered(
        a[1], std::strtoull(a[2].c_str(), nullptr, 10), a[3],
        a.size() == 5 ? static_cast<uint32_t>(std::strtoul(a[4].c_str(), nullptr, 10)) : 50000);
  } else if ((a.size() == 2 || a.size() == 3) && a[0] == "decode") {
    decode(a[1], a.size() == 3 ? std::atoi(a[2].c_str()) : 1);
  } else if (a.size() == 2 && a[0] == "hash") {
    hash(a[1]);
  } else if ((a.size() == 4 || a.size() == 5) && a[0] == "encode") {
    encode(a[1], std::strtoull(a[2].c_str(), nullptr, 10), std::strtoull(a[3].c_str(), nullptr, 10),
           a.size() == 5 ? std::atoi(a[4].c_str()) : 1);
  } else {
    die("usage: see the comment at the top of laz_throughput.cpp");
  }
  return 0;
}
