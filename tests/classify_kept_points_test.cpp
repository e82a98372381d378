// A classification keeps every point of its input or fails and says why:
// headers whose bounds do not hold the points (tighter than them, flat on one
// axis), model features beyond what the file's stored integers can reach, and
// inputs that cannot yield every point they announce (an error that says how
// many points could be read, and no output).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "classify/pipeline.hpp"
#include "classify/testing/scene.hpp"
#include "common/file.hpp"
#include "common/number_format.hpp"
#include "common/test_files.hpp"
#include "copc/reader.hpp"
#include "copc/writer.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"

namespace tvx::classify {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = TVX_FIXTURES_DIR;

// One folder for the whole test process, removed when the process ends.
const fs::path& work_dir() {
  static const testing::TempDir dir;
  return dir.path();
}

// The run owns its sink and releases it before it returns: the events go to
// the caller's list.
class RecordingSink final : public ClassificationSink {
 public:
  explicit RecordingSink(std::vector<ClassificationProgress>& events) : events_(events) {}
  void report_classification(ClassificationProgress p) const override {
    events_.push_back(std::move(p));
  }
  bool is_cancelled() const override { return false; }
  RunStop& run_stop() const override { return stop_; }

 private:
  std::vector<ClassificationProgress>& events_;
  mutable RunStop stop_;
};

struct Outcome {
  Expected<std::string, std::string> result;
  std::vector<ClassificationProgress> events;
};

Outcome classify(const std::string& in, const std::string& out, ClassificationModel model) {
  Outcome run{unexpected(std::string()), {}};
  ClassificationJob job;
  job.sink = std::make_unique<RecordingSink>(run.events);
  job.input_path = in;
  job.output_path = out;
  job.model = std::move(model);
  run.result = classify_copc(std::move(job));
  return run;
}

struct Cloud {
  std::uint64_t points = 0;
  las::LasBounds extent;
};

Cloud read_cloud(const std::string& path) {
  Cloud c;
  c.extent = las::LasBounds::empty();
  auto reader = copc::CopcReader::open(path);
  EXPECT_TRUE(reader.has_value()) << path;
  if (!reader) return c;
  auto points = reader->points(copc::LodSelection::All(), copc::BoundsSelection::All());
  for (;;) {
    auto next = points->next();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value()) break;
    const las::Point& p = **next;
    ++c.points;
    c.extent.include(p.x, p.y, p.z);
  }
  return c;
}

// Byte offsets of the bounds in a LAS header.
constexpr std::size_t kMaxX = 179, kMinX = 187, kMinZ = 219, kMaxZ = 211;

void put_double(const std::string& path, std::size_t at, double v) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  f.write(bytes, 8);
}

double get_double(const std::string& path, std::size_t at) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char bytes[8];
  f.read(bytes, 8);
  double v;
  std::memcpy(&v, bytes, 8);
  return v;
}

void expect_done_with_every_point(const Outcome& run, const std::string& in,
                                  const std::string& out) {
  ASSERT_TRUE(run.result.has_value()) << run.result.error();
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().status, "done");
  for (const auto& e : run.events) EXPECT_EQ(e.message->find("Warning"), std::string::npos);
  const Cloud input = read_cloud(in);
  const Cloud output = read_cloud(out);
  EXPECT_EQ(output.points, input.points);
  EXPECT_EQ(output.extent, input.extent);
  // The output's header tells the points' extent.
  auto reader = copc::CopcReader::open(out);
  ASSERT_TRUE(reader.has_value());
  const las::LasBounds& b = reader->header().bounds;
  EXPECT_LE(b.min.x, input.extent.min.x);
  EXPECT_GE(b.max.x, input.extent.max.x);
  EXPECT_LE(b.min.z, input.extent.min.z);
  EXPECT_GE(b.max.z, input.extent.max.z);
  EXPECT_NEAR(b.max.x, input.extent.max.x, 1e-3);
  EXPECT_NEAR(b.min.x, input.extent.min.x, 1e-3);
}

