/*
 * Tests for the COPC writer's setup helpers, its header rewriting and its point insertion. The
 * free functions fix_vert_datum, octree_max_depth and cell_key are checked by themselves against
 * case tables. Each writer test opens a file at a temp path through create_writer, which builds a
 * CopcWriter from a header made by make_header. The tests then read back the rewritten header, the
 * COPC info and the octree. Insertion tests feed points through add_point and check node counts,
 * the occupied-cell count, the GPS range and the buffered byte total.
 */
#include "copc/writer.hpp"
#include "copc/single_insertions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "copc/test_support.hpp"

namespace tvx::copc {
namespace {

using testing::make_header;
using testing::make_point;
using testing::temp_path;

// Copies each char as one byte, so embedded NULs and raw non-ASCII bytes such as 0xC2 0xA0 keep
// their values.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(CopcWriterSetup, FixVertDatum) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Two trailing NULs: in the first case they are gone from the output once text is inserted,
  // while inputs left unchanged come back with them.
  const std::string nul(2, '\0');
  const Case cases[] = {
      // Name followed directly by the authority clause: the datum type goes in.
      {"VERT_CS[\"h\",VERT_DATUM[\"NAVD88\",AUTHORITY[\"EPSG\",\"5103\"]]]" + nul,
       "VERT_CS[\"h\",VERT_DATUM[\"NAVD88\",2005,AUTHORITY[\"EPSG\",\"5103\"]]]"},
      // White space after the pair stays behind the inserted text.
      {"VERT_DATUM[\"d\", \n AUTHORITY[\"EPSG\",\"1\"]]",
       "VERT_DATUM[\"d\",2005, \n AUTHORITY[\"EPSG\",\"1\"]]"},
      // A datum type already present, even after white space: unchanged, NULs kept.
      {"VERT_DATUM[\"d\",2005,AUTHORITY[\"EPSG\",\"1\"]]" + nul,
       "VERT_DATUM[\"d\",2005,AUTHORITY[\"EPSG\",\"1\"]]" + nul},
      {"VERT_DATUM[\"d\",  2005]", "VERT_DATUM[\"d\",  2005]"},
      // No vertical datum, or no quote-comma pair after it: unchanged.
      {"PROJCS[\"x\",AUTHORITY[\"EPSG\",\"2230\"]]" + nul,
       "PROJCS[\"x\",AUTHORITY[\"EPSG\",\"2230\"]]" + nul},
      {"VERT_DATUM[\"d\"]", "VERT_DATUM[\"d\"]"},
      // Only the first quote-comma pair after the datum counts.
      {"PROJCS[\"a\",X],VERT_DATUM[\"b\",AUTHORITY[\"EPSG\",\"5\"]]",
       "PROJCS[\"a\",X],VERT_DATUM[\"b\",2005,AUTHORITY[\"EPSG\",\"5\"]]"},
      // Unicode white space (no-break space) is skipped like a blank.
      {"VERT_DATUM[\"d\",\xC2\xA0"
       "7]",
       "VERT_DATUM[\"d\",\xC2\xA0"
       "7]"},
  };
  for (const auto& c : cases) {
    // Streaming c.in as the failure message tells which table row failed.
    EXPECT_EQ(fix_vert_datum(bytes_of(c.in)), bytes_of(c.out)) << c.in;
  }
  // Not UTF-8: returned exactly.
  std::vector<std::uint8_t> latin1 = bytes_of("VERT_DATUM[\"d\xE9\",AUTHORITY[]]");
  // A trailing NUL is added as well: the lone 0xE9 byte makes the input invalid UTF-8, and the
  // whole buffer, NUL included, must come back byte for byte.
  latin1.push_back(0);
  EXPECT_EQ(fix_vert_datum(latin1), latin1);
}

TEST(CopcWriterSetup, OctreeMaxDepth) {
  // Point counts paired with their expected depths; zero points give depth 0, and 8448 is the
  // count the insertion test uses to get depth 1.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {8448, 1}, {100000, 2}, {1000000, 4}, {10000000, 5}, {100000000, 7}, {1000000000, 9},
  };
  for (const auto& [n, depth] : cases) EXPECT_EQ(octree_max_depth(n), depth) << n;
}

