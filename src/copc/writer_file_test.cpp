// The writer's finished files: chunks, chunk table, hierarchy, header and closing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

#include "common/little_endian.hpp"
#include "copc/reader.hpp"
#include "copc/sample_files.hpp"
#include "copc/single_insertions.hpp"
#include "copc/test_support.hpp"
#include "copc/writer.hpp"
#include "laz/chunk_table.hpp"

namespace tvx::copc {
namespace {

using testing::make_header;
using testing::make_point;
using testing::temp_path;

// Reads the whole file as bytes. The tests use it to compare two files byte for byte and to
// measure a file's size after a failure.
std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. The ternary calls error() only when creation failed.
CopcWriter create(const std::string& path, const las::LasHeader& h) {
  auto file = OutputFile::create(path);
  EXPECT_TRUE(file);
  auto w = CopcWriter::create(std::move(*file), h);
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  return std::move(*w);
}

// Every node with points has exactly one chunk-table entry: same offset, size, count.
void expect_chunks_match_hierarchy(const std::string& path) {
  CopcReader reader = CopcReader::open(path).value();
  auto file = InputFile::open(path).value();
  auto layout = laz::read_chunk_layout(file, reader.header().offset_to_point_data, true);
  ASSERT_TRUE(layout) << layout.error().message;
  // Nodes without points are left out because they have no chunk; empty ancestor entries from
  // add_empty_ancestors are among them.
  std::vector<Entry> nodes;
  for (const auto& [key, e] : reader.hierarchy()) {
    if (e.point_count > 0) nodes.push_back(e);
  }
  // Sorting by offset puts the nodes in file order, so the i-th node pairs with the i-th
  // chunk-table entry.
  std::sort(nodes.begin(), nodes.end(),
            [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  ASSERT_EQ(nodes.size(), layout->entries.size()) << path;
  // Chunks must lie back to back. For example, chunk 0 starts at chunks_start and chunk 1 at
  // chunks_start plus chunk 0's byte_count; any gap or overlap breaks the match.
  std::uint64_t offset = layout->chunks_start;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i].offset, offset) << path << " chunk " << i;
    EXPECT_EQ(static_cast<std::uint64_t>(nodes[i].byte_size), layout->entries[i].byte_count);
    EXPECT_EQ(static_cast<std::uint64_t>(nodes[i].point_count), layout->entries[i].point_count);
    offset += layout->entries[i].byte_count;
  }
  // The last chunk must end where the layout says the chunks end, so no stray bytes lie between
  // the chunks and the table.
  EXPECT_EQ(offset, layout->chunks_end) << path;
}

TEST(CopcWriterFiles, SamplesReadBackWithTheirPointsAndChunkTable) {
  for (const auto& s : samples::all_samples()) {
    const std::string path = temp_path(s.name);
    auto written = samples::write_sample(s, path);
    ASSERT_TRUE(written) << s.name << ": " << written.error().message();
    expect_chunks_match_hierarchy(path);

    // make_input rebuilds the same header and points that write_sample fed to the writer, which
    // gives the test something to compare against.
    las::LasHeader in_header;
    std::vector<las::Point> in;
    samples::make_input(s, in_header, in);
    CopcReader reader = CopcReader::open(path).value();
    const las::LasHeader& h = reader.header();
    EXPECT_EQ(h.number_of_points, in.size());
    // Pins the exact string that write_header_and_vlrs builds from "Pakorel v" and the build's
    // version.
    EXPECT_EQ(h.generating_software, "Pakorel v0.5.0");
    EXPECT_EQ(h.bounds, in_header.bounds) << s.name;
    std::vector<las::Point> out;
    // Selecting all levels and all bounds must return every point once.
    auto it = reader.points(LodSelection::All(), BoundsSelection::All()).value();
    while (auto p = it.next().value()) out.push_back(std::move(*p));
    ASSERT_EQ(out.size(), in.size()) << s.name;

    // Same points, in any order; the input goes through the output format first.
    std::vector<std::uint8_t> rec(h.point_format.record_length());
    std::vector<las::Point> want;
    for (const auto& p : in) {
      ASSERT_TRUE(las::point_to_raw(p, h, rec.data()));
      want.push_back(las::point_from_raw(rec, h).value());
    }
    // Points without a time sort as time 0. The key orders points by time, then coordinates,
    // intensity and user data.
    auto key = [](const las::Point& p) {
      return std::tuple(p.gps_time.value_or(0), p.x, p.y, p.z, p.intensity, p.user_data);
    };
    auto by_key = [&](const las::Point& a, const las::Point& b) { return key(a) < key(b); };
    std::sort(out.begin(), out.end(), by_key);
    std::sort(want.begin(), want.end(), by_key);
    EXPECT_TRUE(out == want) << s.name;
    // Dereferences gps_time unchecked; the sample points carry a time.
    double gmin = 1e300, gmax = -1e300;
    for (const auto& p : in) {
      gmin = std::min(gmin, *p.gps_time);
      gmax = std::max(gmax, *p.gps_time);
    }
    // The COPC info must hold the smallest and largest time of the input.
    EXPECT_EQ(reader.copc_info().gpstime_minimum, gmin);
    EXPECT_EQ(reader.copc_info().gpstime_maximum, gmax);
  }
}

// Every path that writes a chunk (a flush on the pool, a full node in the
// fallback, the close) stores the node's points in time order, then return number.
TEST(CopcWriterFiles, ChunksHoldTheirPointsInTimeOrder) {
  for (const auto& s : samples::all_samples()) {
    const std::string path = temp_path("ordered_" + s.name);
    ASSERT_TRUE(samples::write_sample(s, path)) << s.name;
    CopcReader reader = CopcReader::open(path).value();
    // Only nodes with points have chunks, and the reader yields points chunk by chunk in this
    // order.
    std::vector<Entry> nodes;
    for (const auto& [key, e] : reader.hierarchy()) {
      if (e.point_count > 0) nodes.push_back(e);
    }
    // The reader goes through the chunks in file order.
    std::sort(nodes.begin(), nodes.end(),
              [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    auto it = reader.points(LodSelection::All(), BoundsSelection::All()).value();
    std::size_t out_of_order = 0;
    // Takes exactly point_count points per node from one iterator. This relies on the reader
    // yielding chunks in offset order.
    for (const Entry& e : nodes) {
      // Reset per node, so the last point of one chunk is never compared with the first of the
      // next.
      std::optional<las::Point> before;
      for (std::int32_t i = 0; i < e.point_count; ++i) {
        auto p = it.next().value();
        ASSERT_TRUE(p) << s.name;
        // Compares pairs, so the return number only decides ties in time. For example, (5.0, 2)
        // followed by (5.0, 1) counts as out of order.
        if (before && std::pair(*before->gps_time, before->return_number) >
                          std::pair(*p->gps_time, p->return_number)) {
          ++out_of_order;
        }
        before = std::move(p);
      }
    }
    EXPECT_EQ(out_of_order, 0u) << s.name;
  }
}

TEST(CopcWriterFiles, OnePointFile) {
  const std::string path = temp_path("one.copc.laz");
  // halfsize 73.5 gives spacing 1.
  las::LasHeader h = make_header(7, 0, {{0, 0, 0}, {147, 10, 10}});
  {
    CopcWriter w = create(path, h);
    // The last argument of make_point is the GPS time, here 77, as the checks on the time range
    // show.
    ASSERT_TRUE(add_point_fallback(w, make_point(w.header().point_format, 1, 2, 3, 77)));
    ASSERT_TRUE(w.close());
  }
  CopcReader r = CopcReader::open(path).value();
  // A single root entry: a point in the root needs no ancestor entries.
  ASSERT_EQ(r.hierarchy().size(), 1u);
  const Entry root = r.hierarchy().at(VoxelKey{0, 0, 0, 0});
  EXPECT_EQ(root.point_count, 1);
  // One hierarchy entry of 32 bytes, since rewrite_header sets root_hier_size to kEntrySize times
  // the number of entries.
  EXPECT_EQ(r.copc_info().root_hier_size, 32u);
  EXPECT_EQ(r.copc_info().spacing, 1.0);
  EXPECT_EQ(r.copc_info().halfsize, 73.5);
  // The hierarchy is the first EVLR, so its data starts one EVLR header (60 bytes) after
  // start_of_first_evlr.
  EXPECT_EQ(r.copc_info().root_hier_offset, r.header().start_of_first_evlr + 60);
  EXPECT_EQ(r.copc_info().gpstime_minimum, 77);
  EXPECT_EQ(r.copc_info().gpstime_maximum, 77);
  expect_chunks_match_hierarchy(path);
}

TEST(CopcWriterFiles, ForwardedEvlrsFollowTheHierarchy) {
  const std::string path = temp_path("evlrs.copc.laz");
  las::LasHeader h = make_header(6, 0, {{0, 0, 0}, {10, 10, 10}});
  // Two extended records with an unknown user id. forward_records keeps them as EVLRs, and
  // write_hierarchy_and_evlrs places them after the hierarchy in input order.
  for (std::uint16_t id : {7, 8}) {
    las::Vlr v;
    v.user_id = "mine";
    v.record_id = id;
    v.data = {1, 2, 3};
    v.extended = true;
    h.evlrs.push_back(v);
  }
  {
    CopcWriter w = create(path, h);
    // The depth argument is 0.
    ASSERT_TRUE(add_point(w, make_point(w.header().point_format, 1, 1, 1), 0));
  }  // closed on destruction
  CopcReader r = CopcReader::open(path).value();
  ASSERT_EQ(r.header().evlrs.size(), 3u);
  EXPECT_EQ(r.header().evlrs[0].user_id, "copc");
  EXPECT_EQ(r.header().evlrs[0].record_id, 1000);
  EXPECT_EQ(r.header().evlrs[0].description, "EPT Hierarchy");
  EXPECT_EQ(r.header().evlrs[1].record_id, 7);
  EXPECT_EQ(r.header().evlrs[2].record_id, 8);
  // The forwarded EVLRs do not move the hierarchy: it is still the first EVLR.
  EXPECT_EQ(r.copc_info().root_hier_offset, r.header().start_of_first_evlr + 60);
}

TEST(CopcWriterFiles, ClosingTwiceDroppingAndNoPoints) {
  const las::LasHeader h = make_header(6, 0, {{0, 0, 0}, {100, 100, 100}});
  auto fill = [](CopcWriter& w) {
    // The coordinates stay within 0 to 99 through the modulo, inside the header's bounds of 0 to
    // 100.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(add_point(
          w, make_point(w.header().point_format, i % 100, (i * 7) % 100, (i * 13) % 100, i), 1));
    }
  };
  const std::string closed_path = temp_path("closed.copc.laz");
  const std::string dropped_path = temp_path("dropped.copc.laz");
  {
    CopcWriter w = create(closed_path, h);
    fill(w);
    ASSERT_TRUE(w.close());
    // A second close after a successful one is refused with its own message and leaves the file
    // alone.
    auto again = w.close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "This writer has already been closed");
    // The empty iterator with count 0 is refused with WriterClosed before any point is read.
    auto write_again = w.write([] { return std::optional<las::Point>(); }, 0);
    ASSERT_FALSE(write_again);
    EXPECT_EQ(write_again.error().kind(), CopcError::Kind::WriterClosed);
  }
  {
    CopcWriter w = create(dropped_path, h);
    fill(w);
  }
  // Closing on destruction must produce the same bytes as an explicit close. This relies on
  // write_remaining_chunks writing in key order, so the same input gives the same file.
  EXPECT_EQ(slurp(closed_path), slurp(dropped_path));

  const std::string empty_path = temp_path("empty.copc.laz");
  std::uint64_t point_data = 0;
  {
    CopcWriter w = create(empty_path, h);
    // Taken before any write. start_laz_stream set offset_to_point_data at creation to the
    // position of the 8-byte chunk-table field.
    point_data = w.header().offset_to_point_data;
    // x = 500 lies outside the bounds of 0 to 100, so every point is rejected.
    las::Point outside = make_point(w.header().point_format, 500, 1, 1);
    auto r = w.write(
        [&, n = 0]() mutable -> std::optional<las::Point> {
          // Yields the outside point while n is 0, 1 or 2, then ends, matching the announced count
          // of 3.
          return n++ < 3 ? std::optional(outside) : std::nullopt;
        },
        3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "There are no points added to this file");
  }
  const auto bytes = slurp(empty_path);
  // Nothing was written past the chunk-table field: the file is the creation header and VLRs plus
  // the 8 placeholder bytes.
  ASSERT_EQ(bytes.size(), point_data + 8);
  // The eight 0xFF bytes of the placeholder read as -1 in little endian.
  EXPECT_EQ(load_le<std::int64_t>(bytes.data() + point_data), -1);
}