// The model of the scene plus a pole and a wire `east` file units east of
// the scene's first pole, carried back to WGS84.
ClassificationModel with_far_features(const scene::Options& options, double east) {
  ClassificationModel model = scene::model(options).value();
  const auto def = crs::epsg_definition(options.epsg).value();
  auto file_crs = crs::Projection::from_proj4(def.proj4).value();
  auto wgs = crs::Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs").value();
  auto to_file = crs::Transformer::create(wgs, file_crs).value();
  auto to_wgs = crs::Transformer::create(file_crs, wgs).value();
  double x = options.origin_lon, y = options.origin_lat, z = 0;
  EXPECT_TRUE(to_file.transform(x, y, z).has_value());
  auto at = [&](double dx, double h) -> ModelPoint {
    double lon = x + dx, lat = y, zz = 0;
    EXPECT_TRUE(to_wgs.transform(lon, lat, zz).has_value());
    return {lon, lat, options.base_height + h};
  };
  model.poles.push_back({at(east, 0), at(east, 12)});
  model.primary_wires.push_back({at(east, 9), at(east + 40, 9)});
  return model;
}

TEST(ClassifyKeptPoints, HeaderBoundsThatDoNotHoldThePoints) {
  scene::Options options;
  options.poles = 2;
  const std::string base = (work_dir() / "scene.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, base).has_value());
  const double max_x = get_double(base, kMaxX), min_x = get_double(base, kMinX);
  const double min_z = get_double(base, kMinZ);

  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, double>> edits;
  };
  const std::vector<Case> cases = {
      // 1 cm tighter than the points on the longest axis, at both ends.
      {"tighter", {{kMaxX, max_x - 0.01}, {kMinX, min_x + 0.01}}},
      // Flat on one axis: the writer needs a cube with volume.
      {"flat", {{kMaxZ, min_z}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = (work_dir() / (std::string(c.name) + ".copc.laz")).string();
    fs::copy_file(base, in, fs::copy_options::overwrite_existing);
    for (const auto& [at, value] : c.edits) put_double(in, at, value);
    const std::string out = (work_dir() / (std::string(c.name) + "-out.copc.laz")).string();
    const Outcome run = classify(in, out, scene::model(options).value());
    expect_done_with_every_point(run, in, out);
  }
}

// Clouds without extent on one or more axes, large enough for an octree two
// levels deep, where a point on a face shared by several nodes can land below
// ancestors that hold none: every point is read from the input and found in
// the output, whose header tells the points' own extent.
TEST(ClassifyKeptPoints, CloudsFlatOnAnAxis) {
  struct Shape {
    const char* name;
    bool flat[3];
  };
  const Shape shapes[] = {{"flat z", {false, false, true}},
                          {"one x line", {false, true, true}},
                          {"identical points", {true, true, true}},
                          {"one column", {true, true, false}}};
  constexpr int kPoints = 40961;
  const std::string wkt = crs::epsg_definition(32617).value().wkt;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string in = (work_dir() / "flat-cloud.copc.laz").string();
    {
      std::vector<las::Point> points;
      auto extent = las::LasBounds::empty();
      for (int i = 0; i < kPoints; ++i) {
        las::Point p;
        const double base[3] = {500000, 4400000, 250};
        const std::int64_t n = i;
        const std::int64_t steps[3] = {n * 7919 % 2001, n * 104729 % 2003, n * 1299709 % 1999};
        double c[3];
        for (int a = 0; a < 3; ++a)
          c[a] = base[a] + (shape.flat[a] ? 0 : 0.01 * static_cast<double>(steps[a]));
        p.x = c[0];
        p.y = c[1];
        p.z = c[2];
        p.return_number = p.number_of_returns = 1;
        p.gps_time = 0.0;
        extent.include(p.x, p.y, p.z);
        points.push_back(p);
      }
      las::LasHeader header;
      header.version_major = 1;
      header.version_minor = 4;
      header.point_format = las::PointFormat::from_id(6).value();
      header.scale = {0.01, 0.01, 0.01};
      header.offset = {500000, 4400000, 0};
      header.bounds = extent;
      las::Vlr v;
      v.user_id = "LASF_Projection";
      v.record_id = 2112;
      v.data.assign(wkt.begin(), wkt.end());
      header.vlrs.push_back(v);
      auto writer = copc::CopcWriter::create(OutputFile::create(in).value(), header,
                                             las::widen_flat_axes(extent, header.scale));
      ASSERT_TRUE(writer.has_value()) << writer.error().message();
      std::size_t k = 0;
      auto written = writer->write(
          [&]() -> std::optional<las::Point> {
            if (k == points.size()) return std::nullopt;
            return points[k++];
          },
          points.size());
      ASSERT_TRUE(written.has_value()) << written.error().message();
    }
    ASSERT_EQ(read_cloud(in).points, static_cast<std::uint64_t>(kPoints));
    const std::string out = (work_dir() / "flat-cloud-out.copc.laz").string();
    ClassificationModel model;
    model.classes = scene::requested_codes();
    const Outcome run = classify(in, out, model);
    expect_done_with_every_point(run, in, out);
    auto reader = copc::CopcReader::open(out);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->header().bounds, read_cloud(out).extent);
  }
}

