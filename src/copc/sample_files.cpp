/*
 * Builds the sample inputs and writes them as COPC files. all_samples holds the fixed list.
 * make_input turns one entry into a header and points from a random generator seeded by the point
 * count, so a sample comes out the same on every run. write_sample feeds those points one by one
 * through a callback into a new CopcWriter with the sample's memory budget.
 */
#include "copc/sample_files.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "common/file.hpp"
#include "copc/writer.hpp"

namespace tvx::copc::samples {

const std::vector<Sample>& all_samples() {
  // Fields in order: name, input format, extra bytes, point count, memory budget (0 = none),
  // points on faces. faces3 has 9261 = 21^3 points, one per lattice point.
  static const std::vector<Sample> list = {
      {"random7.copc.laz", 7, 0, 60000, 0, false},
      {"fallback6.copc.laz", 6, 0, 8447, 0, false},
      {"budget8eb.copc.laz", 8, 2, 40000, 100000, false},
      {"from1.copc.laz", 1, 0, 3, 0, false},
      {"faces3.copc.laz", 3, 1, 9261, 0, true},
  };
  return list;
}

void make_input(const Sample& s, las::LasHeader& header, std::vector<las::Point>& points) {
  header = las::LasHeader{};
  header.version_major = 1;
  // Input formats above 5 get a 1.4 header, the others 1.2.
  header.version_minor = s.input_format > 5 ? 4 : 2;
  header.point_format = las::PointFormat::from_id(s.input_format).value();
  header.point_format.extra_bytes = s.extra_bytes;
  header.scale = {0.01, 0.01, 0.01};
  header.offset = {500000, 4000000, 0};
  const las::PointFormat& f = header.point_format;

  // Seeding with the count makes each sample's points fixed, and makes samples with different
  // counts draw different numbers.
  std::mt19937_64 rng(0xC0FFEE + s.count);
  std::uniform_int_distribution<int> cm(0, 200000);
  std::uniform_int_distribution<int> byte(0, 255);
  points.clear();
  points.reserve(s.count);
  for (std::uint64_t i = 0; i < s.count; ++i) {
    las::Point p;
    if (s.on_faces) {
      // 21 x 21 x 21 lattice over the box: many points on faces, edges and corners.
      const std::uint64_t a = i % 21, b = (i / 21) % 21, c = (i / 441) % 21;
      p.x = 500000 + static_cast<double>(a) * 10.0;
      p.y = 4000000 + static_cast<double>(b) * 5.0;
      p.z = static_cast<double>(c) * 2.5;
    } else {
      // Clustered: a dense patch and a sparse spread, on the centimetre grid.
      const bool dense = (i % 3) != 0;
      const int span = dense ? 5000 : 200000;
      p.x = 500000 + std::uniform_int_distribution<int>(0, span)(rng) * 0.01;
      p.y = 4000000 + std::uniform_int_distribution<int>(0, span)(rng) * 0.01;
      p.z = std::uniform_int_distribution<int>(0, dense ? 3000 : 50000)(rng) * 0.01;
    }
    // Coordinates as a reader would give them: on the file's grid.
    p.x = header.transform_x().direct(header.transform_x().inverse(p.x).value());
    p.y = header.transform_y().direct(header.transform_y().inverse(p.y).value());
    p.z = header.transform_z().direct(header.transform_z().inverse(p.z).value());
    p.intensity = static_cast<std::uint16_t>(cm(rng));
    p.number_of_returns = static_cast<std::uint8_t>(1 + i % 5);
    // number_of_returns cycles through 1 to 5, and the modulo keeps return_number between 1 and
    // that count.
    p.return_number = static_cast<std::uint8_t>(1 + (i / 5) % p.number_of_returns);
    p.classification = static_cast<std::uint8_t>(i % 19);
    // Classification cycles through 0 to 18, with 12 replaced by 2.
    if (p.classification == 12) p.classification = 2;
    p.user_data = static_cast<std::uint8_t>(byte(rng));
    p.point_source_id = static_cast<std::uint16_t>(7 + i % 3);
    // Legacy formats get whole angles from -15 to 15. Extended formats replace them with steps of
    // 0.006 from -0.9 to 0.9.
    p.scan_angle = static_cast<float>(static_cast<int>(i % 31) - 15);
    if (f.is_extended) {
      p.scanner_channel = static_cast<std::uint8_t>(i % 4);
      p.scan_angle = static_cast<float>((static_cast<int>(i % 301) - 150) * 0.006);
    }
    if (f.has_gps_time) p.gps_time = 300000000.0 + static_cast<double>(cm(rng)) * 1e-3;
    if (f.has_color) {
      // Multiplying by 257 maps 0 to 255 onto the full 16-bit range, since 255 * 257 = 65535.
      p.color = las::Color{static_cast<std::uint16_t>(byte(rng) * 257),
                           static_cast<std::uint16_t>(byte(rng) * 257),
                           static_cast<std::uint16_t>(byte(rng) * 257)};
    }
    if (f.has_nir) p.nir = static_cast<std::uint16_t>(byte(rng) * 200);
    for (int e = 0; e < f.extra_bytes; ++e)
      p.extra_bytes.push_back(static_cast<std::uint8_t>(byte(rng)));
    points.push_back(std::move(p));
  }
  // The bounds are taken from the snapped points, so every point lies inside the header's box and
  // some lie on its faces.
  auto b = las::LasBounds::empty();
  for (const auto& p : points) {
    b.include(p.x, p.y, p.z);
  }
  header.bounds = b;
}

Expected<void, CopcError> write_sample(const Sample& s, const std::string& path) {
  las::LasHeader header;
  std::vector<las::Point> points;
  make_input(s, header, points);
  auto file = OutputFile::create(path);
  if (!file) return unexpected(CopcError::io(file.error()));
  auto writer = CopcWriter::create(std::move(*file), header);
  if (!writer) return unexpected(writer.error());
  // A budget of 0 turns off the writer's buffer flushes.
  writer->set_memory_budget(s.memory_budget);
  std::size_t i = 0;
  // The callback hands out points by index and returns nullopt at the end. write announces all the
  // points, and it closes the writer before returning.
  return writer->write(
      [&]() -> std::optional<las::Point> {
        if (i == points.size()) return std::nullopt;
        return points[i++];
      },
      points.size());
}

}  // namespace tvx::copc::samples
