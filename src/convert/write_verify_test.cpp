// The write step (shuffle, progress, cancellation, the writer's outcomes) and
// the verification pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <tuple>

#include "convert/drawn_points.hpp"
#include "convert/input.hpp"
#include "convert/shuffle.hpp"
#include "convert/test_support.hpp"
#include "convert/verify.hpp"
#include "convert/write_step.hpp"
#include "copc/reader.hpp"
#include "copc/writer.hpp"
#include "las/reader.hpp"
#include "readahead/block_reader.hpp"

namespace tvx::convert {
namespace {

using readahead::BlockReader;
using testing::RecordingSink;
using testing::TempDir;

// A preparer for the points of `input`, from a writer into `output`.
copc::PointPreparer preparer_for(const std::filesystem::path& input,
                                 const std::filesystem::path& output, std::uint64_t n) {
  auto file = OutputFile::create(output.string());
  EXPECT_TRUE(file);
  auto writer = copc::CopcWriter::create(std::move(file).value(),
                                         las::LasReader::open(input.string()).value().header());
  EXPECT_TRUE(writer);
  return writer->preparer(n);
}

std::uint16_t intensity_of(const copc::PreparedRef& p) {
  return static_cast<std::uint16_t>(p.record[12] | (p.record[13] << 8));
}

TEST(ShuffleBuffer, ProgressFollowsEmittedPoints) {
  EXPECT_EQ(write_percent(1000, 5000), 31u);
  EXPECT_EQ(write_percent(2000, 5000), 47u);
  EXPECT_EQ(write_percent(5000, 5000), 95u);
  EXPECT_EQ(write_percent(6000, 5000), 95u);
  EXPECT_EQ(write_percent(0, 5000), 15u);

  TempDir dir;
  const auto path = dir / "grid.las";
  testing::write_las(path, 1, 5000, testing::grid_point);
  RecordingSink sink;
  auto reader = las::LasReader::open(path.string());
  ASSERT_TRUE(reader);
  ShuffleBuffer shuffle(SourcePoints(std::move(reader).value(), sink, std::nullopt,
                                     preparer_for(path, dir / "out.copc.laz", 5000)),
                        sink, "key", 5000);
  EXPECT_EQ(shuffle.capacity(), 5000u);
  EXPECT_EQ(shuffle.interval(), 1000u);
  std::vector<std::uint16_t> order;
  for (auto p = shuffle.next(); p.point != nullptr; p = shuffle.next()) {
    order.push_back(intensity_of(p));
  }
  ASSERT_EQ(order.size(), 5000u);
  // The same points, not in input order.
  std::vector<std::uint16_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < 5000; ++i) ASSERT_EQ(sorted[i], i);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));

  const auto ev = sink.events();
  ASSERT_EQ(ev.size(), 5u);
  const std::uint32_t percents[] = {31, 47, 63, 79, 95};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ev[i].processed, (i + 1) * 1000);
    EXPECT_EQ(ev[i].percent, percents[i]);
    EXPECT_EQ(ev[i].total, 5000u);
    EXPECT_EQ(ev[i].message, "Writing COPC...");
  }
}

// Everything a reader gives in sequence, as raw records, and the error that
// ended it with its position.
struct Sequence {
  std::vector<std::uint8_t> raw;
  std::optional<std::string> error;
  std::uint64_t error_position = 0;
};

Sequence read_in_sequence(const std::string& path) {
  Sequence out;
  auto reader = las::LasReader::open(path);
  EXPECT_TRUE(reader);
  std::vector<std::uint8_t> record(reader->header().point_format.record_length());
  for (;;) {
    auto got = reader->read_raw(record.data());
    if (!got) {
      out.error = got.error().message;
      out.error_position = reader->position();
      break;
    }
    if (!*got) break;
    out.raw.insert(out.raw.end(), record.begin(), record.end());
  }
  return out;
}