// With a scale of 1e-7 the stored integers reach about 214 m from the
// offset: a pole and a wire 1 km away lie beyond them and hold no point of
// the file; they must not fail the run, and the features near the points are
// still found.
TEST(ClassifyKeptPoints, FeaturesBeyondTheStoredRangeAreNoFailure) {
  scene::Options options;
  options.poles = 2;
  options.scale = 1e-7;
  const std::string in = (work_dir() / "fine.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, in).has_value());
  const std::string out = (work_dir() / "fine-out.copc.laz").string();
  for (double east : {1000.0, -1000.0, 214.5}) {
    SCOPED_TRACE(east);
    const Outcome run = classify(in, out, with_far_features(options, east));
    expect_done_with_every_point(run, in, out);
    // The scene's own poles were found.
    bool poles_found = false;
    for (const auto& e : run.events) {
      if (e.message && e.message->rfind("Phase 1 complete: ", 0) == 0) {
        poles_found = *e.message != "Phase 1 complete: 0 pole points classified";
      }
    }
    EXPECT_TRUE(poles_found);
  }
}

// Zeroes the point count a layered chunk starts with, in the node read last.
// Makes the chunk of the `which`-th node in file order (the last one when
// `which` is past the end) claim no records, and answers how many points a
// reading in file order yields before it.
std::uint64_t damage_chunk(const std::string& path, std::size_t which) {
  auto reader = copc::CopcReader::open(path);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // offset, points
  for (const auto& [key, entry] : reader->hierarchy()) {
    if (entry.point_count > 0) {
      chunks.emplace_back(entry.offset, static_cast<std::uint64_t>(entry.point_count));
    }
  }
  std::sort(chunks.begin(), chunks.end());
  which = std::min(which, chunks.size() - 1);
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < which; ++i) before += chunks[i].second;
  // The first record of format 6 is stored raw (30 bytes), then the count.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(chunks[which].first + 30));
  const char zero[4] = {0, 0, 0, 0};
  f.write(zero, 4);
  return before;
}

void damage_last_chunk(const std::string& path) {
  (void)damage_chunk(path, std::numeric_limits<std::size_t>::max());
}