TEST(CopcWriterSetup, CellKeyLayout) {
  EXPECT_EQ(cell_key(0, 0, 0, 0), 0u);
  // Packs level from bit 60, x from bit 40, y from bit 20 and z from bit 0, each field ORed into
  // one 64-bit key.
  EXPECT_EQ(cell_key(3, 1, 2, 3), (3ull << 60) | (1ull << 40) | (2ull << 20) | 3ull);
  // Indices are masked to 20 bits and the level to 4.
  EXPECT_EQ(cell_key(17, 1ull << 20, 0, (1ull << 20) + 5), (1ull << 60) | 5ull);
}

// Moves the opened file into CopcWriter::create and returns its Expected, so a test can inspect
// either the writer or the error.
Expected<CopcWriter, CopcError> create_writer(const std::string& name, las::LasHeader header) {
  auto file = OutputFile::create(temp_path(name));
  EXPECT_TRUE(file);
  return CopcWriter::create(std::move(*file), std::move(header));
}

TEST(CopcWriterSetup, PointFormatMapping) {
  const las::LasBounds b{{0, 0, 0}, {10, 10, 10}};
  struct Case {
    std::uint8_t in;
    std::uint16_t extra;
    int byte;  // -1: rejected
    std::uint16_t length;
  };
  // Formats 1 and 6 map to byte 0x86 with a 30-byte record, 3 and 7 to 0x87 with 36, and 8 to 0x88
  // with 38; each byte is the target format number with 0x80 set. Extra bytes add to the length,
  // e.g. {1, 3} gives 30 + 3 = 33. Formats 0, 2, 4, 5, 9 and 10 are rejected.
  const Case cases[] = {{1, 0, 0x86, 30}, {1, 3, 0x86, 33}, {3, 0, 0x87, 36}, {3, 2, 0x87, 38},
                        {6, 0, 0x86, 30}, {7, 0, 0x87, 36}, {8, 0, 0x88, 38}, {8, 2, 0x88, 40},
                        {0, 0, -1, 0},    {2, 0, -1, 0},    {4, 0, -1, 0},    {5, 0, -1, 0},
                        {9, 0, -1, 0},    {10, 0, -1, 0}};
  for (const auto& c : cases) {
    auto w = create_writer("format.copc.laz", make_header(c.in, c.extra, b));
    if (c.byte < 0) {
      ASSERT_FALSE(w) << int(c.in);
      EXPECT_EQ(w.error().kind(), CopcError::Kind::LasError);
      // The rejection message ends with the input format number.
      EXPECT_EQ(w.error().message(), "invalid point format: point format " + std::to_string(c.in));
      continue;
    }
    ASSERT_TRUE(w) << int(c.in) << " " << w.error().message();
    const las::LasHeader& h = w->header();
    EXPECT_EQ(h.point_format.to_byte(), c.byte) << int(c.in);
    EXPECT_EQ(h.point_format.record_length(), c.length) << int(c.in);
    EXPECT_EQ(h.point_format.extra_bytes, c.extra);
    EXPECT_EQ(h.version_minor, 4);
    // Every accepted header comes out as version 1.4 with bit 0x10 of global_encoding set and the
    // writer's own software name.
    EXPECT_EQ(h.global_encoding & 0x10, 0x10);
    EXPECT_EQ(h.generating_software, "Pakorel v0.5.0");
  }
}

