/*
 * Tests CopcReader against fixture files, files made by CopcWriter, and byte-patched copies
 * written to temporary paths. The helpers open_ok and read_all drive the point iterator and report
 * failures through EXPECT, so a broken query shows up as a failed check instead of a crash inside
 * the helper. The tests check decoded points against records produced by an external laz-perf
 * script, and the merged hierarchy table against the files' node counts. They also check level and
 * resolution selection, box queries with chunk pruning, and level_range and select_nodes on their
 * own. The remaining tests cover the errors damaged files produce, and require that chunk_blocks
 * decoded on threads yields exactly what the point iterator yields.
 */
#include "copc/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/test_files.hpp"
#include "copc/test_support.hpp"
#include "copc/writer.hpp"

namespace tvx::copc {
namespace {

using testing::make_header;
using testing::make_point;
using testing::temp_path;

using tvx::testing::fixture;

// Opens the file and reports any failure together with the path and the reader's message, then
// moves the reader out of the result.
CopcReader open_ok(const std::string& path) {
  auto r = CopcReader::open(path);
  EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
  return std::move(*r);
}

// Calls next() until it yields an empty optional (the end) or an error; an error is reported and
// ends the loop, so the result holds the points read before it. When chunks is given, it receives
// the iterator's chunks_read() after the loop.
std::vector<las::Point> read_all(CopcReader& reader, const LodSelection& lod,
                                 const BoundsSelection& box, std::size_t* chunks = nullptr) {
  std::vector<las::Point> out;
  auto it = reader.points(lod, box);
  EXPECT_TRUE(it) << (it ? "" : it.error().message());
  if (!it) return out;
  for (;;) {
    auto p = it->next();
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    // next() returns an expected wrapping an optional: an error or an empty optional both stop the
    // loop; only a present point is kept.
    if (!p || !*p) break;
    out.push_back(std::move(**p));
  }
  if (chunks) *chunks = it->chunks_read();
  return out;
}

using tvx::testing::slurp;

const char* kCopcFixtures[] = {"copc/simple.copc.laz", "copc/simple_with_page.copc.laz",
                               "copc/1.2-with-color-pdal284.copc.laz",
                               "copc/append-bug-fmt8-eb-pdal284.copc.laz"};

// For each fixture, the node script writes laz-perf's decoded raw records to a temporary file; the
// reader must yield the same number of points, equal to them one by one and in the same order.
TEST(CopcReaderFixtures, YieldTheRecordsLazPerfDecodes) {
  for (const char* rel : kCopcFixtures) {
    const std::string out = temp_path("lazperf_records.bin");
    // Every path is single-quoted in the shell command and the script's stdout is discarded; a
    // nonzero exit fails the test and prints the command.
    const std::string cmd = "NODE_PATH='" + std::string(TVX_NODE_MODULES) + "' node '" +
                            TVX_SOURCE_DIR + "/src/copc/checks/lazperf_records.mjs' '" +
                            fixture(rel) + "' '" + out + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<std::uint8_t> records = slurp(out);

    CopcReader reader = open_ok(fixture(rel));
    const std::size_t len = reader.header().point_format.record_length();
    // The records file must hold exactly number_of_points records of record_length() bytes each.
    ASSERT_EQ(records.size(), reader.header().number_of_points * len) << rel;
    std::uint64_t node_points = 0;
    // Negative point counts are clamped to 0, and the hierarchy's node counts must add up to the
    // header's point count.
    for (const auto& [key, e] : reader.hierarchy()) node_points += std::max(e.point_count, 0);
    EXPECT_EQ(node_points, reader.header().number_of_points) << rel;

    // Chunks are read in ascending file order, so the points come in laz-perf's order.
    const std::vector<las::Point> points =
        read_all(reader, LodSelection::All(), BoundsSelection::All());
    ASSERT_EQ(points.size() * len, records.size()) << rel;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Each len-byte slice is decoded with the reader's header, so both sides go through the same
      // point conversion.
      auto want = las::point_from_raw(std::span(records).subspan(i * len, len), reader.header());
      ASSERT_TRUE(want);
      ASSERT_EQ(points[i], *want) << rel << " point " << i;
    }
  }
}

// The flat and paged fixtures must give the same 65-entry table with equal counts per key, so
// entries read from a child page are merged into the one hierarchy.
TEST(CopcReaderFixtures, ChildPageIsPartOfTheTable) {
  CopcReader flat = open_ok(fixture("copc/simple.copc.laz"));
  CopcReader paged = open_ok(fixture("copc/simple_with_page.copc.laz"));
  EXPECT_EQ(flat.hierarchy().size(), 65u);
  EXPECT_EQ(paged.hierarchy().size(), 65u);
  for (const auto& [key, e] : flat.hierarchy()) {
    auto it = paged.hierarchy().find(key);
    ASSERT_NE(it, paged.hierarchy().end());
    EXPECT_EQ(it->second.point_count, e.point_count);
  }
  // 1952 bytes hold 61 entries of 32 bytes, fewer than the 65 in the table, so some entries come
  // from the child page.
  EXPECT_EQ(paged.copc_info().root_hier_offset, 31604u);
  EXPECT_EQ(paged.copc_info().root_hier_size, 1952u);
}

TEST(CopcReaderQueries, LevelsSelectTheirNodes) {
  CopcReader reader = open_ok(fixture("copc/simple_with_page.copc.laz"));
  // Sums the nonnegative point counts per level; these are the expected sizes of the level queries
  // below.
  std::map<int, std::uint64_t> per_level;
  for (const auto& [key, e] : reader.hierarchy())
    per_level[key.level] += std::max(e.point_count, 0);
  ASSERT_EQ(per_level.size(), 4u);  // levels 0..3
  const auto root = reader.hierarchy().at(VoxelKey{0, 0, 0, 0});
  EXPECT_EQ(read_all(reader, LodSelection::Level(0), BoundsSelection::All()).size(),
            static_cast<std::size_t>(root.point_count));
  for (const auto& [level, count] : per_level) {
    EXPECT_EQ(read_all(reader, LodSelection::Level(level), BoundsSelection::All()).size(), count);
  }
  // LevelMinMax is half-open: (1, 3) selects levels 1 and 2 only.
  EXPECT_EQ(read_all(reader, LodSelection::LevelMinMax(1, 3), BoundsSelection::All()).size(),
            per_level[1] + per_level[2]);
  // An empty range (2, 2) and an inverted range (3, 1) both select nothing.
  EXPECT_TRUE(read_all(reader, LodSelection::LevelMinMax(2, 2), BoundsSelection::All()).empty());
  EXPECT_TRUE(read_all(reader, LodSelection::LevelMinMax(3, 1), BoundsSelection::All()).empty());
  // Resolution: levels [0, ceil(log2(spacing / r)) + 1).
  const double spacing = reader.copc_info().spacing;
  // With r = spacing, log2(1) = 0, so the range is [0, 1) and only level 0 is read.
  EXPECT_EQ(read_all(reader, LodSelection::Resolution(spacing), BoundsSelection::All()).size(),
            per_level[0]);
  // With r = spacing / 3, ceil(log2(3)) = 2, so the range is [0, 3) and levels 0 to 2 are read.
  EXPECT_EQ(read_all(reader, LodSelection::Resolution(spacing / 3), BoundsSelection::All()).size(),
            per_level[0] + per_level[1] + per_level[2]);
  EXPECT_EQ(read_all(reader, LodSelection::All(), BoundsSelection::All()).size(), 1065u);
}

TEST(CopcReaderQueries, BoxReturnsExactlyThePointsInsideAndPrunesChunks) {
  CopcReader reader = open_ok(fixture("copc/simple_with_page.copc.laz"));
  // All points, read once with no filter; every case below filters this list directly to build its
  // expected result.
  const std::vector<las::Point> all = read_all(reader, LodSelection::All(), BoundsSelection::All());
  const CopcInfo& info = reader.copc_info();
  const double h = info.halfsize;
  struct Case {
    Bounds box;
    bool prunes;
  };
  const Case cases[] = {
      // A corner region of the root cube.
      {{{info.center_x - h, info.center_y - h, info.center_z - h},
        {info.center_x - h / 2, info.center_y - h / 2, info.center_z}},
       true},
      // A box around one existing point, with that point on its faces.
      {{{all[100].x, all[100].y, all[100].z}, {all[100].x + 50, all[100].y + 50, all[100].z + 50}},
       true},
      // Entirely outside the root cube.
      {{{info.center_x + 2 * h, info.center_y, info.center_z},
        {info.center_x + 3 * h, info.center_y + h, info.center_z + h}},
       true},
      // Everything.
      {{{info.center_x - 2 * h, info.center_y - 2 * h, info.center_z - 2 * h},
        {info.center_x + 2 * h, info.center_y + 2 * h, info.center_z + 2 * h}},
       false},
  };
  for (const auto& c : cases) {
    std::size_t chunks = 0;
    // The expected set widens each face by 0.005 before comparing, and faces are inclusive, so
    // points lying exactly on the box count as inside.
    const auto got = read_all(reader, LodSelection::All(), BoundsSelection::Within(c.box), &chunks);
    std::vector<las::Point> want;
    for (const auto& p : all) {
      if (p.x >= c.box.min.x - 0.005 && p.x <= c.box.max.x + 0.005 && p.y >= c.box.min.y - 0.005 &&
          p.y <= c.box.max.y + 0.005 && p.z >= c.box.min.z - 0.005 && p.z <= c.box.max.z + 0.005) {
        want.push_back(p);
      }
    }
    // Sorted on (gps_time, x, y, z) before comparing, because a box query's order need not match
    // the order of the full read.
    auto key = [](const las::Point& p) { return std::tuple(*p.gps_time, p.x, p.y, p.z); };
    auto sorted = [&](std::vector<las::Point> v) {
      std::sort(v.begin(), v.end(), [&](auto& a, auto& b) { return key(a) < key(b); });
      return v;
    };
    EXPECT_EQ(sorted(got), sorted(want)) << debug_text(c.box);
    // A box that prunes must read fewer chunks than the 65 nodes of the table; the case covering
    // everything is not checked for this.
    if (c.prunes) {
      EXPECT_LT(chunks, 65u) << debug_text(c.box);
    }
  }
  // The point on the box's min faces is returned.
  const Bounds corner{{all[100].x, all[100].y, all[100].z}, {all[100].x, all[100].y, all[100].z}};
  const auto one = read_all(reader, LodSelection::All(), BoundsSelection::Within(corner));
  EXPECT_NE(std::find(one.begin(), one.end(), all[100]), one.end());
}

// Checks the resolution rule, max = ceil(log2(spacing / r)) + 1 and never below 1. For example,
// spacing 1 and r 0.3 give log2(3.33) = 1.74, rounded up to 2, so max is 3.
TEST(CopcReaderQueries, LevelRangeRule) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double spacing, r;
    std::int64_t max;
  };
  // Spacing 1 and r 2 give ceil(-1) + 1 = 0, raised to 1; spacing 0, -1 or NaN also give 1; r
  // 1e-300 gives ceil(996.6) + 1 = 998; an infinite spacing gives INT32_MAX + 1.
  const Case cases[] = {{1, 1, 1},   {1, 0.5, 2},      {1, 0.3, 3},
                        {1, 2, 1},   {0, 1, 1},        {-1, 1, 1},
                        {nan, 1, 1}, {1, 1e-300, 998}, {inf, 1, INT32_MAX + 1ll}};
  for (const auto& c : cases) {
    auto got = level_range(LodSelection::Resolution(c.r), c.spacing);
    ASSERT_TRUE(got) << c.r;
    EXPECT_EQ(got->first, 0);
    EXPECT_EQ(got->second, c.max) << c.spacing << " " << c.r;
  }
  // Resolutions of zero, negative, NaN, infinite or 1e-310 are refused with InvalidResolution,
  // however the spacing is set.
  for (double bad : {0.0, -1.0, nan, inf, 1e-310}) {
    auto got = level_range(LodSelection::Resolution(bad), 1.0);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), CopcError::Kind::InvalidResolution);
  }
  EXPECT_EQ(level_range(LodSelection::Resolution(0), 1).error().message(),
            "The requested error is not possible: 0");
  // All() is [0, INT32_MAX), and Level(4) is the one-level range [4, 5).
  EXPECT_EQ(*level_range(LodSelection::All(), 1),
            (std::pair<std::int64_t, std::int64_t>{0, INT32_MAX}));
  EXPECT_EQ(*level_range(LodSelection::Level(4), 1), (std::pair<std::int64_t, std::int64_t>{4, 5}));
}