TEST(BlockReader, SameRecordsInFileOrderOnAnyNumberOfThreads) {
  TempDir dir;
  const auto cut = dir / "cut.las";
  testing::write_las(cut, 1, 100000, testing::grid_point);
  // The last records are cut off: the error comes after the records before it.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 3 * 28 - 5);
  const std::string inputs[] = {
      cut.string(),
      // Chunks the table locates, decoded side by side.
      testing::fixture("laz-layered/rand8-eb2-las14-chunk3000.laz"),
      testing::fixture("laz-pointwise/1.2-with-color-chunk100.laz"),
      // One stream, and a damaged table: read in sequence.
      testing::fixture("laz-pointwise/simple1_3.laz"),
      testing::fixture("broken/laz-pw-chunk-table-garbage.laz"),
      testing::fixture("broken/laz-layered-truncated-in-chunk2.laz"),
      testing::fixture("broken/laz-pw-point-count-too-large.laz"),
  };
  for (const auto& path : inputs) {
    const Sequence want = read_in_sequence(path);
    // Blocks side by side with a few in flight; everything read in sequence
    // in tiny pieces; many threads on small chunks (blocks larger than half
    // the window are read in sequence).
    for (auto [workers, window, piece] :
         {std::tuple<unsigned, std::uint64_t, std::size_t>{3, 100000, 100},
          {1, 1, 7},
          {8, 1000, 100}}) {
      SCOPED_TRACE(path + " on " + std::to_string(workers) + " threads, window " +
                   std::to_string(window));
      BlockReader blocks(las::LasReader::open(path).value(), {}, workers, window, piece);
      Sequence got;
      std::uint64_t next_first = 0;
      while (auto b = blocks.next()) {
        ASSERT_FALSE(got.error) << "a block after the error";
        EXPECT_EQ(b->first, next_first);
        next_first = b->first + b->records;
        got.raw.insert(got.raw.end(), b->raw.begin(), b->raw.end());
        if (b->error) {
          got.error = b->error;
          got.error_position = b->first + b->records + 1;
        }
      }
      EXPECT_TRUE(got.raw == want.raw);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.error_position, want.error_position);
    }
  }
}

TEST(BlockReader, StopEndsTheBlocksAtOnce) {
  const std::string path = testing::fixture("laz-layered/rand8-eb2-las14-chunk3000.laz");
  BlockReader blocks(las::LasReader::open(path).value(), {}, 4, 2);
  ASSERT_TRUE(blocks.next());
  blocks.stop();
  EXPECT_FALSE(blocks.next());
}

TEST(ShuffleBuffer, DrawsEveryIndexAlike) {
  IndexDraw draw(12345);
  // Small bounds: every index about equally often (within 6 standard deviations).
  for (std::uint64_t n : {1ull, 2ull, 3ull, 7ull, 100ull}) {
    const std::uint64_t rounds = 200000;
    std::vector<std::uint64_t> seen(n);
    for (std::uint64_t i = 0; i < rounds; ++i) {
      const std::uint64_t v = draw.below(n);
      ASSERT_LT(v, n);
      ++seen[v];
    }
    const double expected = static_cast<double>(rounds) / static_cast<double>(n);
    const double spread = 6 * std::sqrt(expected);
    for (std::uint64_t v = 0; v < n; ++v) {
      EXPECT_NEAR(static_cast<double>(seen[v]), expected, spread) << n << " " << v;
    }
  }
  // A bound just above 2^63 rejects almost half of the raw values: what is
  // kept must still fall below the bound and on both halves alike.
  const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
  int high = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t v = draw.below(n);
    ASSERT_LT(v, n);
    high += v >= n / 2 ? 1 : 0;
  }
  EXPECT_NEAR(high, 10000, 6 * std::sqrt(5000.0));
}

TEST(ShuffleBuffer, LargeInputsUseAFixedWindow) {
  RecordingSink sink;
  TempDir dir;
  const auto path = dir / "small.las";
  testing::write_las(path, 1, 100, testing::grid_point);
  for (auto [n, capacity, interval] :
       {std::tuple<std::uint64_t, std::size_t, std::uint64_t>{1000000, 100000, 5000},
        {200300, 100000, 1001},
        {999, 999, 1000}}) {
    ShuffleBuffer s(SourcePoints(las::LasReader::open(path.string()).value(), sink, std::nullopt,
                                 preparer_for(path, dir / "out.copc.laz", n)),
                    sink, "key", n);
    EXPECT_EQ(s.capacity(), capacity) << n;
    EXPECT_EQ(s.interval(), interval) << n;
  }
}

// Reads `path` and runs the write step into `out` with `header`.
Expected<void, RunFailure> write(const std::filesystem::path& path, las::LasHeader header,
                                 std::uint64_t n, const std::filesystem::path& out,
                                 RecordingSink& sink) {
  auto input = open_input_file_boxed(path);
  EXPECT_TRUE(input);
  auto output = OutputFile::create(out.string());
  EXPECT_TRUE(output);
  return write_copc(std::move(input).value(), std::move(header), n, std::move(output).value(), sink,
                    "key", std::nullopt);
}

