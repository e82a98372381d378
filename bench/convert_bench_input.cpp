// Builds a large LAZ input for the conversion benchmark: copies of a fixture's
// points laid side by side on a near-square grid, each copy flown later than the
// one before (GPS time shifted by the fixture's time span), written in their
// flight order as layered LAZ in chunks of 50,000 points. Formats 1 and 3 become
// 6 and 7 as the COPC writer maps them, so the records are those it would store.
// Usage: convert_bench_input FIXTURE.las|.laz POINTS OUT.laz

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"
#include "laz/chunk_compressor.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_vlr.hpp"

namespace {

// Prints the message after the program's name on stderr and returns 1, so that `main` can end with
// `return die(...)` in one step.
int die(const std::string& message) {
  std::fprintf(stderr, "convert_bench_input: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tvx;
  if (argc != 4) return die("usage: convert_bench_input FIXTURE.las POINTS OUT.laz");
  // POINTS is read in base 10 and is the exact number of records written, even when it is not a
  // multiple of the fixture's point count.
  const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);

  auto reader = las::LasReader::open(argv[1]);
  if (!reader) return die(reader.error().message);
  las::LasHeader header = reader->header();
  std::uint8_t format_id = header.point_format.id;
  // Formats 1 and 3 are raised to 6 and 7. Any other id outside 6 to 8, such as 0 or 2, is refused
  // on the next line.
  if (format_id == 1) format_id = 6;
  if (format_id == 3) format_id = 7;
  if (format_id < 6 || format_id > 8) return die("need format 1, 3, 6, 7 or 8");
  std::vector<las::Point> points;
  // A point whose read fails is skipped rather than ending the run. The loop stops when `next`
  // yields nothing.
  while (auto p = reader->next()) {
    if (*p) points.push_back(std::move(**p));
  }
  if (points.empty()) return die("no points");

  // Copies on a grid of about square shape, each shifted by the fixture's extent.
  const double dx = std::ceil(header.bounds.max.x - header.bounds.min.x) + 1;
  // Each copy is offset by the fixture's extent rounded up, plus one, so neighbouring copies never
  // overlap. For example, a width of 99.2 gives a step of 101.
  const double dy = std::ceil(header.bounds.max.y - header.bounds.min.y) + 1;
  // Ceiling division. For example, 250 points from a 100-point fixture need 3 copies, and the last
  // copy is cut short.
  const std::uint64_t copies = (total + points.size() - 1) / points.size();
  // Columns are chosen so that side*dx is about rows*dy, giving a square footprint. With dx equal
  // to dy and 9 copies, side is 3 and rows is 3. The value is capped at `copies` so a very wide
  // fixture gets one row.
  const auto side = std::min<std::uint64_t>(
      copies,
      static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(copies) * dy / dx))));
  const std::uint64_t rows = (copies + side - 1) / side;
  // The GPS time span of the fixture. A point without a time counts as 0.
  double t_min = 0, t_max = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double t = points[i].gps_time.value_or(0.0);
    if (i == 0 || t < t_min) t_min = t;
    if (i == 0 || t > t_max) t_max = t;
  }
  // Time shift per copy, so each copy starts after the last one ends. For example, a span of 12.3
  // s gives a step of 14 s.
  const double t_step = std::ceil(t_max - t_min) + 1;

  las::LasHeader out = header;
  out.version_minor = 4;
  {
    auto f = las::PointFormat::from_id(format_id);
    if (!f) return die(f.error().message);
    f->extra_bytes = header.point_format.extra_bytes;
    out.point_format = *f;
  }
  out.point_format.compressed = true;
  out.evlrs.clear();
  // Only the new layered LAZ VLR added below may describe the compression, so any existing one is
  // dropped.
  std::erase_if(out.vlrs, [](const las::Vlr& v) { return v.user_id == "laszip encoded"; });
  out.start_of_first_evlr = 0;
  out.start_of_waveform_data_packet_record = 0;
  out.header_padding.clear();
  out.vlr_padding.clear();
  auto settings = laz::layered_laz_vlr(out.point_format.id, out.point_format.extra_bytes, 50000);
  if (!settings) return die("laszip settings");
  las::Vlr laz_vlr;
  laz_vlr.user_id = "laszip encoded";
  laz_vlr.record_id = 22204;
  laz_vlr.data = settings->serialize();
  out.vlrs.push_back(laz_vlr);
  out.number_of_points = total;
  // The per-return counts are not recomputed and are left zero.
  out.number_of_points_by_return = {};
  out.legacy_number_of_points = 0;
  out.legacy_number_of_points_by_return = {};
  // Only the maximum X and Y grow, to cover side x rows copies. The minimum and the Z bounds stay
  // those of the fixture.
  out.bounds.max.x = header.bounds.min.x + dx * static_cast<double>(side);
  out.bounds.max.y = header.bounds.min.y + dy * static_cast<double>(rows);

  auto file = OutputFile::create(argv[3]);
  if (!file) return die(file.error());
  if (auto r = las::write_header_and_vlrs(*file, out); !r) return die(r.error().message);
  // Eight bytes right after the VLRs hold the chunk table's offset. It is unknown until every
  // chunk is written, so it is patched at the end.
  const std::uint64_t table_field = file->position();
  const std::uint8_t placeholder[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (!file->write(placeholder)) return die("write");

  auto encoder = laz::LayeredChunkEncoder::create(settings->items);
  if (!encoder) return die("encoder");
  // `point_to_raw` needs the uncompressed layout, so a copy of the header with `compressed`
  // cleared is used.
  las::LasHeader plain = out;  // raw records of the uncompressed format
  plain.point_format.compressed = false;
  std::vector<std::uint8_t> record(plain.point_format.record_length());
  std::vector<laz::ChunkEntry> chunks;
  auto flush = [&]() -> bool {
    // The count is taken before `finish`, which closes the chunk, so the table entry records its
    // point count and byte size.
    const std::uint32_t n = (*encoder)->count();
    auto bytes = (*encoder)->finish();
    if (!bytes || !file->write(*bytes)) return false;
    chunks.push_back({n, bytes->size()});
    return true;
  };
  for (std::uint64_t i = 0; i < total; ++i) {
    // Point i belongs to copy i / size and sits in column copy % side, row copy / side. For
    // example, with 100 points and side 3, i = 450 is copy 4, placed in column 1, row 1, and its
    // time is shifted by 4 steps.
    const std::uint64_t copy = i / points.size();
    las::Point p = points[i % points.size()];
    p.x += dx * static_cast<double>(copy % side);
    p.y += dy * static_cast<double>(copy / side);
    if (p.gps_time) *p.gps_time += t_step * static_cast<double>(copy);
    if (!las::point_to_raw(p, plain, record.data())) return die("point out of range");
    if (!(*encoder)->add(record.data())) return die("encode");
    if ((*encoder)->count() == 50000 && !flush()) return die("chunk");
  }
  // Writes the last, partial chunk if any points remain.
  if ((*encoder)->count() > 0 && !flush()) return die("chunk");
  const std::uint64_t table_at = file->position();
  if (!file->write(laz::encode_chunk_table(chunks, false))) return die("table");
  std::uint8_t at[8];
  // The table offset is stored little-endian into the field reserved after the VLRs.
  for (int b = 0; b < 8; ++b) at[b] = static_cast<std::uint8_t>(table_at >> (8 * b));
  if (!file->write_at(table_field, at)) return die("table offset");
  std::printf("%s: %llu points, %llu copies of %s\n", argv[3],
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(copies),
              argv[1]);
  return 0;
}