// Runs select_nodes on a hand-built hierarchy whose root cube spans 0 to 100 on each axis. Byte
// size is fixed at 10, and each offset is unique so it identifies the node in the results.
TEST(CopcReaderQueries, NodeWalk) {
  CopcInfo info;
  info.center_x = info.center_y = info.center_z = 50;
  info.halfsize = 50;
  auto entry = [](VoxelKey k, std::uint64_t off, int count) { return Entry{k, off, 10, count}; };
  Hierarchy h;
  for (const Entry& e :
       {entry({0, 0, 0, 0}, 5000, 0),  // empty root: not selected, children visited
        entry({1, 1, 1, 1}, 900, 7),   // read before the larger offset
        entry({1, 0, 0, 0}, 7000, 3), entry({2, 0, 0, 0}, 100, 5),
        entry({3, 0, 0, 0}, 200, 5),    // skipped by Level 4 ...
        entry({4, 1, 1, 1}, 300, 2),    // ... but its children are selected
        entry({2, 3, 3, 3}, 50, 4)}) {  // parent (1,1,1,1) present, reachable
    h[e.key] = e;
  }
  // Key (3,7,7,0) halves to the parent (2,3,3,0), which is not in the table, so the walk never
  // reaches it despite its low offset.
  h[VoxelKey{3, 7, 7, 0}] = entry({3, 7, 7, 0}, 1, 9);  // parent (2,3,3,0) absent: unreachable
  // select_nodes returns nodes in reverse read order, so the vector is reversed to list them in
  // the order they are read.
  auto offsets = [](const std::vector<SelectedNode>& v) {
    std::vector<std::uint64_t> o;
    for (auto it = v.rbegin(); it != v.rend(); ++it) o.push_back(it->entry.offset);  // read order
    return o;
  };
  // All levels give ascending offsets; the root is left out because its count is 0, and offset 1
  // is left out because that node is unreachable.
  EXPECT_EQ(offsets(select_nodes(h, info, 0, INT32_MAX, std::nullopt)),
            (std::vector<std::uint64_t>{50, 100, 200, 300, 900, 7000}));
  EXPECT_EQ(offsets(select_nodes(h, info, 1, 2, std::nullopt)),
            (std::vector<std::uint64_t>{900, 7000}));
  // Level 4 selects only offset 300, which is reached through the root, (1,0,0,0), (2,0,0,0) and
  // (3,0,0,0), none of them selected.
  EXPECT_EQ(offsets(select_nodes(h, info, 4, 5, std::nullopt)), (std::vector<std::uint64_t>{300}));
  // A box touching the level-1 node (1,1,1,1) only on its min face still visits it.
  const Bounds touching{{10, 10, 10}, {50, 50, 50}};
  const auto touched = offsets(select_nodes(h, info, 1, 2, touching));
  EXPECT_EQ(touched, (std::vector<std::uint64_t>{900, 7000}));
  // A box beyond the root cube selects nothing, and so does an empty hierarchy.
  const Bounds away{{200, 200, 200}, {300, 300, 300}};
  EXPECT_TRUE(select_nodes(h, info, 0, INT32_MAX, away).empty());
  EXPECT_TRUE(select_nodes(Hierarchy{}, info, 0, INT32_MAX, std::nullopt).empty());
}