// A close whose chunks cannot be written fails, and the file stays as the
// failure left it: neither a second close nor dropping the writer (with room on
// the disk again) writes a chunk table, hierarchy or header behind the lost chunks.
TEST(CopcWriterFiles, FailedCloseLeavesTheFileIncompleteAndIsNotRepeated) {
  const std::string path = temp_path("failed_close.copc.laz");
  std::uint64_t point_data = 0;
  std::vector<std::uint8_t> before_close;
  {
    CopcWriter w = create(path, make_header(6, 0, {{0, 0, 0}, {1000, 1000, 1000}}));
    const las::PointFormat f = w.header().point_format;
    // Multiplying by large primes modulo 1000 spreads the points over the cube. The depth argument
    // is 2.
    for (int k = 0; k < 20000; ++k) {
      ASSERT_TRUE(add_point(
          w, make_point(f, (k * 7919) % 1000, (k * 104729) % 1000, (k * 31) % 1000, k), 2));
    }
    point_data = w.header().offset_to_point_data;
    before_close = slurp(path);
    // The file still ends at the placeholder, so no chunk was written during insertion at the
    // default budget.
    ASSERT_EQ(before_close.size(), point_data + 8);

    // Ignoring SIGXFSZ makes writes past the size limit fail with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Leaves about 1992 bytes after the placeholder, too little for the chunks of 20000 points.
    small.rlim_cur = point_data + 2000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto closed = w.close();
    // The limit is restored at once, so the later reads, the second close and the close on
    // destruction all have room again.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), CopcError::Kind::Io) << closed.error().message();
    // A failed close does not mark the writer closed, yet the checks below show it does not write
    // again.
    EXPECT_FALSE(w.closed());

    const std::uint64_t size_after_failure = slurp(path).size();
    auto again = w.close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), CopcError::Kind::Io);
    // The second close fails without adding a byte, so the failed close is not retried.
    EXPECT_EQ(slurp(path).size(), size_after_failure);
  }
  const auto bytes = slurp(path);
  // The header is the provisional one of creation (no points counted) and the
  // chunk-table field still holds -1.
  ASSERT_GE(bytes.size(), point_data + 8);
  // Compares only the first before_close.size() bytes: the creation header and VLRs must be
  // untouched.
  EXPECT_TRUE(std::equal(before_close.begin(), before_close.end(), bytes.begin()));
  EXPECT_EQ(load_le<std::int64_t>(bytes.data() + point_data), -1);
  // With the placeholder still -1 and the provisional header, the reader refuses the file.
  EXPECT_FALSE(CopcReader::open(path));
}

