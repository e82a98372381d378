/*
 * Tests Projection and Transformer against PROJ's cs2cs command-line tool and against two LAS
 * fixtures. Definitions come from the EPSG table, points are transformed in place, and results are
 * compared within linear or angular tolerances. Further cases check degrees with longitude first,
 * that transform_point never reuses a transform for the wrong pair, round trips, refused
 * definitions and their messages, a failing point left unchanged, and ballpark detection.
 */
#include "crs/projection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crs/epsg_table.hpp"
#include "las/reader.hpp"

namespace tvx::crs {
namespace {

using Point = std::array<double, 3>;

// Records a failure that does not stop the test and returns an empty string, so the caller still
// runs and its own assertion on from_proj4 reports the problem.
std::string proj4_of(std::uint16_t code) {
  auto def = epsg_definition(code);
  EXPECT_TRUE(def.has_value()) << code;
  return def ? def->proj4 : std::string();
}

// PROJ's own command-line transform of `points`, for comparison.
std::vector<Point> cs2cs(const std::string& from, const std::string& to,
                         const std::vector<Point>& points) {
  // The seed and the test name go into the file name so that different tests do not write to the
  // same input file.
  const std::string input = std::string(TVX_BINARY_DIR) + "/crs_cs2cs_input_" +
                            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  {
    std::ofstream out(input);
    // With 17 significant digits each double survives the trip through text exactly, so cs2cs sees
    // the same inputs as the transformer.
    out.precision(17);
    for (const Point& p : points) out << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
  }
  // The definitions are left unquoted so the shell splits them into the separate +key=value
  // arguments cs2cs expects. The -f %.12f flag prints twelve decimals, which is enough for the
  // 1e-8 degree comparison.
  const std::string command = "cs2cs -f %.12f " + from + " +to " + to + " < " + input;
  std::vector<Point> result;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return result;
  char line[512];
  // A line that does not parse as three numbers fails the test but is still pushed, so the output
  // stays index-aligned with the input points.
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    Point p{};
    in >> p[0] >> p[1] >> p[2];
    EXPECT_FALSE(in.fail()) << "cs2cs printed: " << line;
    result.push_back(p);
  }
  // pclose returns the command's exit status, so a nonzero status from cs2cs fails the test.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::remove(input.c_str());
  return result;
}

void expect_same_as_cs2cs(std::uint16_t from_code, std::uint16_t to_code,
                          const std::vector<Point>& points) {
  SCOPED_TRACE(std::to_string(from_code) + " -> " + std::to_string(to_code));
  const std::string from = proj4_of(from_code);
  const std::string to = proj4_of(to_code);
  auto source = Projection::from_proj4(from);
  auto target = Projection::from_proj4(to);
  ASSERT_TRUE(source.has_value()) << source.error().message;
  ASSERT_TRUE(target.has_value()) << target.error().message;
  auto transformer = Transformer::create(*source, *target);
  ASSERT_TRUE(transformer.has_value()) << transformer.error().message;

  const std::vector<Point> expected = cs2cs(from, to, points);
  // This check guards the indexing of expected in the loop below.
  ASSERT_EQ(expected.size(), points.size());
  // 1 mm in linear units (metres or feet; stricter for feet), 1e-8 in degrees.
  const double tolerance = target->is_geographic() ? 1e-8 : 1e-3;
  for (std::size_t i = 0; i < points.size(); ++i) {
    Point p = points[i];
    auto ok = transformer->transform(p[0], p[1], p[2]);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_NEAR(p[0], expected[i][0], tolerance) << "point " << i;
    EXPECT_NEAR(p[1], expected[i][1], tolerance) << "point " << i;
    // Heights are compared at 1e-3 whatever the target is, since a geographic target leaves z in
    // linear units.
    EXPECT_NEAR(p[2], expected[i][2], 1e-3) << "point " << i;
  }
}

TEST(Projection, TransformsLikeCs2cs) {
  // UTM 17N (WGS84) to geographic WGS84 and back, across the zone.
  expect_same_as_cs2cs(32617, 4326,
                       {{500000, 4201700, 10},
                        {500350.25, 4201795.5, 250},
                        {300000, 3000000, 0},
                        {700000, 5000000, -20},
                        {166021.4431, 1000, 0},
                        {833978.5569, 9329005.18, 100}});
  // The reverse direction uses longitudes near -81, the central meridian of zone 17, together with
  // points far from it.
  expect_same_as_cs2cs(4326, 32617,
                       {{-81, 37.962911619, 10},
                        {-84, 30, 0},
                        {-78.5, 45.25, 100},
                        {-80.123456789, 0.5, 0},
                        {-83.9, -10.75, 3}});
  // Ohio South, US survey feet, to UTM 17N on the same datum and on WGS84.
  const std::vector<Point> ohio = {{1968500, 100000, 800},
                                   {1800000, 350000, 900.5},
                                   {2200000, 600000, 0},
                                   {2400000.123, 250000.456, 12.5}};
  // Both Ohio South and 26917 are on NAD83, so no datum step is needed there; the WGS84 target
  // checks that the datum step also agrees with cs2cs.
  expect_same_as_cs2cs(3735, 26917, ohio);
  expect_same_as_cs2cs(3735, 32617, ohio);
}

// Reads every point of a fixture file. A point that fails to read fails the test and is skipped.
std::vector<Point> fixture_points(const std::string& relative) {
  std::vector<Point> points;
  auto reader = las::LasReader::open(std::string(TVX_FIXTURES_DIR) + "/" + relative);
  EXPECT_TRUE(reader.has_value()) << relative;
  if (!reader) return points;
  while (auto item = reader->next()) {
    EXPECT_TRUE(item->has_value());
    if (*item) points.push_back({(*item)->x, (*item)->y, (*item)->z});
  }
  return points;
}

TEST(Projection, RecoversTheUtmPointsOfAStatePlaneCopy) {
  // The Ohio South (ftUS) fixture holds the points of the UTM 16N fixture as
  // PDAL reprojected them, rounded to 0.01 ft; z was left alone.
  const std::vector<Point> ohio = fixture_points("crs/ohio-south-ftus-geotiff.las");
  const std::vector<Point> utm = fixture_points("crs/test_utm16.las");
  ASSERT_EQ(ohio.size(), 10u);
  ASSERT_EQ(utm.size(), ohio.size());
  auto source = Projection::from_proj4(proj4_of(3735));
  auto target = Projection::from_proj4(proj4_of(26916));
  ASSERT_TRUE(source && target);
  auto t = Transformer::create(*source, *target);
  ASSERT_TRUE(t.has_value());
  // Both systems are on NAD83, so PROJ should find an exact operation and no ballpark fallback.
  EXPECT_FALSE(t->is_ballpark());
  for (std::size_t i = 0; i < ohio.size(); ++i) {
    Point p = ohio[i];
    ASSERT_TRUE(t->transform(p[0], p[1], p[2]).has_value());
    // 0.005 m covers the fixture's rounding to 0.01 ft, which is at most 0.005 ft, or about 1.5
    // mm.
    EXPECT_NEAR(p[0], utm[i][0], 0.005) << i;
    EXPECT_NEAR(p[1], utm[i][1], 0.005) << i;
    // Exact equality holds because the operation here leaves z untouched, as PDAL did.
    EXPECT_EQ(p[2], ohio[i][2]) << i;
  }
}

TEST(Projection, GeographicCoordinatesAreDegreesLongitudeFirst) {
  auto wgs84 = Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto utm32 = Projection::from_proj4(proj4_of(32632));
  ASSERT_TRUE(wgs84 && utm32);
  EXPECT_TRUE(wgs84->is_geographic());
  EXPECT_EQ(utm32->kind(), Projection::Kind::Projected);

  // The central meridian of zone 32 on the equator is the false origin.
  double x = 9, y = 0, z = 0;
  ASSERT_TRUE(transform_point(*wgs84, *utm32, x, y, z).has_value());
  // Zone 32's central meridian is 9°E, so longitude 9 at latitude 0 lands on easting 500000 and
  // northing 0. A radian or latitude-first reading would give quite different numbers.
  EXPECT_NEAR(x, 500000, 1e-6);
  EXPECT_NEAR(y, 0, 1e-6);
  EXPECT_EQ(z, 0);

  // And back to degrees, not radians.
  auto back = Transformer::create(*utm32, *wgs84);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->transform(x, y, z).has_value());
  EXPECT_NEAR(x, 9, 1e-10);
  EXPECT_NEAR(y, 0, 1e-10);
}