TEST(WriteStep, CancelStopsReadingTheInputAndFailsTheStep) {
  TempDir dir;
  const auto path = dir / "big.las";
  testing::write_las(path, 1, 150000, testing::grid_point);
  const las::LasHeader header = las::LasReader::open(path.string())->header();
  RecordingSink sink;
  sink.cancel_when = [](const ConversionProgress& p) { return p.points_processed >= 1000; };
  auto r = write(path, header, 150000, dir / "out.copc.laz", sink);
  // The file holds part of the input: never a success, whatever the flag
  // reads afterwards.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, "Conversion cancelled");
  // Noticed within a little more than a thousand points after the 1000th
  // was handed out (and those drawn ahead of it): the window and those are
  // written, the rest never read.
  auto copc = copc::CopcReader::open((dir / "out.copc.laz").string());
  ASSERT_TRUE(copc) << copc.error().message();
  EXPECT_LE(copc->header().number_of_points, 100000u + 1000u + 1024u + DrawnPoints::kDrawnAhead);
  EXPECT_GE(copc->header().number_of_points, 100000u);
}

// The input shrinks between the scan and the write step, as when another
// process rewrites it: the step fails with what it could read.
TEST(WriteStep, InputCutShortDuringTheRunFails) {
  TempDir dir;
  const auto path = dir / "shrinks.las";
  testing::write_las(path, 1, 20000, testing::grid_point);
  const las::LasHeader header = las::LasReader::open(path.string())->header();
  auto input = open_input_file_boxed(path);
  ASSERT_TRUE(input);
  std::filesystem::resize_file(path, header.offset_to_point_data + 12345 * 28 + 5);
  auto output = OutputFile::create((dir / "out.copc.laz").string());
  ASSERT_TRUE(output);
  RecordingSink sink;
  auto r = write_copc(std::move(input).value(), header, 20000, std::move(output).value(), sink,
                      "key", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Failed to read input point 12346 of 20000: failed to fill whole buffer");
}

TEST(WriteStep, WriterOutcomes) {
  TempDir dir;
  const auto path = dir / "grid.las";
  testing::write_las(path, 1, 3000, testing::grid_point);
  const las::LasHeader header = las::LasReader::open(path.string())->header();

  // Header bounds that leave points outside the root cube: those points are
  // dropped with the warning, and the step succeeds.
  {
    las::LasHeader narrow = header;
    narrow.bounds.max.x = 1020;
    RecordingSink sink;
    auto r = write(path, narrow, 3000, dir / "narrow.copc.laz", sink);
    ASSERT_TRUE(r) << r.error().message;
    const auto ev = sink.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().percent, 96u);
    EXPECT_EQ(ev.back().message, "Warning: some boundary points were skipped (float precision)");
    auto copc = copc::CopcReader::open((dir / "narrow.copc.laz").string());
    ASSERT_TRUE(copc);
    EXPECT_LT(copc->header().number_of_points, 3000u);
  }
  // Points without the colour the header promises: every one is refused,
  // and the writer's close error (no point at all) wins.
  {
    las::LasHeader colour = header;
    colour.point_format = las::PointFormat::from_id(3).value();
    RecordingSink sink;
    auto r = write(path, colour, 3000, dir / "colour.copc.laz", sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Conversion failed: There are no points added to this file");
  }
  // A grid too fine for the points' x: the first point that cannot be stored
  // ends the insertion, and that is the step's error, not the input's.
  {
    las::LasHeader fine = header;
    fine.scale.x = 1e-7;
    RecordingSink sink;
    auto r = write(path, fine, 3000, dir / "fine.copc.laz", sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Conversion failed: the transform `0.0000001 * x + ", 0), 0u)
        << r.error().message;
  }
  // A format the writer does not take.
  {
    las::LasHeader fmt2 = header;
    fmt2.point_format = las::PointFormat::from_id(2).value();
    RecordingSink sink;
    auto r = write(path, fmt2, 3000, dir / "fmt2.copc.laz", sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Failed to create COPC writer: invalid point format: point format 2");
    EXPECT_EQ(sink.events().size(), 1u);  // the 15 % event only
  }
}

TEST(Verify, Failures) {
  TempDir dir;
  RecordingSink sink;
  auto r = verify_output(dir / "missing.copc.laz", sink, "key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to open for verification: ", 0), 0u) << r.error();

  {
    std::ofstream f(dir / "short.copc.laz", std::ios::binary);
    f << std::string(50, 'x');
  }
  r = verify_output(dir / "short.copc.laz", sink, "key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Read error: failed to fill whole buffer");
  EXPECT_TRUE(sink.events().empty());

  r = verify_output(testing::fixture("las/1.2_1.las"), sink, "key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "CopcReader failed to open output: The source to be read does not contain a COPC info "
            "vlr");
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].message,
            "verify: ver=1.2, header_size=227, offset_to_point_data=1005, file_size=1033");
}

// A written file whose second chunk cannot be decoded: the points of the
// first read back, then the sample meets the damage. A damaged output is a
// failed run, however many points came before.
TEST(Verify, APointThatCannotBeReadBackFailsTheRun) {
  TempDir dir;
  auto bytes = tvx::testing::slurp(testing::fixture("copc/simple.copc.laz"));
  auto get = [&](std::size_t at, auto value) {
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
  };
  // The COPC info record follows the 375-byte header and a 54-byte VLR header.
  const std::size_t info = 375 + 54;
  const std::uint64_t page = get(info + 40, std::uint64_t{});
  const std::uint64_t page_size = get(info + 48, std::uint64_t{});
  // Entries: key (16 bytes), offset (8), byte size (4), point count (4).
  // Chunks are read in the order of their offsets.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_offset;
  for (std::size_t at = page; at < page + page_size; at += 32) {
    if (get(at + 28, std::int32_t{}) > 0) by_offset.emplace_back(get(at + 16, std::uint64_t{}), at);
  }
  std::sort(by_offset.begin(), by_offset.end());
  ASSERT_GE(by_offset.size(), 2u);
  const std::int32_t first_points = get(by_offset[0].second + 28, std::int32_t{});
  ASSERT_LT(first_points, 100);
  // The second chunk is cut to 40 bytes, less than its layers need.
  const std::int32_t cut = 40;
  std::memcpy(bytes.data() + by_offset[1].second + 24, &cut, 4);
  const auto damaged = dir / "damaged.copc.laz";
  std::ofstream(damaged, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  RecordingSink sink;
  auto r = verify_output(damaged, sink, "key");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().rfind(
          "Failed to read back point " + std::to_string(first_points + 1) + " of the output: ", 0),
      0u)
      << r.error();
  // Nothing was reported as read OK.
  for (const auto& e : sink.events()) EXPECT_EQ(e.message.find("points OK"), std::string::npos);
}

// A node moved out of reach of the root: its chunk is whole and its count
// agrees with the header, but a reader descending the tree never finds it.
TEST(Verify, AHierarchyThatDoesNotReachEveryPointFailsTheRun) {
  TempDir dir;
  auto bytes = tvx::testing::slurp(testing::fixture("copc/simple.copc.laz"));
  const std::size_t info = 375 + 54;  // behind the header and the info's VLR header
  std::uint64_t page = 0, page_size = 0, points = 0;
  std::memcpy(&page, bytes.data() + info + 40, 8);
  std::memcpy(&page_size, bytes.data() + info + 48, 8);
  std::memcpy(&points, bytes.data() + 247, 8);  // the 64-bit point count
  // A node of the deepest level (none below it) gets an x beyond its level's.
  std::int32_t deepest = 0;
  for (std::size_t at = page; at < page + page_size; at += 32) {
    std::int32_t level = 0;
    std::memcpy(&level, bytes.data() + at, 4);
    deepest = std::max(deepest, level);
  }
  std::int32_t moved = 0;
  for (std::size_t at = page; at < page + page_size && moved == 0; at += 32) {
    std::int32_t level = 0, count = 0;
    std::memcpy(&level, bytes.data() + at, 4);
    std::memcpy(&count, bytes.data() + at + 28, 4);
    if (level != deepest || count <= 0) continue;
    const std::int32_t x = (1 << level) + 5;
    std::memcpy(bytes.data() + at + 4, &x, 4);
    moved = count;
  }
  ASSERT_GT(moved, 0);
  const auto cut_off = dir / "cut-off.copc.laz";
  std::ofstream(cut_off, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));

  RecordingSink sink;
  auto r = verify_output(cut_off, sink, "key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "COPC hierarchy reached from the root holds " +
                           std::to_string(points - static_cast<std::uint64_t>(moved)) +
                           " points, the header " + std::to_string(points));
}

TEST(Verify, ReportsWhatItReadsBack) {
  RecordingSink sink;
  auto r = verify_output(testing::fixture("copc/simple.copc.laz"), sink, "key");
  ASSERT_TRUE(r) << r.error();
  const auto ev = sink.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].percent, 96u);
  EXPECT_EQ(ev[0].message.rfind("verify: ver=1.4, header_size=375, ", 0), 0u) << ev[0].message;
  EXPECT_EQ(ev[1].percent, 97u);
  EXPECT_EQ(ev[1].message.rfind("verify: center=(", 0), 0u) << ev[1].message;
  EXPECT_EQ(ev[2].percent, 98u);
  EXPECT_EQ(ev[2].message.rfind("verify: read 100 points OK. first_point=(", 0), 0u)
      << ev[2].message;
  EXPECT_EQ(first_point_text(1234.5678, -0.004, 2), "first_point=(1234.57,-0.00,2.00)");
}

}  // namespace
}  // namespace tvx::convert