TEST(CopcWriterFiles, RejectedPointsAreReportedAfterClosing) {
  const std::string path = temp_path("rejected.copc.laz");
  const las::LasHeader h = make_header(6, 0, {{0, 0, 0}, {10, 10, 10}});
  CopcWriter w = create(path, h);
  const las::PointFormat f = w.header().point_format;
  las::Point no_time = make_point(f, 1, 1, 1);
  no_time.gps_time.reset();
  // x = 11 lies outside the bounds of 0 to 10. The point at 10, 10, 10 lies on the upper edge and
  // counts as inside, which leaves three points.
  std::vector<las::Point> pts = {make_point(f, 1, 1, 1), make_point(f, 11, 1, 1),
                                 make_point(f, 2, 2, 2), make_point(f, 10, 10, 10)};
  std::size_t i = 0;
  auto r = w.write(
      [&]() -> std::optional<las::Point> {
        return i < pts.size() ? std::optional(pts[i++]) : std::nullopt;
      },
      pts.size());
  // write reads the whole iterator, closes the file, and only then reports the remembered bounds
  // error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "A point in the iterator was not inside the bounds of the header");
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(CopcReader::open(path).value().header().number_of_points, 3u);

  // An attribute mismatch replaces a remembered bounds error.
  CopcWriter w2 = create(temp_path("rejected2.copc.laz"), h);
  // The out-of-bounds point comes first. The point without a time, which format 6 requires, then
  // makes a different error kind the one reported.
  pts = {make_point(f, 11, 1, 1), no_time, make_point(f, 1, 1, 1)};
  i = 0;
  r = w2.write(
      [&]() -> std::optional<las::Point> {
        return i < pts.size() ? std::optional(pts[i++]) : std::nullopt;
      },
      pts.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().point_error().kind(), PointError::Kind::PointAttributesDoNotMatch);
}