// A small file written by our writer with scale 1, for raw-box rounding.
std::string write_small_file(double scale) {
  // Header bounds run from -4 to 4 in x; the six points leave a gap between -2 and 2 on x and sit
  // at y 0 and z 1.
  const std::string path = temp_path("small_" + std::to_string(scale) + ".copc.laz");
  las::LasHeader h = make_header(6, 0, {{-4, 0, 0}, {4, 1, 1}});
  h.scale = {scale, scale, scale};
  auto file = OutputFile::create(path);
  auto w = CopcWriter::create(std::move(*file), h);
  EXPECT_TRUE(w);
  std::vector<las::Point> pts;
  for (double x : {-4, -3, -2, 2, 3, 4})
    pts.push_back(make_point(w->header().point_format, x, 0, 1, x));
  std::size_t i = 0;
  // write takes a generator that returns nullopt after the last point, together with the total
  // count.
  auto r = w->write(
      [&]() -> std::optional<las::Point> {
        if (i == pts.size()) return std::nullopt;
        return pts[i++];
      },
      pts.size());
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return path;
}

TEST(CopcReaderQueries, RawBoxRoundsHalvesAwayFromZero) {
  // With scale 1, the box's x range [-2.5, 2.5] rounds away from zero to raw [-3, 3]. Points at -3
  // and 3 are therefore kept, and -4 and 4 are not.
  CopcReader reader = open_ok(write_small_file(1.0));
  const auto got =
      read_all(reader, LodSelection::All(), BoundsSelection::Within({{-2.5, -1, -1}, {2.5, 1, 1}}));
  std::vector<double> xs;
  for (const auto& p : got) xs.push_back(p.x);
  std::sort(xs.begin(), xs.end());
  EXPECT_EQ(xs, (std::vector<double>{-3, -2, 2, 3}));
}

