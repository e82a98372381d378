/*
 * Reads a written COPC file back and checks it before the conversion is declared successful.
 * verify_output first reads raw header fields at fixed byte offsets (the version at 24, the header
 * size at 94, the point-data offset at 96) and reports them. It then opens the file with the COPC
 * reader, reports its info record and hierarchy size, and refuses an empty or unlocated hierarchy.
 * Next it decodes a sample of points and compares the count reachable from the root with the
 * header's. Reports go out at 96, 97 and 98 percent, and the map_* helpers build the error texts.
 */
#include "convert/verify.hpp"

#include <array>
#include <cstdint>

#include "common/little_endian.hpp"
#include "common/number_format.hpp"
#include "copc/reader.hpp"

namespace tvx::convert {
namespace {

// Two decimals, so 1234.5678 gives "1234.57" and -0.004 gives "-0.00".
std::string fixed2(double v) { return format_fixed(v, 2); }

}  // namespace

// Each prefix names the operation that failed, ahead of the I/O layer's own text.
std::string map_read_error(std::string io_error) { return "Read error: " + io_error; }
std::string map_seek_error(std::string io_error) { return "Seek error: " + io_error; }
std::string map_copc_open_error(const copc::CopcError& error) {
  return "CopcReader failed to open output: " + error.message();
}

std::string first_point_text(double x, double y, double z) {
  return "first_point=(" + fixed2(x) + "," + fixed2(y) + "," + fixed2(z) + ")";
}

Expected<void, std::string> verify_output(const std::filesystem::path& output,
                                          const ConversionSink& sink, const std::string& file) {
  auto opened = InputFile::open(output.string());
  if (!opened) return unexpected("Failed to open for verification: " + opened.error());
  InputFile f = std::move(opened).value();

  std::array<std::uint8_t, 2> version{};
  std::array<std::uint8_t, 2> header_size_bytes{};
  std::array<std::uint8_t, 4> offset_bytes{};
  // All three reads come before the first report, so a file too short for its header fails with a
  // read error and reports nothing.
  if (auto r = f.read_exact(24, version); !r) return unexpected(map_read_error(r.error()));
  if (auto r = f.read_exact(94, header_size_bytes); !r) {
    return unexpected(map_read_error(r.error()));
  }
  if (auto r = f.read_exact(96, offset_bytes); !r) return unexpected(map_read_error(r.error()));
  const unsigned header_size = load_le<std::uint16_t>(header_size_bytes.data());
  const std::uint32_t offset_to_point_data = load_le<std::uint32_t>(offset_bytes.data());
  report(sink, file, 96, 0, 0, "converting",
         "verify: ver=" + std::to_string(version[0]) + "." + std::to_string(version[1]) +
             ", header_size=" + std::to_string(header_size) + ", offset_to_point_data=" +
             std::to_string(offset_to_point_data) + ", file_size=" + std::to_string(f.size()));

  // The file is handed over to the reader here, so `f` is not used after this line.
  auto reader = copc::CopcReader::open(std::move(f), 0);
  if (!reader) return unexpected(map_copc_open_error(reader.error()));
  const copc::CopcInfo& info = reader->copc_info();
  const std::size_t entries = reader->hierarchy().size();
  report(sink, file, 97, 0, 0, "converting",
         "verify: center=(" + fixed2(info.center_x) + "," + fixed2(info.center_y) + "," +
             fixed2(info.center_z) + "), halfsize=" + fixed2(info.halfsize) +
             ", spacing=" + format_fixed(info.spacing, 6) +
             ", hier_offset=" + std::to_string(info.root_hier_offset) + ", hier_size=" +
             std::to_string(info.root_hier_size) + ", entries=" + std::to_string(entries));
  // Both checks run before any point is decoded, so a file with no reachable data fails without an
  // iterator being built.
  if (entries == 0) {
    return unexpected(std::string("COPC file has 0 hierarchy entries -- no point data accessible"));
  }
  if (info.root_hier_offset == 0 || info.root_hier_size == 0) {
    return unexpected("COPC info has zero hierarchy offset/size: offset=" +
                      std::to_string(info.root_hier_offset) +
                      ", size=" + std::to_string(info.root_hier_size));
  }
  auto iter = reader->points(copc::LodSelection::All(), copc::BoundsSelection::All());
  if (!iter) return unexpected("Failed to create point iterator: " + iter.error().message());
  // The query walked the hierarchy from the root: its count is what a reader
  // descending the tree can reach, known before any point is decoded.
  const std::uint64_t reached = iter->points_left();

  std::uint64_t count = 0;
  std::string first;
  // At most 100 points are decoded: a sample of the output, not the whole file.
  while (count < 100) {
    auto p = iter->next();
    // A written point that cannot be read back is a damaged output, whatever
    // the points before it were.
    if (!p) {
      return unexpected("Failed to read back point " + std::to_string(count + 1) +
                        " of the output: " + p.error().message());
    }
    // An empty result is the end of the points, so an output of fewer than 100 points stops here
    // without an error.
    if (!*p) break;
    if (count == 0) first = first_point_text((*p)->x, (*p)->y, (*p)->z);
    ++count;
  }
  report(sink, file, 98, 0, 0, "converting",
         "verify: read " + std::to_string(count) + " points OK. " + first);
  if (count == 0) {
    return unexpected(std::string("COPC file has hierarchy entries but 0 decompressible points"));
  }
  const std::uint64_t counted = reader->header().number_of_points;
  // A node cut off from the root still counts in the header. For example, a header of 1000 points
  // with a 40-point node out of reach gives reached = 960 and fails here.
  if (reached != counted) {
    return unexpected("COPC hierarchy reached from the root holds " + std::to_string(reached) +
                      " points, the header " + std::to_string(counted));
  }
  return {};
}

}  // namespace tvx::convert