TEST(ClassifyKeptPoints, InputsThatCannotYieldEveryPointFail) {
  scene::Options options;
  options.poles = 2;
  const std::string chunk = (work_dir() / "damaged-chunk.copc.laz").string();
  const auto written = scene::write_copc(options, chunk);
  ASSERT_TRUE(written.has_value());
  damage_last_chunk(chunk);

  struct Case {
    std::string path;
    std::string total;
    std::string why;
  };
  // Large enough to be read on several threads, damaged in the middle: the
  // count is that of the points before the damaged chunk in file order.
  scene::Options large_options;
  large_options.poles = 4;
  large_options.ground_spacing = scene::ground_spacing_for(large_options, 400'000);
  const std::string large = (work_dir() / "damaged-middle.copc.laz").string();
  const auto large_written = scene::write_copc(large_options, large);
  ASSERT_TRUE(large_written.has_value());
  ASSERT_GT(large_written->points, 300'000u);
  const std::uint64_t before = damage_chunk(large, 5);
  ASSERT_GT(before, 0u);

  const std::vector<Case> cases = {
      // The root hierarchy page is cut short: some nodes cannot be reached.
      {kFixtures + "/broken/copc-root-page-size-not-multiple-of-32.copc.laz", "1065",
       "the file's hierarchy reaches "},
      {chunk, std::to_string(written->points), "holds 0 points, its hierarchy entry"},
      {large, std::to_string(large_written->points), "holds 0 points, its hierarchy entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string out = (work_dir() / "damaged-out.copc.laz").string();
    fs::remove(out);
    ClassificationModel model;
    model.classes = scene::requested_codes();
    const Outcome run = classify(c.path, out, model);
    ASSERT_FALSE(run.result.has_value());
    const std::string& error = run.result.error();
    EXPECT_EQ(error.rfind("Failed to read input points: ", 0), 0u) << error;
    EXPECT_NE(error.find(" of " + c.total + " points could be read: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    if (c.path == large) {
      EXPECT_NE(error.find(": " + std::to_string(before) + " of "), std::string::npos) << error;
    }
    for (const auto& e : run.events) EXPECT_NE(e.status, "done");
    // Nothing is left at the output path.
    EXPECT_FALSE(fs::exists(out));
  }
}

// A classifier of the points of a file with `header`: no pole points, and
// `wires` for the wire classes.
struct Classifier {
  Classifier(const las::LasHeader& header, std::vector<WireSegment> wires)
      : segments(std::move(wires)),
        grid(build_segment_grid(segments, 1.0)),
        classifier(refs(header)) {}
  Classifier(const Classifier&) = delete;

  PointClassifier::Refs refs(const las::LasHeader& header) const {
    PointClassifier::Refs r;
    r.transform = FileTransform::of(header);
    r.poles = &poles;
    r.grid = &grid;
    r.segments = &segments;
    return r;
  }

  const PoleVoxelSet poles;
  const std::vector<WireSegment> segments;
  const SegmentGrid grid;
  const PointClassifier classifier;
};

// A writer whose preparer the classifying source needs; its file is not kept.
copc::CopcWriter unused_writer(const las::LasHeader& header) {
  return copc::CopcWriter::create(
             OutputFile::create((work_dir() / "unused.copc.laz").string()).value(), header)
      .value();
}

// The classifying reading, which runs after the scan has proved the file
// whole, stops at a chunk damaged since like the scan does: every point before
// it handed out in file order, then the chunk's error.
TEST(ClassifyKeptPoints, TheClassifyingReadingStopsAtADamagedChunk) {
  scene::Options options;
  options.poles = 4;
  options.ground_spacing = scene::ground_spacing_for(options, 400'000);
  const std::string in = (work_dir() / "damaged-second-reading.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, in).has_value());
  std::vector<las::Point> want;
  {
    auto reader = copc::CopcReader::open(in).value();
    auto it = reader.points(copc::LodSelection::All(), copc::BoundsSelection::All()).value();
    while (auto p = it.next().value()) want.push_back(std::move(*p));
  }
  const std::uint64_t before = damage_chunk(in, 12);

  auto reader = copc::CopcReader::open(in).value();
  const las::LasHeader header = reader.header();
  const std::uint64_t total = header.number_of_points;
  ASSERT_GT(before, progress_interval(total));
  ASSERT_LT(before, total);
  const Classifier classify_with(header, {});
  const PointClassifier& classifier = classify_with.classifier;
  auto writer = unused_writer(header);
  // Nodes decoded whole, and nodes decoded and handed on in pieces, as the
  // large nodes of a large survey are.
  for (const std::uint64_t piece : {kPiecePoints, std::uint64_t{1000}}) {
    SCOPED_TRACE(piece);
    std::vector<ClassificationProgress> events;
    const RecordingSink sink(events);
    const std::string file = in;
    auto points =
        ClassifiedPoints::open(reader, classifier, writer.preparer(total), sink, file, piece)
            .value();
    std::uint64_t handed = 0;
    bool same = true;
    while (const copc::PreparedPoint* p = points->next().point) {
      const las::Point& w = want[handed++];
      same = same && p->x == w.x && p->y == w.y && p->z == w.z;
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(handed, before);
    EXPECT_EQ(points->processed(), before);
    EXPECT_FALSE(points->cancelled());
    ASSERT_TRUE(points->read_error());
    EXPECT_NE(points->read_error()->find("holds 0 points, its hierarchy entry"), std::string::npos)
        << *points->read_error();
    // It stays at its end.
    EXPECT_EQ(points->next().point, nullptr);
    // Progress went out as the points were taken, the last for a whole interval.
    const std::uint64_t interval = progress_interval(total);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message,
              "Classifying & writing: " +
                  format_fixed(static_cast<double>(before / interval * interval) / 1e6, 1) +
                  "M / " + format_fixed(static_cast<double>(total) / 1e6, 1) + "M points");
  }
}

// A node larger than the piece is decoded and handed on in pieces: every
// point comes out classified and prepared exactly as a reading point by point
// gives it, in the same order; a damaged node larger than the piece stops the
// reading after every point before it, with the chunk's error.
TEST(ClassifyKeptPoints, NodesReadInPiecesGiveThePointByPointResult) {
  scene::Options options;
  options.poles = 4;
  options.ground_spacing = scene::ground_spacing_for(options, 400'000);
  const std::string in = (work_dir() / "pieces.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, in).has_value());

  auto reader = copc::CopcReader::open(in).value();
  const las::LasHeader header = reader.header();
  const std::uint64_t total = header.number_of_points;
  std::uint64_t largest = 0;
  for (const auto& [key, entry] : reader.hierarchy()) {
    largest = std::max(largest, static_cast<std::uint64_t>(entry.point_count));
  }
  ASSERT_GT(largest, 4096u);
  // A wide wire across the survey: many points change class.
  const las::LasBounds& b = header.bounds;
  const double mid = (b.min.z + b.max.z) / 2;
  const Classifier classify_with(
      header, build_wire_segments({{{b.min.x, b.min.y, mid}, {b.max.x, b.max.y, mid}}}, 14,
                                  (b.max.x - b.min.x) / 8));
  const PointClassifier& classifier = classify_with.classifier;
  auto writer = unused_writer(header);
  const copc::PointPreparer preparer = writer.preparer(total);
  const std::size_t length = preparer.record_length();

  // Point by point: each point's coordinates and prepared record.
  std::vector<las::Point> want_points;
  std::vector<std::uint8_t> want_records;
  std::uint64_t changed = 0;
  {
    auto it = reader.points(copc::LodSelection::All(), copc::BoundsSelection::All()).value();
    copc::PreparedPoint prepared;
    std::vector<std::uint8_t> record(length);
    while (auto p = it.next().value()) {
      const std::uint8_t before = p->classification;
      classifier.apply(*p);
      changed += p->classification != before;
      ASSERT_FALSE(preparer.prepare(*p, prepared, record.data()));
      want_points.push_back(*p);
      want_records.insert(want_records.end(), record.begin(), record.end());
    }
  }
  ASSERT_EQ(want_points.size(), total);
  ASSERT_GT(changed, 0u);

  auto read = [&](std::uint64_t piece) {
    std::vector<ClassificationProgress> events;
    const RecordingSink sink(events);
    const std::string file = in;
    auto points = ClassifiedPoints::open(reader, classifier, preparer, sink, file, piece).value();
    std::uint64_t handed = 0;
    std::uint64_t differing = 0;
    for (copc::PreparedRef p = points->next(); p.point != nullptr; p = points->next()) {
      if (handed >= want_points.size()) return std::make_pair(handed + 1, points->read_error());
      const las::Point& w = want_points[handed];
      const bool same = p.point->x == w.x && p.point->y == w.y && p.point->z == w.z &&
                        std::memcmp(p.record, want_records.data() + handed * length, length) == 0;
      differing += !same;
      ++handed;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(points->processed(), handed);
    return std::make_pair(handed, points->read_error());
  };
  for (const std::uint64_t piece : {kPiecePoints, std::uint64_t{4096}, std::uint64_t{1000}}) {
    SCOPED_TRACE(piece);
    const auto [handed, error] = read(piece);
    EXPECT_EQ(handed, total);
    EXPECT_FALSE(error) << *error;
  }

  // The largest node after the first, damaged.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // offset, points
  for (const auto& [key, entry] : reader.hierarchy()) {
    if (entry.point_count > 0) {
      chunks.emplace_back(entry.offset, static_cast<std::uint64_t>(entry.point_count));
    }
  }
  std::sort(chunks.begin(), chunks.end());
  std::size_t which = 1;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].second > chunks[which].second) which = i;
  }
  ASSERT_GT(chunks[which].second, 4096u);
  const std::uint64_t before = damage_chunk(in, which);
  auto damaged = copc::CopcReader::open(in).value();
  std::swap(reader, damaged);
  for (const std::uint64_t piece : {std::uint64_t{4096}, std::uint64_t{1000}}) {
    SCOPED_TRACE(piece);
    const auto [handed, error] = read(piece);
    EXPECT_EQ(handed, before);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("holds 0 points, its hierarchy entry"), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace tvx::classify