TEST(CopcWriterFiles, FallbackFillsNodesAndWritesThemWhenFull) {
  const std::string path = temp_path("fallback.copc.laz");
  CopcWriter w = create(path, make_header(6, 0, {{0, 0, 0}, {100, 100, 100}}));
  const las::PointFormat f = w.header().point_format;
  // 8192 points fill the root. x and y walk a 100 by 100 grid and z cycles through 0 to 6.
  for (int i = 0; i < 8192; ++i) {
    ASSERT_TRUE(add_point_fallback(w, make_point(f, i % 100, (i / 100) % 100, i % 7, i)));
  }
  // The root is full: written at once, and the next point goes to a child.
  ASSERT_EQ(w.entries().size(), 1u);
  EXPECT_EQ(w.entries()[0].key, (VoxelKey{0, 0, 0, 0}));
  EXPECT_EQ(w.entries()[0].point_count, 8192);
  // The full root's records went to the file, so nothing stays buffered.
  EXPECT_EQ(w.buffered_bytes(), 0u);
  // 90, 90, 90 lies in the upper half on all three axes, so it goes to child 7.
  ASSERT_TRUE(add_point_fallback(w, make_point(f, 90, 90, 90, 1)));
  // The first point below the root creates all eight children at once.
  EXPECT_EQ(w.root().children.size(), 8u);
  EXPECT_EQ(w.root().children[7].entry.point_count, 1);
  // A node written out by the fallback takes no more points through add_point either.
  ASSERT_TRUE(add_point(w, make_point(f, 10, 10, 10, 2), 1));
  // The root still holds 8192 points, so the add_point call put its point in another node.
  EXPECT_EQ(w.root().entry.point_count, 8192);
  ASSERT_TRUE(w.close());
  CopcReader r = CopcReader::open(path).value();
  // 8192 + 1 + 1 = 8194.
  EXPECT_EQ(r.header().number_of_points, 8194u);
  expect_chunks_match_hierarchy(path);
}