TEST(Projection, OneCallFormFollowsThePairItIsGiven) {
  // The one-call form reuses the last transform of the thread; switching
  // pairs must never apply a stale one.
  auto wgs84 = Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto utm31 = Projection::from_proj4(proj4_of(32631));
  auto utm32 = Projection::from_proj4(proj4_of(32632));
  ASSERT_TRUE(wgs84 && utm31 && utm32);
  // Within each round, every call uses a different pair from the call before, so the cached
  // transformer must be rebuilt every time.
  for (int round = 0; round < 2; ++round) {
    for (const auto* target : {&*utm31, &*utm32}) {
      // 3°E and 9°E are the central meridians of zones 31 and 32, so both map to easting 500000. A
      // stale transformer from the other zone would land 6° away.
      double x = target == &*utm31 ? 3 : 9, y = 0, z = 0;
      ASSERT_TRUE(transform_point(*wgs84, *target, x, y, z).has_value());
      EXPECT_NEAR(x, 500000, 1e-6);
      ASSERT_TRUE(transform_point(*target, *wgs84, x, y, z).has_value());
      EXPECT_NEAR(x, target == &*utm31 ? 3 : 9, 1e-9);
    }
  }
}

TEST(Projection, RoundTripStaysWithinAMillimetre) {
  auto utm = Projection::from_proj4(proj4_of(26916));
  auto geo = Projection::from_proj4(proj4_of(4269));
  ASSERT_TRUE(utm && geo);
  auto there = Transformer::create(*utm, *geo);
  auto back = Transformer::create(*geo, *utm);
  ASSERT_TRUE(there && back);
  for (const Point& start : {Point{500000, 3800000, 1}, Point{288000.5, 4649999.25, 200}}) {
    Point p = start;
    ASSERT_TRUE(there->transform(p[0], p[1], p[2]).has_value());
    // These bounds show that the intermediate values are degrees and not metres.
    EXPECT_LT(std::abs(p[0]), 180);
    EXPECT_LT(std::abs(p[1]), 90);
    ASSERT_TRUE(back->transform(p[0], p[1], p[2]).has_value());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], start[i], 1e-3);
  }
}