TEST(CopcWriterSetup, BoundsCheckAndRootCube) {
  const double nan = std::nan("");
  // A zero x extent (min.x == max.x == 1) is rejected, and the message prints the bounds in debug
  // form.
  auto flat = create_writer("flat.copc.laz", make_header(6, 0, {{1, 2, 3}, {1, 5, 6}}));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(),
            "the bounds in the passed in header is not normal: Bounds { min: Vector { x: 1.0, y: "
            "2.0, z: 3.0 }, max: Vector { x: 1.0, y: 5.0, z: 6.0 } }");
  // A NaN coordinate is rejected, and so is a z extent of only 1e-310.
  EXPECT_FALSE(create_writer("nan.copc.laz", make_header(6, 0, {{0, 0, nan}, {1, 1, 1}})));
  EXPECT_FALSE(create_writer("tiny.copc.laz", make_header(6, 0, {{0, 0, 0}, {1, 1, 1e-310}})));
  // A negative extent passes the check.
  EXPECT_TRUE(create_writer("neg.copc.laz", make_header(6, 0, {{0, 0, 5}, {1, 1, 1}})));

  // The center is the bounds midpoint (5, 2, 1), and halfsize is half the largest extent (10 / 2 =
  // 5). The root cube is center ± 5 on each axis, so y spans -3..7 and z spans -4..6.
  auto w = create_writer("cube.copc.laz", make_header(6, 0, {{0, 0, 0}, {10, 4, 2}}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->copc_info().center_x, 5);
  EXPECT_EQ(w->copc_info().center_y, 2);
  EXPECT_EQ(w->copc_info().center_z, 1);
  EXPECT_EQ(w->copc_info().halfsize, 5);
  // The GPS range starts inverted, at the largest and lowest doubles, so the first point sets both
  // ends.
  EXPECT_EQ(w->copc_info().gpstime_minimum, std::numeric_limits<double>::max());
  EXPECT_EQ(w->copc_info().gpstime_maximum, std::numeric_limits<double>::lowest());
  const Bounds& cube = w->root().bounds;
  EXPECT_EQ(cube.min.x, 0);
  EXPECT_EQ(cube.min.y, -3);
  EXPECT_EQ(cube.min.z, -4);
  EXPECT_EQ(cube.max.x, 10);
  EXPECT_EQ(cube.max.y, 7);
  EXPECT_EQ(cube.max.z, 6);
  EXPECT_EQ(w->root().entry.key, (VoxelKey{0, 0, 0, 0}));
}

// Builds a VLR, or an EVLR when ext is true; the default payload "x" marks records the test
// expects to be dropped.
las::Vlr record(std::string user, std::uint16_t id, std::string data = "x", bool ext = false) {
  las::Vlr v;
  v.user_id = std::move(user);
  v.record_id = id;
  v.data = bytes_of(data);
  v.extended = ext;
  return v;
}

