// Bounds scans (events, cancellation, skipped points) and the choice of the
// output header.

#include <gtest/gtest.h>

#include <cmath>

#include "convert/bounds_scan.hpp"
#include "convert/output_header.hpp"
#include "convert/test_support.hpp"
#include "crs/resolve.hpp"

namespace tvx::convert {
namespace {

using testing::Event;
using testing::RecordingSink;
using testing::TempDir;

TEST(BoundsScan, IntervalsAndPercents) {
  // The cases agree with a hundredth of the point count, never below 1000: 50000 points give 500,
  // which is raised to 1000.
  EXPECT_EQ(scan_interval(1000000), 10000u);
  EXPECT_EQ(scan_interval(50000), 1000u);
  EXPECT_EQ(scan_interval(10), 1000u);
  // The percents run from 2 at the start to 12 at the end: 1% of the points still gives 2, and 10%
  // gives 3.
  EXPECT_EQ(scan_percent(10000, 1000000), 2u);
  EXPECT_EQ(scan_percent(100000, 1000000), 3u);
  EXPECT_EQ(scan_percent(1000000, 1000000), 12u);
  EXPECT_EQ(scan_percent(0, 1), 2u);
}

TEST(BoundsScan, PlainScanReportsAndMeasures) {
  TempDir dir;
  const auto path = dir / "grid.las";
  testing::write_las(path, 1, 2500, testing::grid_point);
  RecordingSink sink;
  // With 2500 points the interval is 1000, so besides the opening event only 1000 and 2000
  // processed points are reported, at 6 and 10 percent; the scan ends before a report at 3000
  // could come.
  auto r = scan_bounds(path, sink, "key", 2500);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kept, 2500u);
  EXPECT_DOUBLE_EQ(r->bounds.min.x, 1000.0);
  EXPECT_DOUBLE_EQ(r->bounds.max.x, 1048.0);
  EXPECT_DOUBLE_EQ(r->bounds.max.z, 1.2);
  const auto ev = sink.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].message, "Scanning bounds...");
  EXPECT_EQ(ev[0].percent, 2u);
  EXPECT_EQ(ev[0].total, 2500u);
  EXPECT_EQ(ev[1].processed, 1000u);
  EXPECT_EQ(ev[1].percent, 6u);
  EXPECT_EQ(ev[2].processed, 2000u);
  EXPECT_EQ(ev[2].percent, 10u);
}

TEST(BoundsScan, CancelledAtTheFirstItem) {
  TempDir dir;
  const auto path = dir / "grid.las";
  testing::write_las(path, 1, 50, testing::grid_point);
  RecordingSink sink;
  // Cancelled before the scan starts: only the opening event is sent, and the sink is asked once,
  // at the first point read.
  sink.cancel();
  auto r = scan_bounds(path, sink, "key", 50);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, "Conversion cancelled");
  EXPECT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.checks(), 1u);
}

TEST(BoundsScan, ReadErrorsAndOpenErrors) {
  TempDir dir;
  const auto path = dir / "short.las";
  testing::write_las(path, 1, 20, testing::grid_point);
  // Point records cut away: the first read fails and ends the scan.
  std::filesystem::resize_file(path, 227 + 5);
  RecordingSink sink;
  // The file keeps its 227-byte header and 5 bytes, less than one record, so the very first read
  // fails and the error names point 1 of 20 with 0 records read.
  auto r = scan_bounds(path, sink, "key", 20);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message,
            "Failed to read input point 1 of 20: the file ends after 0 point records");

  r = scan_bounds(dir / "missing.las", sink, "key", 20);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_cancelled());
  // Only the prefix is compared; the rest of the message is not checked.
  EXPECT_EQ(r.error().message.rfind("Failed to open input: ", 0), 0u) << r.error().message;
}