TEST(CopcReaderQueries, BoxOutsideTheRawRangeFails) {
  CopcReader reader = open_ok(write_small_file(0.01));
  // At scale 0.01, a max x of 30,000,000 maps to raw 3,000,000,000, which exceeds the int32
  // maximum of 2,147,483,647, so creating the query fails with a LasError.
  auto it =
      reader.points(LodSelection::All(), BoundsSelection::Within({{0, 0, 0}, {30000000, 1, 1}}));
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().kind(), CopcError::Kind::LasError);
  EXPECT_EQ(it.error().message(),
            "the transform `0.01 * x + 0` cannot be inversely applied to 3000000000");
  // A negative resolution is refused when the query is created, before any chunk is read.
  auto bad = reader.points(LodSelection::Resolution(-2.5), BoundsSelection::All());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "The requested error is not possible: -2.5");
}

TEST(CopcReaderBroken, DamagedFilesFailCleanly) {
  struct Case {
    const char* file;
    // A file either fails to open with a message containing open_error, or opens and then must end
    // its iteration with fewer points than the header claims.
    const char* open_error;  // nullptr: opens; the iteration must still end
  };
  const Case cases[] = {
      {"broken/copc-child-page-past-eof.copc.laz", "failed to fill whole buffer"},
      {"broken/copc-node-negative-bytesize.copc.laz", "negative chunk size"},
      {"broken/copc-page-cycle.copc.laz", "referred to more than once"},
      {"broken/copc-node-offset-past-eof.copc.laz", "past the end of the file"},
      {"broken/copc-node-count-mismatch.copc.laz", "the hierarchy counts 1066 points"},
      {"broken/copc-truncated-in-hierarchy.copc.laz",
       "The source to be read does not contain a EPT hierarchy vlr"},
      {"broken/copc-info-vlr-renamed.copc.laz",
       "The source to be read does not contain a COPC info vlr"},
      {"laz-layered/test1_4-chunk250.laz",
       "The source to be read does not contain a COPC info vlr"},
      {"las/1.2_0.las", "The source to be read does not contain a COPC info vlr"},
      // 1950 bytes hold 60 whole entries; the last root entry is not read.
      {"broken/copc-root-page-size-not-multiple-of-32.copc.laz", nullptr},
  };
  for (const auto& c : cases) {
    auto r = CopcReader::open(fixture(c.file));
    if (c.open_error) {
      ASSERT_FALSE(r) << c.file;
      EXPECT_NE(r.error().message().find(c.open_error), std::string::npos)
          << c.file << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.file << ": " << r.error().message();
    auto it = r->points(LodSelection::All(), BoundsSelection::All());
    ASSERT_TRUE(it);
    std::uint64_t n = 0;
    // Counts points until an error or the end; either one ends the loop.
    for (;;) {
      auto p = it->next();
      if (!p || !*p) break;
      ++n;
    }
    EXPECT_LT(n, r->header().number_of_points) << c.file;
  }
}

// The points are read as the laszip record lays them out; a header that tells
// another record length or a transform that makes no coordinate is refused at
// open, with the LAS reader's words.
TEST(CopcReaderBroken, HeadersTheLaszipRecordOrTheirTransformsContradictAreRefused) {
  struct Case {
    std::size_t at;
    std::vector<std::uint8_t> value;
    const char* error;
  };
  // Little-endian 16-bit bytes, low byte first.
  const auto u16 = [](std::uint16_t v) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v),
                                     static_cast<std::uint8_t>(v >> 8)};
  };
  // Copies the double's bytes in host order, and the header stores them little-endian.
  const auto f64 = [](double v) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  // The patched offsets are where the reader takes the record length (105), the X scale (131) and
  // the Y offset (163), as the expected messages show.
  const Case cases[] = {
      {105, u16(65535), "the laszip vlr describes records of 36 bytes, the header 65535"},
      {105, u16(37), "the laszip vlr describes records of 36 bytes, the header 37"},
      {131, f64(0), "invalid scale for X: 0"},
      {163, f64(std::numeric_limits<double>::quiet_NaN()), "invalid offset for Y: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::uint8_t> bytes = slurp(fixture("copc/simple.copc.laz"));
    // Overwrites the bytes in place, so the file keeps its size and all other offsets.
    std::copy(c.value.begin(), c.value.end(), bytes.begin() + static_cast<long>(c.at));
    const std::string path = temp_path("contradicted.copc.laz");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    auto r = CopcReader::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CopcError::Kind::LasError);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CopcReaderBroken, ChunkFailureEndsTheIterationWithAnError) {
  // A copy of a good file whose root chunk claims fewer records than its node.
  const std::string path = temp_path("short_chunk.copc.laz");
  std::vector<std::uint8_t> bytes = slurp(fixture("copc/simple.copc.laz"));
  std::uint64_t offset = 0;
  {
    CopcReader good = open_ok(fixture("copc/simple.copc.laz"));
    offset = good.hierarchy().at(VoxelKey{0, 0, 0, 0}).offset;
    // The record length is asserted to be 36, so offset + 36 is just past the first record of the
    // root chunk.
    ASSERT_EQ(good.header().point_format.record_length(), 36);
  }
  // Writes the little-endian 32-bit value 1 into those four bytes.
  bytes[offset + 36] = 1;
  bytes[offset + 37] = bytes[offset + 38] = bytes[offset + 39] = 0;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  CopcReader reader = open_ok(path);
  // The query itself is valid, so value() cannot fail; only next() reports the damage.
  auto it = reader.points(LodSelection::All(), BoundsSelection::All()).value();
  std::size_t points = 0;
  std::optional<CopcError> error;
  for (;;) {
    auto p = it.next();
    // An error ends the loop and is kept for the checks below.
    if (!p) {
      error = p.error();
      break;
    }
    if (!*p) break;
    ++points;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), CopcError::Kind::LazError);
  EXPECT_NE(error->message().find("holds 1 points"), std::string::npos) << error->message();
  // Fewer than the file's 1065 points are yielded before the error.
  EXPECT_LT(points, 1065u);
  // After the error the iterator stays at its end.
  auto after = it.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