TEST(CopcWriterSetup, RecordForwarding) {
  las::LasHeader h = make_header(6, 0, {{0, 0, 0}, {10, 10, 10}});
  // Dropped: the incoming copc 1, LASF_Spec 100, 354 and 65535, the incoming LASzip record, and
  // the three GeoTIFF records. Projection user ids match regardless of case. Kept: copcx 1,
  // LASF_Spec 99 and 355, the 2112 WKT and other 7.
  h.vlrs = {record("copc", 1),
            record("copcx", 1, "keep1"),
            record("LASF_Spec", 99, "keep2"),
            record("LASF_Spec", 100),
            record("lasf_spec", 354),
            record("LASF_Spec", 355, "keep3"),
            record("LASF_Spec", 65535),
            record("LASzip Encoded", 22204),
            record("LASF_Projection", 34735),
            record("lasf_projection", 34736),
            record("LASF_PROJECTION", 34737),
            record("LASF_Projection", 2112, "VERT_DATUM[\"d\",AUTHORITY[]]"),
            record("other", 7, "keep4")};
  // Among the EVLRs, COPC 1000 is dropped, the WKT moves into the VLR list and "big" stays an
  // EVLR.
  h.evlrs = {record("COPC", 1000, "x", true), record("LASF_Projection", 2112, "WKT2", true),
             record("big", 1, "keep5", true)};
  auto w = create_writer("forward.copc.laz", h);
  ASSERT_TRUE(w) << w.error().message();
  const auto& vlrs = w->header().vlrs;
  // Eight VLRs: a fresh 160-byte zeroed COPC info record, a fresh laszip record, the five kept
  // VLRs in input order, then the WKT taken from the EVLRs.
  ASSERT_EQ(vlrs.size(), 8u);
  EXPECT_EQ(vlrs[0].user_id, "copc");
  EXPECT_EQ(vlrs[0].record_id, 1);
  EXPECT_EQ(vlrs[0].description, "COPC info VLR");
  EXPECT_EQ(vlrs[0].data, std::vector<std::uint8_t>(160, 0));
  EXPECT_EQ(vlrs[1].user_id, "laszip encoded");
  EXPECT_EQ(vlrs[1].record_id, 22204);
  const char* kept[] = {"keep1", "keep2", "keep3"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vlrs[2 + i].data, bytes_of(kept[i]));
  EXPECT_EQ(vlrs[5].record_id, 2112);
  // The forwarded WKT passes through fix_vert_datum, so its datum gains the inserted type.
  EXPECT_EQ(vlrs[5].data, bytes_of("VERT_DATUM[\"d\",2005,AUTHORITY[]]"));
  EXPECT_EQ(vlrs[6].data, bytes_of("keep4"));
  // The WKT that came as an EVLR follows the forwarded VLRs.
  EXPECT_EQ(vlrs[7].data, bytes_of("WKT2"));
  EXPECT_FALSE(vlrs[7].extended);
  ASSERT_EQ(w->header().evlrs.size(), 1u);
  EXPECT_EQ(w->header().evlrs[0].data, bytes_of("keep5"));
}

// Depth-first search for the first node with the key; returns nullptr if none matches, and the
// callers dereference the result unchecked.
const OctreeNode* find_node(const OctreeNode& n, const VoxelKey& key) {
  if (n.entry.key == key) return &n;
  for (const auto& c : n.children) {
    if (const OctreeNode* f = find_node(c, key)) return f;
  }
  return nullptr;
}

TEST(CopcWriterInsertion, GridCellsChooseTheShallowestFreeNode) {
  auto w = create_writer("cells.copc.laz", make_header(6, 0, {{0, 0, 0}, {100, 100, 100}}));
  ASSERT_TRUE(w);
  const las::PointFormat f = w->header().point_format;
  // Depth 1 limits the candidates for each point to the root and one level-1 node.
  const std::uint64_t depth = octree_max_depth(8448);
  ASSERT_EQ(depth, 1u);
  // Two points in one root cell: the root, then the level-1 node containing them.
  ASSERT_TRUE(add_point(*w, make_point(f, 10, 10, 10, 5), depth));
  // After the first point the root holds eight children.
  EXPECT_EQ(w->root().children.size(), 8u);
  // This point falls in the root cell already taken at (10,10,10), so it goes to level-1 node
  // (1,0,0,0), and a second cell is recorded.
  ASSERT_TRUE(add_point(*w, make_point(f, 10.01, 10, 10, 3), depth));
  EXPECT_EQ(w->root().entry.point_count, 1);
  EXPECT_EQ(find_node(w->root(), {1, 0, 0, 0})->entry.point_count, 1);
  EXPECT_EQ(w->occupied_cell_count(), 2u);
  // Every candidate's cell taken: the deepest candidate takes it, no cell recorded.
  ASSERT_TRUE(add_point(*w, make_point(f, 10, 10, 10, 4), depth));
  EXPECT_EQ(find_node(w->root(), {1, 0, 0, 0})->entry.point_count, 2);
  EXPECT_EQ(w->occupied_cell_count(), 2u);
  // A point on the faces shared by all children: after the root, child 7 is tried first.
  ASSERT_TRUE(add_point(*w, make_point(f, 50, 50, 50, 9), depth));
  ASSERT_TRUE(add_point(*w, make_point(f, 50, 50, 50, 9), depth));
  // The first point at the center finds a free root cell; the identical second one must go to a
  // child.
  EXPECT_EQ(w->root().entry.point_count, 2);
  EXPECT_EQ(find_node(w->root(), {1, 1, 1, 1})->entry.point_count, 1);
  // Counts, bounds and GPS range follow the points.
  EXPECT_EQ(w->header().number_of_points, 5u);
  EXPECT_EQ(w->header().number_of_points_by_return[0], 5u);
  EXPECT_EQ(w->copc_info().gpstime_minimum, 3);
  EXPECT_EQ(w->copc_info().gpstime_maximum, 9);
  // Five points times the 30-byte record of format 6 (mapped to 0x86 above).
  EXPECT_EQ(w->buffered_bytes(), 5u * 30u);
}

