// Large models give every point the class a plain reading of the rules
// gives it: each pole read with its own region query, each point tested
// against every wire segment in list order. The classification's indexes
// (the wire grid, the pole plan and its shared read of the file) may only
// make this cheaper, never change a class.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/dbscan.hpp"
#include "classify/pipeline.hpp"
#include "classify/poles.hpp"
#include "classify/projection.hpp"
#include "classify/testing/network.hpp"
#include "classify/testing/quiet_sink.hpp"
#include "classify/testing/scene.hpp"
#include "common/test_files.hpp"
#include "copc/reader.hpp"
#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"

namespace tvx::classify {
namespace {

namespace fs = std::filesystem;

// One folder for the whole test process, removed when the process ends.
const fs::path& work_dir() {
  static const testing::TempDir dir;
  return dir.path();
}

// Keeps the message that counts the pole points, in the caller's string (the
// run releases its sink before it returns).
class PoleCountSink final : public ClassificationSink {
 public:
  explicit PoleCountSink(std::string& message) : message_(message) {}
  void report_classification(ClassificationProgress p) const override {
    if (p.message && p.message->rfind("Phase 1 complete: ", 0) == 0) message_ = *p.message;
  }
  bool is_cancelled() const override { return false; }
  RunStop& run_stop() const override { return stop_; }

 private:
  std::string& message_;
  mutable RunStop stop_;
};

// The pole points the way the rules state them, one region query per pole.
PoleVoxelSet reference_poles(copc::CopcReader& reader, const PolylineList& poles,
                             const ClassifyParams& params, const FileTransform& transform) {
  PoleVoxelSet found;
  const double m = params.pole_search_margin;
  const double r = params.pole_axis_radius;
  for (const Polyline& pole : poles) {
    if (pole.size() < 2) continue;
    const Vec3& a = pole[0];
    const Vec3& b = pole[1];
    copc::Bounds box;
    box.min = {std::fmin(a[0], b[0]) - m, std::fmin(a[1], b[1]) - m, std::fmin(a[2], b[2]) - m};
    box.max = {std::fmax(a[0], b[0]) + m, std::fmax(a[1], b[1]) + m, std::fmax(a[2], b[2]) + m};
    auto query = reader.points(copc::LodSelection::All(), copc::BoundsSelection::Within(box));
    EXPECT_TRUE(query.has_value());
    const Corners search = corridor_corners(a, b, m);
    std::vector<Vec3> candidates;
    for (;;) {
      auto next = query->next();
      EXPECT_TRUE(next.has_value());
      if (!next || !next->has_value()) break;
      const las::Point& p = **next;
      if (point_in_quad(search, p.x, p.y)) candidates.push_back({p.x, p.y, p.z});
    }
    if (candidates.empty()) continue;
    const Corners axis = corridor_corners(a, b, r);
    const Vec3 dir = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double len_sq = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
    std::vector<bool> near(candidates.size());
    double zmin = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Vec3& c = candidates[i];
      near[i] =
          point_in_quad(axis, c[0], c[1]) && std::sqrt(segment_distance_sq(c, a, dir, len_sq)) < r;
      if (!std::isnan(c[2])) zmin = std::min(zmin, c[2]);
    }
    std::vector<Vec3> elevated;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i][2] >= zmin + params.min_pole_height) {
        elevated.push_back(candidates[i]);
        at.push_back(i);
      }
    }
    if (elevated.empty()) continue;
    const auto labels = dbscan_clusters(elevated, params.cluster_eps);
    const std::int32_t top = *std::max_element(labels.begin(), labels.end());
    for (std::int32_t c = 0; c <= top; ++c) {
      bool touches = false;
      for (std::size_t k = 0; k < elevated.size(); ++k) {
        touches = touches || (labels[k] == c && near[at[k]]);
      }
      for (std::size_t k = 0; k < elevated.size() && touches; ++k) {
        if (labels[k] == c) near[at[k]] = true;
      }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (near[i]) {
        found.insert(
            raw_coordinate_key(candidates[i][0], candidates[i][1], candidates[i][2], transform));
      }
    }
  }
  return found;
}