TEST(CopcWriterFiles, MemoryBudgetFlush) {
  const std::string path = temp_path("budget.copc.laz");
  CopcWriter w = create(path, make_header(6, 0, {{0, 0, 0}, {1000, 1000, 1000}}));
  w.set_memory_budget(1000);
  const las::PointFormat f = w.header().point_format;
  // Spread points: each takes a cell, most in the root, deeper ones in level-1 and -2 nodes.
  int i = 0;
  auto next_point = [&] {
    const int k = i++;
    // (k * 37) % 101 takes 101 different values for k = 0 to 100, because 37 and 101 share no
    // factor. This puts v between 3 and about 990, with y mirrored as 1000 - v.
    const double v = 3.0 + 997.0 * ((k * 37) % 101) / 101.0;
    return make_point(f, v, 1000 - v, (k * 53) % 1000, k);
  };
  for (int k = 0; k < 33; ++k) ASSERT_TRUE(add_point(w, next_point(), 2));
  // 33 records of 30 bytes, the record length of point format 6, make 990 bytes, just under the
  // budget.
  EXPECT_EQ(w.buffered_bytes(), 990u);
  EXPECT_TRUE(w.entries().empty());
  ASSERT_TRUE(add_point(w, next_point(), 2));  // 34th record: 1020 > 1000
  // The flush leaves at most half the budget buffered.
  EXPECT_LE(w.buffered_bytes(), 500u);
  ASSERT_FALSE(w.entries().empty());
  // Flushed nodes never take points again.
  std::vector<VoxelKey> flushed;
  for (const auto& e : w.entries()) {
    EXPECT_TRUE(is_flushed(w, e.key));
    flushed.push_back(e.key);
  }
  // More points after the flush must not reopen any flushed node; the single entry per key checked
  // below shows it.
  for (int k = 0; k < 300; ++k) ASSERT_TRUE(add_point(w, next_point(), 2));
  ASSERT_TRUE(w.close());
  CopcReader r = CopcReader::open(path).value();
  // 33 + 1 + 300 = 334.
  EXPECT_EQ(r.header().number_of_points, 334u);
  std::uint64_t total = 0;
  for (const auto& [key, e] : r.hierarchy()) total += static_cast<std::uint64_t>(e.point_count);
  EXPECT_EQ(total, 334u);  // one entry per key: no node was written twice
  expect_chunks_match_hierarchy(path);
}