// What a query yields: its points, and the error it ended with.
struct Yield {
  std::vector<las::Point> points;
  std::optional<std::string> error;
};

// Like read_all, except that an error is captured as text rather than failing the test; its points
// stop at the first error.
Yield iterate(CopcReader& reader, const LodSelection& lod, const BoundsSelection& box) {
  Yield y;
  auto it = reader.points(lod, box).value();
  for (;;) {
    auto p = it.next();
    if (!p) {
      y.error = p.error().message();
      break;
    }
    if (!*p) break;
    y.points.push_back(std::move(**p));
  }
  return y;
}

// The blocks of the same query, each decoded on a thread of its own with its
// own decoder; concatenated up to the first that fails.
Yield decode_blocks(const CopcReader& reader, const LodSelection& lod, const BoundsSelection& box) {
  // value() is used because only valid queries are passed.
  ChunkBlocks blocks = reader.chunk_blocks(lod, box).value();
  std::vector<std::vector<std::uint8_t>> outs(blocks.blocks.size());
  std::vector<std::optional<std::string>> errors(blocks.blocks.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blocks.blocks.size(); ++i) {
    // i is captured by value and the rest by reference. Each thread writes only outs[i] and
    // errors[i], and all threads are joined before either vector is read.
    threads.emplace_back([&, i] {
      auto decoder = blocks.decoder();
      if (auto r = decoder->decode(blocks.blocks[i], outs[i]); !r) errors[i] = r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  Yield y;
  for (std::size_t i = 0; i < blocks.blocks.size(); ++i) {
    // Each block's index must equal its position in the list.
    EXPECT_EQ(blocks.blocks[i].index, i);
    const std::size_t length = reader.header().point_format.record_length();
    // A block's output must hold whole records only.
    EXPECT_EQ(outs[i].size() % length, 0u);
    for (std::size_t at = 0; at + length <= outs[i].size(); at += length) {
      y.points.push_back(
          las::point_from_raw({outs[i].data() + at, length}, reader.header()).value());
    }
    // The failing block's decoded records are appended before stopping, just as the iterator
    // yields a chunk's points before its error.
    if (errors[i]) {
      y.error = errors[i];
      break;
    }
  }
  return y;
}

TEST(CopcReaderBlocks, YieldWhatThePointIteratorYields) {
  // A multi-node file of our own with its third chunk (in file order) made to
  // claim fewer records than its node: the blocks before it are whole, and
  // both readings stop there with the same error.
  const std::string damaged = temp_path("blocks_damaged.copc.laz");
  {
    auto header = make_header(6, 0, {{0, 0, 0}, {100, 100, 30}});
    auto writer = CopcWriter::create(OutputFile::create(damaged).value(), header).value();
    std::vector<las::Point> points;
    // 200,000 points spread over the header's bounds. For example, i = 1 gives x = 919 * 0.1 =
    // 91.9, y = 729 * 0.1 = 72.9 and z = 0.3; every point has a distinct fourth argument.
    for (std::uint64_t i = 0; i < 200'000; ++i) {
      points.push_back(make_point(header.point_format, static_cast<double>(i * 7919 % 1000) * 0.1,
                                  static_cast<double>(i * 104729 % 1000) * 0.1,
                                  static_cast<double>(i % 97) * 0.3, static_cast<double>(i)));
    }
    std::size_t next = 0;
    ASSERT_TRUE(writer.write(
        [&]() -> std::optional<las::Point> {
          if (next == points.size()) return std::nullopt;
          return points[next++];
        },
        points.size()));
  }
  {
    CopcReader reader = open_ok(damaged);
    // The offsets of the non-empty nodes, sorted into file order, so offsets[2] is the third
    // chunk.
    std::vector<std::uint64_t> offsets;
    for (const auto& [key, e] : reader.hierarchy()) {
      if (e.point_count > 0) offsets.push_back(e.offset);
    }
    ASSERT_GE(offsets.size(), 4u);
    std::sort(offsets.begin(), offsets.end());
    const std::size_t point_size = reader.header().point_format.record_length();
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the 4 bytes that follow the chunk's first record with the little-endian value 1.
    f.seekp(static_cast<std::streamoff>(offsets[2] + point_size));
    const char one[4] = {1, 0, 0, 0};
    f.write(one, 4);
  }

  for (const std::string& path :
       {fixture("copc/simple_with_page.copc.laz"), fixture("copc/1.2-with-color-pdal284.copc.laz"),
        fixture("copc/append-bug-fmt8-eb-pdal284.copc.laz"), damaged}) {
    SCOPED_TRACE(path);
    CopcReader reader = open_ok(path);
    const CopcInfo& info = reader.copc_info();
    const double h = info.halfsize;
    const Bounds corner{{info.center_x - h, info.center_y - h, info.center_z - h},
                        {info.center_x + h / 3, info.center_y + h / 4, info.center_z + h}};
    // Three queries are compared: everything, a corner box of the root cube, and levels 1 to 2.
    const std::pair<LodSelection, BoundsSelection> queries[] = {
        {LodSelection::All(), BoundsSelection::All()},
        {LodSelection::All(), BoundsSelection::Within(corner)},
        {LodSelection::LevelMinMax(1, 3), BoundsSelection::All()},
    };
    for (const auto& [lod, box] : queries) {
      const Yield want = iterate(reader, lod, box);
      const Yield got = decode_blocks(reader, lod, box);
      EXPECT_EQ(got.points.size(), want.points.size());
      EXPECT_TRUE(got.points == want.points);
      EXPECT_EQ(got.error, want.error);
    }
    // For the damaged file, this checks that the full read really ends with the "holds 1 points"
    // error, so that the equality above is not between two error-free readings.
    if (path == damaged) {
      const Yield all = iterate(reader, LodSelection::All(), BoundsSelection::All());
      ASSERT_TRUE(all.error);
      EXPECT_NE(all.error->find("holds 1 points"), std::string::npos) << *all.error;
    }
  }
}

}  // namespace
}  // namespace tvx::copc