TEST(CopcWriterInsertion, GpsRangeOfOnePointAndOfDecreasingTimes) {
  auto one = create_writer("gps1.copc.laz", make_header(6, 0, {{0, 0, 0}, {10, 10, 10}}));
  ASSERT_TRUE(one);
  // A single point sets both ends of the range to its time, replacing the inverted start values.
  ASSERT_TRUE(add_point_fallback(*one, make_point(one->header().point_format, 1, 1, 1, 42.5)));
  EXPECT_EQ(one->copc_info().gpstime_minimum, 42.5);
  EXPECT_EQ(one->copc_info().gpstime_maximum, 42.5);

  auto dec = create_writer("gps2.copc.laz", make_header(6, 0, {{0, 0, 0}, {10, 10, 10}}));
  ASSERT_TRUE(dec);
  for (int i = 0; i < 5; ++i) {
    // Times fall from 100 to 96, yet the minimum still ends at 96 and the maximum at 100.
    ASSERT_TRUE(add_point(*dec, make_point(dec->header().point_format, i, i, i, 100.0 - i), 2));
  }
  EXPECT_EQ(dec->copc_info().gpstime_minimum, 96);
  EXPECT_EQ(dec->copc_info().gpstime_maximum, 100);
}

TEST(CopcWriterInsertion, PointChecks) {
  auto w = create_writer("checks.copc.laz", make_header(7, 0, {{0, 0, 0}, {10, 10, 10}}));
  ASSERT_TRUE(w);
  const las::PointFormat f = w->header().point_format;
  // On the root cube's faces and corners: accepted.
  for (double x : {0.0, 10.0}) {
    for (double y : {0.0, 10.0}) {
      EXPECT_FALSE(w->check_point(make_point(f, x, y, 5)).has_value()) << x << " " << y;
    }
  }
  auto out = w->check_point(make_point(f, 10.000001, 5, 5));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind(), PointError::Kind::PointNotInBounds);
  // A NaN x is not reported by check_point.
  EXPECT_FALSE(w->check_point(make_point(f, std::nan(""), 5, 5)).has_value());

  // A format-7 point without color mismatches the header, and the message lists the header's
  // format attributes.
  las::Point no_color = make_point(f, 1, 1, 1);
  no_color.color.reset();
  auto mismatch = w->check_point(no_color);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->message(),
            "The point attributes of a point in the iterator don't match the header: Format { "
            "has_gps_time: true, has_color: true, is_extended: true, has_waveform: false, "
            "has_nir: false, extra_bytes: 0, is_compressed: true }");
  las::Point extra = make_point(f, 1, 1, 1);
  // One extra byte that the header does not declare is also reported.
  extra.extra_bytes.push_back(1);
  EXPECT_TRUE(w->check_point(extra).has_value());
}

}  // namespace
}  // namespace tvx::copc