TEST(Projection, RefusedDefinitionsCarryTheLibraryMessage) {
  struct Case {
    const char* definition;
    const char* message_part;
  };
  // Each message_part is a fragment expected in PROJ's text once error_message has removed the
  // function prefix.
  const Case cases[] = {
      {"+proj=utm +zone=99 +datum=WGS84", "Invalid value for zone"},
      {"+proj=nonsense +datum=WGS84", "Unknown projection"},
      {"+proj=longlat +datum=NOPE", "datum"},
      {"not a projection at all", "unrecognized format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto p = Projection::from_proj4(c.definition);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().message.find(c.message_part), std::string::npos) << p.error().message;
    // A nonzero code shows that every case fails inside proj_create and not at the proj_is_crs
    // check, which reports code 0.
    EXPECT_NE(p.error().code, 0);
    // Calling rfind at position 0 tests whether the debug form starts with this prefix.
    EXPECT_EQ(p.error().debug().rfind("ProjError { code: ", 0), 0u) << p.error().debug();
  }
}

TEST(Projection, UntransformablePointFailsAndStaysUnchanged) {
  auto geo = Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto merc = Projection::from_proj4("+proj=merc +datum=WGS84 +no_defs");
  ASSERT_TRUE(geo && merc);
  auto t = Transformer::create(*geo, *merc);
  ASSERT_TRUE(t.has_value());
  double x = 10, y = 95, z = 5;  // no such latitude
  auto r = t->transform(x, y, z);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  // transform writes back only on success, so all three coordinates keep their inputs.
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 95);
  EXPECT_EQ(z, 5);
  // The transformer keeps working after a failure.
  y = 45;
  // transform resets the operation's errno before each call, so the earlier failure does not make
  // this one fail.
  EXPECT_TRUE(t->transform(x, y, z).has_value());
}

TEST(Projection, DatumFreeFallbackIsReported) {
  auto a = Projection::from_proj4("+proj=longlat +ellps=GRS80 +no_defs");
  auto b = Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto c = Projection::from_proj4(proj4_of(32617));
  ASSERT_TRUE(a && b && c);
  auto unknown_datum = Transformer::create(*a, *b);
  auto same_datum = Transformer::create(*b, *c);
  ASSERT_TRUE(unknown_datum && same_datum);
  // GRS80 without a datum gives PROJ no known path to WGS84, so only a ballpark operation exists.
  // UTM 17N on WGS84 shares the datum of b.
  EXPECT_TRUE(unknown_datum->is_ballpark());
  EXPECT_FALSE(same_datum->is_ballpark());
}

}  // namespace
}  // namespace tvx::crs