// A point with its class, as two files are compared: stored coordinates,
// GPS time, and the class.
using Classed = std::array<std::int64_t, 5>;

Classed classed(const las::Point& p, const FileTransform& t, std::uint8_t code) {
  const RawKey k = raw_coordinate_key(p.x, p.y, p.z, t);
  return {k.x, k.y, k.z, std::llround(p.gps_time.value_or(0) * 1e6), code};
}

// Every point of `input` with the class the rules give it, sorted.
std::vector<Classed> reference_classes(const std::string& input, const ClassificationModel& request,
                                       std::size_t* pole_points, std::size_t* wire_points) {
  auto reader = copc::CopcReader::open(input).value();
  const las::LasHeader header = reader.header();
  const auto code = crs::read_epsg_crs(header).value().horizontal;
  auto source = crs::Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs").value();
  auto target = crs::Projection::from_proj4(crs::epsg_definition(code).value().proj4).value();
  const double factor = linear_unit_factor(header);
  const ClassifyParams params = ClassifyParams::scaled(factor);
  const FileTransform transform = FileTransform::of(header);
  const ProjectedModel model = reproject_model(request, source, target, factor).value();
  const ClassificationCodes& codes = request.classes;

  const PoleVoxelSet poles = reference_poles(reader, model.poles, params, transform);
  *pole_points = poles.size();
  const std::vector<WireSegment> segments = build_model_segments(model, codes, params);
  // Each corridor's XY box, only to skip the exact test where it cannot hit.
  std::vector<std::array<double, 4>> boxes;
  for (const WireSegment& s : segments) {
    std::array<double, 4> b = {1e300, 1e300, -1e300, -1e300};
    for (const Vec3& c : s.corners) {
      b = {std::min(b[0], c[0]), std::min(b[1], c[1]), std::max(b[2], c[0]), std::max(b[3], c[1])};
    }
    boxes.push_back(b);
  }

  std::vector<Classed> out;
  auto points = reader.points(copc::LodSelection::All(), copc::BoundsSelection::All()).value();
  for (;;) {
    auto next = points.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value()) break;
    const las::Point& p = **next;
    std::uint8_t c = p.classification;
    if (poles.count(raw_coordinate_key(p.x, p.y, p.z, transform)) != 0) c = codes.poles;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const WireSegment& s = segments[i];
      const auto& b = boxes[i];
      if (p.x < b[0] || p.x > b[2] || p.y < b[1] || p.y > b[3]) continue;
      if (point_in_quad(s.corners, p.x, p.y) &&
          s.radius * s.radius >
              segment_distance_sq({p.x, p.y, p.z}, s.start, s.direction, s.length_sq)) {
        c = s.class_code;
        ++*wire_points;
        break;
      }
    }
    if (c == 12) c = 0;
    out.push_back(classed(p, transform, c));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Classed> classes_of(const std::string& path) {
  auto reader = copc::CopcReader::open(path).value();
  const FileTransform transform = FileTransform::of(reader.header());
  std::vector<Classed> out;
  auto points = reader.points(copc::LodSelection::All(), copc::BoundsSelection::All()).value();
  for (;;) {
    auto next = points.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value()) break;
    out.push_back(classed(**next, transform, (*next)->classification));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void append_model(ClassificationModel& to, const ClassificationModel& from) {
  auto add = [](ModelPolylineList& a, const ModelPolylineList& b) {
    a.insert(a.end(), b.begin(), b.end());
  };
  add(to.poles, from.poles);
  add(to.primary_wires, from.primary_wires);
  add(to.secondary_wires, from.secondary_wires);
  add(to.telecom_wires, from.telecom_wires);
  add(to.underbuilt_wires, from.underbuilt_wires);
  add(to.guy_wires, from.guy_wires);
  add(to.service_wires, from.service_wires);
  add(to.crossarms, from.crossarms);
}

TEST(ClassifyNetwork, SameClassForEveryPointAsAPlainReadingOfTheRules) {
  scene::Options options;
  options.poles = 6;
  options.ground_spacing = 0.3;
  const std::string input = (work_dir() / "survey.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, input).has_value());
  const ClassificationModel survey_model = scene::model(options).value();

  struct Case {
    const char* name;
    std::size_t survey_poles;       // of the survey's own model, kept
    scene::NetworkOptions network;  // added to the survey's own model
  };
  scene::NetworkOptions none;
  scene::NetworkOptions mid;
  mid.wires = 1500;
  mid.poles = 400;
  mid.spread = 3;
  mid.anchored = 0.6;
  mid.wire_length = 12;
  const std::vector<Case> cases = {
      // Two poles, whose regions hold fewer points than the file: each reads
      // its own.
      {"survey model, two poles", 2, none},
      // Many poles, most near the points: they share one read of the file.
      {"mid-size network", 6, mid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassificationModel model = survey_model;
    model.poles.resize(c.survey_poles);
    if (c.network.wires + c.network.poles > 0) {
      auto network = scene::network_model(input, c.network);
      ASSERT_TRUE(network.has_value()) << network.error();
      append_model(model, *network);
    }
    std::size_t pole_points = 0, wire_points = 0;
    const std::vector<Classed> want = reference_classes(input, model, &pole_points, &wire_points);
    // The comparison means something only when both tests hit.
    EXPECT_GT(pole_points, 100u);
    EXPECT_GT(wire_points, 1000u);

    const std::string output = (work_dir() / "classified.copc.laz").string();
    std::string pole_message;
    ClassificationJob job;
    job.sink = std::make_unique<PoleCountSink>(pole_message);
    job.input_path = input;
    job.output_path = output;
    job.model = model;
    auto result = classify_copc(std::move(job));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(pole_message,
              "Phase 1 complete: " + std::to_string(pole_points) + " pole points classified");

    const std::vector<Classed> got = classes_of(output);
    ASSERT_EQ(got.size(), want.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != want[i];
    EXPECT_EQ(differ, 0u);
  }
}

// However small the room of a shared read, and however far the points'
// spread misleads the planning of the runs (poles crossing the whole survey
// meet a strip of points where the reckoning expects a share of a square), the
// pole points are those of a plain reading, one query per pole.
TEST(ClassifyNetwork, PoleRunsOfAnyBudgetFindThePointsOfAPlainReading) {
  scene::Options options;
  options.poles = 6;
  options.ground_spacing = 0.5;
  const std::string input = (work_dir() / "pole-runs.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, input).has_value());
  auto reader = copc::CopcReader::open(input).value();
  const las::LasHeader header = reader.header();
  const las::LasBounds& b = header.bounds;
  const FileTransform transform = FileTransform::of(header);
  const ClassifyParams params = ClassifyParams::scaled(linear_unit_factor(header));

  // The survey's own poles among poles crossing it, low at one end and high
  // at the other.
  const auto code = crs::read_epsg_crs(header).value().horizontal;
  auto source = crs::Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs").value();
  auto target = crs::Projection::from_proj4(crs::epsg_definition(code).value().proj4).value();
  const ClassificationModel survey = scene::model(options).value();
  PolylineList poles = reproject_model(survey, source, target, 1.0).value().poles;
  for (int i = 0; i < 120; ++i) {
    const double y = b.min.y + (b.max.y - b.min.y) * i / 120.0;
    poles.insert(poles.begin() + 2 * (i % 4), {{b.min.x, y, b.min.z}, {b.max.x, y + 3, b.max.z}});
  }
  const PoleVoxelSet want = reference_poles(reader, poles, params, transform);
  EXPECT_GT(want.size(), 1000u);

  const QuietSink sink;
  struct Case {
    const char* name;
    PoleRunBudget budget;
  };
  const std::vector<Case> cases = {
      {"the pipeline's: one run", PoleRunBudget{}},
      // Runs of a few poles, one of which meets more points than its room and
      // is read again, pole by pole.
      {"a few poles a run", PoleRunBudget{20'000, 40'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_poles(reader, poles, params, transform, b, sink, c.budget);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == want) << got->size() << " pole points, " << want.size() << " wanted";
  }
}

}  // namespace
}  // namespace tvx::classify