TEST(BoundsScan, ReprojectedScanCountsFailedTransforms) {
  TempDir dir;
  const auto path = dir / "geo.las";
  // Longitude/latitude; the last 37 points have latitudes no projection takes.
  testing::write_las(path, 1, 137,
                     [](std::uint64_t i, las::Point& p) {
                       p.x = -84.0 + static_cast<double>(i) * 1e-4;
                       // Points 100 to 136, 37 of them, get latitude 95, past the pole, so their
                       // transforms fail and 100 points are kept.
                       p.y = i >= 100 ? 95.0 : 35.0;
                       p.z = 12.7;
                     },
                     {1e-7, 1e-7, 0.01});
  // The scan goes from WGS 84 longitude/latitude (EPSG 4326) to UTM zone 16 north (EPSG 32616).
  Reprojection rp{crs::projection_for_epsg(4326, std::nullopt).value(),
                  crs::projection_for_epsg(32616, std::nullopt).value()};
  RecordingSink sink;
  auto r = scan_reprojected_bounds(path, sink, "key", 137, rp);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kept, 100u);
  EXPECT_GT(r->bounds.min.x, 600000.0);
  const auto ev = sink.events();
  // 137 points fall short of the 1000-point interval, so only the opening event and the skip
  // warning arrive; the warning carries total 0 and percent 13.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].message, "Scanning reprojected bounds...");
  EXPECT_EQ(ev[1].message, "Warning: 37 points skipped (transform error)");
  EXPECT_EQ(ev[1].percent, 13u);
  EXPECT_EQ(ev[1].total, 0u);

  // A whole run of records read together none of which transforms adds
  // nothing to the bounds.
  const auto far = dir / "far.las";
  testing::write_las(far, 1, 40000,
                     [](std::uint64_t i, las::Point& p) {
                       p.x = -84.0 + static_cast<double>(i % 1000) * 1e-4;
                       // Points 20000 to 39999 fail, and x repeats every 1000 points, so the kept
                       // half holds the same smallest longitude and min.x equals the first scan's.
                       p.y = i >= 20000 ? 95.0 : 35.0;
                       p.z = 12.7;
                     },
                     {1e-7, 1e-7, 0.01});
  auto f = scan_reprojected_bounds(far, sink, "key", 40000, rp);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->kept, 20000u);
  EXPECT_EQ(f->bounds.min.x, r->bounds.min.x);
  // The x and y bounds must stay within the ordinary UTM range near latitude 35, so nothing from
  // the failed points reaches the extent.
  EXPECT_LT(f->bounds.max.x, 1e7);
  EXPECT_GT(f->bounds.min.y, 3e6);
  EXPECT_LT(f->bounds.max.y, 5e6);
}

// A header of point format 1 and version 1.2 whose extent is the cube from 10 to 20 on each axis.
las::LasHeader box_header() {
  las::LasHeader h;
  h.version_minor = 2;
  h.point_format = las::PointFormat::from_id(1).value();
  h.bounds = {{10, 10, 10}, {20, 20, 20}};
  return h;
}

TEST(OutputHeader, KeepsTheInputHeaderOnlyWhenItHoldsEveryPointAndTellsTheirExtent) {
  const las::LasHeader input = box_header();
  struct Case {
    const char* name;
    las::LasBounds scanned;
    std::optional<std::string> wkt;
    bool kept;
  };
  // Each case gives scanned bounds, an optional WKT, and whether the input header is kept with
  // only its bounds replaced.
  const Case cases[] = {
      {"inside", {{12, 12, 12}, {18, 18, 18}}, std::nullopt, true},
      {"equal", {{10, 10, 10}, {20, 20, 20}}, std::nullopt, true},
      // Within the old 1e-6 tolerance, yet outside the cube the header gives.
      {"just above max", {{10, 10, 10}, {20.0000005, 20, 20}}, std::nullopt, false},
      {"just below min", {{10, 9.9999995, 10}, {20, 20, 20}}, std::nullopt, false},
      {"NaN", {{NAN, 10, 10}, {20, 20, 20}}, std::nullopt, false},
      {"a CRS text to attach", {{12, 12, 12}, {18, 18, 18}}, "GEOGCS[\"x\"]", false},
  };
  for (const Case& c : cases) {
    // Each scan reports 5 points.
    auto h = choose_output_header(input, ScanResult{c.scanned, 5}, c.wkt, false);
    ASSERT_TRUE(h) << c.name << ": " << h.error();
    if (c.kept) {
      // Only the bounds change, to those of the points.
      las::LasHeader expected = input;
      expected.bounds = c.scanned;
      EXPECT_EQ(*h, expected) << c.name;
    } else {
      // A header built anew still keeps the input's scale and offset.
      EXPECT_EQ(h->scale, input.scale) << c.name;
      EXPECT_EQ(h->offset, input.offset) << c.name;
      // NaN bounds compare unequal even to themselves, so only their acceptance is checked.
      if (!std::isnan(c.scanned.min.x)) {
        EXPECT_EQ(h->bounds, c.scanned) << c.name;
      }
    }
  }
}