// Chunks of a flush are written while insertion goes on; when the file refuses
// them, the error reaches the caller, the nodes the flush did not reach keep their
// records for the close, and the finished file lists only chunks that are there.
TEST(CopcWriterFiles, FlushThatCannotWriteIsReportedAndTheFileStillCloses) {
  const std::string path = temp_path("refused.copc.laz");
  CopcWriter w = create(path, make_header(6, 0, {{0, 0, 0}, {1000, 1000, 1000}}));
  // 30000 bytes is 1000 records of 30 bytes.
  w.set_memory_budget(30000);
  const las::PointFormat f = w.header().point_format;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // The whole file may grow to 40000 bytes, so some flushed chunk is refused while insertion goes
  // on.
  small.rlim_cur = 40000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<CopcError> error;
  std::uint64_t added = 0;
  // Stops at the first failed insertion and keeps its error.
  for (int k = 0; k < 20000 && !error; ++k) {
    const double v = (k * 7919) % 1000;
    auto r = add_point(w, make_point(f, v, (k * 104729) % 1000, (k * 31) % 1000, k), 3);
    if (r) {
      ++added;
    } else {
      error = r.error();
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  // The limit is restored, so the close can write the remaining chunks. If insertion had not
  // failed yet, the close must report the failure; otherwise it must succeed.
  auto closed = w.close();
  if (!error) {
    ASSERT_FALSE(closed);
    error = closed.error();
  } else {
    ASSERT_TRUE(closed) << closed.error().message();
  }
  EXPECT_EQ(error->kind(), CopcError::Kind::Io) << error->message();
  // In both cases the writer ends up closed.
  EXPECT_TRUE(w.closed());

  CopcReader r = CopcReader::open(path).value();
  // The insertion that reports the failure may have placed its point first.
  EXPECT_GE(r.header().number_of_points, added);
  EXPECT_LE(r.header().number_of_points, added + 1);
  std::uint64_t listed = 0;
  for (const auto& [key, e] : r.hierarchy()) listed += static_cast<std::uint64_t>(e.point_count);
  // Exactly one node, the one whose chunk failed, lost its points; every other
  // node is in the file with all of its points.
  std::vector<const OctreeNode*> stack{&w.root()};
  int lost = 0;
  while (!stack.empty()) {
    const OctreeNode* n = stack.back();
    stack.pop_back();
    for (const auto& c : n->children) stack.push_back(&c);
    if (n->entry.point_count == 0) continue;
    auto found = r.hierarchy().find(n->entry.key);
    if (found == r.hierarchy().end()) {
      ++lost;
    } else {
      EXPECT_EQ(found->second.point_count, n->entry.point_count);
    }
  }
  EXPECT_EQ(lost, 1);
  // The header still counts the lost node's points, although no entry lists them.
  EXPECT_LT(listed, r.header().number_of_points);
  expect_chunks_match_hierarchy(path);
  std::uint64_t read = 0;
  auto it = r.points(LodSelection::All(), BoundsSelection::All()).value();
  while (auto p = it.next().value()) ++read;
  // Reading all points yields exactly the points listed in the hierarchy.
  EXPECT_EQ(read, listed);
}

TEST(CopcWriterFiles, WriteChoosesTheInsertionByAnnouncedCount) {
  // Same points, announced as 8447 (fallback: the root fills to 8192 first) and as
  // 8448 (octree insertion with depth 1: the root is split at the first point).
  samples::Sample s{"count.copc.laz", 6, 0, 8448, 0, false};
  las::LasHeader h;
  std::vector<las::Point> pts;
  samples::make_input(s, h, pts);
  // 8447 and 8448 sit on either side of the count at which write switches from the fallback to
  // octree insertion.
  for (std::uint64_t announced : {8447u, 8448u}) {
    const std::string path = temp_path("announced" + std::to_string(announced) + ".copc.laz");
    CopcWriter w = create(path, h);
    std::size_t i = 0;
    ASSERT_TRUE(w.write(
        [&]() -> std::optional<las::Point> {
          return i < pts.size() ? std::optional(pts[i++]) : std::nullopt;
        },
        announced));
    CopcReader r = CopcReader::open(path).value();
    // Both runs write all 8448 points; only where they land differs.
    EXPECT_EQ(r.header().number_of_points, 8448u);
    const Entry root = r.hierarchy().at(VoxelKey{0, 0, 0, 0});
    // The fallback fills the root to 8192 before any child takes a point.
    if (announced == 8447) {
      EXPECT_EQ(root.point_count, 8192);
    } else {
      EXPECT_EQ(w.root().children.size(), 8u);
      EXPECT_LT(root.point_count, 8192);
      // Octree insertion at depth 1 puts every point in the root or in one of its eight children.
      for (const auto& [key, e] : r.hierarchy()) EXPECT_LE(key.level, 1);
    }
    expect_chunks_match_hierarchy(path);
  }
}

}  // namespace
}  // namespace tvx::copc