// Validators compare the header with the points: a flat axis keeps its single
// value (the writer's cube is widened apart from the header), with and
// without reprojection.
TEST(OutputHeader, FlatAxesKeepThePointsExtent) {
  las::LasHeader one_point = box_header();
  one_point.scale = {0.01, 0.01, 0.1};
  one_point.bounds = {{5, 6, 7}, {5, 6, 7}};
  // A single point gives equal min and max, and the header keeps that zero-width extent.
  auto h = choose_output_header(one_point, ScanResult{one_point.bounds, 1}, std::nullopt, false);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->bounds, one_point.bounds);
  const las::LasBounds flat_z{{12, 12, 3}, {18, 18, 3}};
  h = choose_output_header(box_header(), ScanResult{flat_z, 9}, std::nullopt, false);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->bounds, flat_z);
  // The same flat z survives when a WKT is attached and the reprojection flag is set.
  h = choose_output_header(box_header(), ScanResult{flat_z, 9}, "PROJCS[\"t\"]", true);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->bounds, flat_z);
}

TEST(OutputHeader, ReprojectedGridFollowsTheTargetUnit) {
  const las::LasHeader input = box_header();
  const ScanResult scan{{{12.7, 34.2, -12.5}, {15.0004, 40, 3}}, 5};
  auto h = choose_output_header(input, scan, "PROJCS[\"t\"]", true);
  ASSERT_TRUE(h) << h.error();
  // The offset is each axis's minimum rounded down to a whole unit: 12.7 becomes 12, 34.2 becomes
  // 34 and -12.5 becomes -13.
  EXPECT_EQ(h->offset, (las::Vector3{12, 34, -13}));
  // With offset 12 and scale 0.001, the x value 15.0004 lands on the grid at 15.000.
  EXPECT_EQ(h->scale, (las::Vector3{0.001, 0.001, 0.001}));
  // Bounds are where the extreme points land on the grid.
  EXPECT_NEAR(h->bounds.max.x, 15.0, 1e-9);
  // The WKT is attached as the last VLR, under LAS record id 2112, which holds OGC coordinate
  // system WKT.
  EXPECT_EQ(h->vlrs.back().record_id, 2112);

  auto geo = crs::projection_for_epsg(4326, std::nullopt).value();
  auto utm = crs::projection_for_epsg(32616, std::nullopt).value();
  const las::LasBounds small{{-84.5, 35.2, 0}, {-83.1, 36.9, 0}};
  const las::LasBounds wide{{-125.0, 24.0, 0}, {-66.0, 50.0, 0}};
  const las::LasBounds world{{-180.0, -90.0, 0}, {180.0, 90.0, 0}};
  // For a geographic target the xy scale coarsens as the extent grows: 1e-8 for a region, 1e-7 for
  // a continent and 1e-6 for the world; the metric UTM target gets 0.001.
  EXPECT_EQ(reprojected_xy_scale(geo, small), 1e-8);
  EXPECT_EQ(reprojected_xy_scale(geo, wide), 1e-7);
  EXPECT_EQ(reprojected_xy_scale(geo, world), 1e-6);
  EXPECT_EQ(reprojected_xy_scale(utm, small), 0.001);
  // An xy scale passed in replaces the x and y scale, while z keeps 0.001.
  h = choose_output_header(input, scan, std::nullopt, true, 1e-8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->scale, (las::Vector3{1e-8, 1e-8, 0.001}));
}

}  // namespace
}  // namespace tvx::convert
