// Corridor geometry and the segment grid: the corner layout the wire test
// depends on, the strictness of its comparisons, and that the grid never hides
// a segment from a point inside its corridor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "classify/wires.hpp"

namespace tvx::classify {
namespace {

void expect_corners(const Corners& got, const std::array<std::pair<double, double>, 4>& want) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(got[i][0], want[i].first, 1e-12) << "corner " << i;
    EXPECT_NEAR(got[i][1], want[i].second, 1e-12) << "corner " << i;
    EXPECT_EQ(got[i][2], 0.0);
  }
}

TEST(CorridorCorners, AlongXReachesBeyondEachEndAndToEachSide) {
  expect_corners(corridor_corners({0, 0, 5}, {10, 0, 7}, 1.0),
                 {{{-1, 1}, {11, 1}, {11, -1}, {-1, -1}}});
}

TEST(CorridorCorners, DiagonalIsTurnedWithTheSegment) {
  const double h = std::sqrt(0.5);
  // u = (h, h), n = (-h, h) for d = 1.
  expect_corners(corridor_corners({0, 0, 0}, {1, 1, 0}, 1.0),
                 {{{-2 * h, 0}, {1, 1 + 2 * h}, {1 + 2 * h, 1}, {0, -2 * h}}});
}

TEST(CorridorCorners, CoincidentInXyGivesASquareAroundTheFirstPoint) {
  expect_corners(corridor_corners({3, 4, 0}, {3, 4, 9}, 0.5),
                 {{{2.5, 3.5}, {3.5, 3.5}, {3.5, 4.5}, {2.5, 4.5}}});
}

TEST(PointInQuad, InsideOutsideEdgesAndNaN) {
  const Corners square = corridor_corners({0, 0, 0}, {0, 0, 0}, 1.0);  // -1..1
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {
      {0, 0, true},   {0.99, -0.99, true}, {1.01, 0, false}, {0, 1.01, false},
      {-5, 0, false}, {0, -1, true},       {0, 1, false},  // y strict on both edges
      {-1, 0, true},  {1, 0, false},       {NAN, 0, false},  {0, NAN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_in_quad(square, c.x, c.y), c.inside) << c.x << "," << c.y;
  }
  // A rotated corridor: (0.5, 0.5) lies on the axis of (0,0)-(1,1); (1, 0) is
  // 0.707 to the side, outside a half-width of 0.5.
  const Corners diag = corridor_corners({0, 0, 0}, {1, 1, 0}, 0.5);
  EXPECT_TRUE(point_in_quad(diag, 0.5, 0.5));
  EXPECT_TRUE(point_in_quad(diag, -0.3, -0.3));  // within d beyond the start
  EXPECT_FALSE(point_in_quad(diag, 1.0, 0.0));
}

TEST(SegmentDistance, ClampsToTheEndsAndMeasuresIn3d) {
  const Vec3 s{0, 0, 0};
  const Vec3 v{10, 0, 0};
  EXPECT_DOUBLE_EQ(segment_distance_sq({5, 0, -0.5}, s, v, 100), 0.25);  // below the wire
  EXPECT_DOUBLE_EQ(segment_distance_sq({-3, 4, 0}, s, v, 100), 25);      // before the start
  EXPECT_DOUBLE_EQ(segment_distance_sq({13, 0, 4}, s, v, 100), 25);      // past the end
  // A degenerate segment measures to its start.
  EXPECT_DOUBLE_EQ(segment_distance_sq({1, 2, 2}, s, {0, 0, 0}, 0), 9);
  // A vertical segment: distance to the axis, not to the first point.
  EXPECT_DOUBLE_EQ(segment_distance_sq({0.3, 0, 5}, s, {0, 0, 10}, 100), 0.09);
  EXPECT_TRUE(std::isnan(segment_distance_sq({NAN, 0, 0}, s, v, 100)));
}

TEST(WireSegments, OnePerConsecutivePair) {
  const PolylineList lines = {
      {{0, 0, 0}, {3, 4, 12}, {3, 4, 0}},  // 2 segments, the second vertical
      {{9, 9, 9}},                         // none
      {},                                  // none
  };
  const auto segments = build_wire_segments(lines, 14, 0.3);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].class_code, 14);
  EXPECT_EQ(segments[0].radius, 0.3);
  EXPECT_DOUBLE_EQ(segments[0].length_sq, 169);  // 3D length
  EXPECT_EQ(segments[0].direction, (Vec3{3, 4, 12}));
  EXPECT_EQ(segments[1].start, (Vec3{3, 4, 12}));
  // Vertical run: the corridor is the square around the first point.
  expect_corners(segments[1].corners, {{{2.7, 3.7}, {3.3, 3.7}, {3.3, 4.3}, {2.7, 4.3}}});
}

std::set<std::pair<std::int64_t, std::int64_t>> cells_of(const SegmentGrid& grid,
                                                         std::uint32_t index) {
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t c = 0; c < grid.cell_count(); ++c) {
    for (std::uint32_t i : grid.list(c)) {
      if (i == index) out.insert({grid.cells()[c].cx, grid.cells()[c].cy});
    }
  }
  return out;
}

TEST(SegmentGrid, ShortSegmentFiledInTheCellsItsCorridorReaches) {
  const auto segments = build_wire_segments({{{0.1, 0.1, 0}, {0.5, 0.1, 0}}}, 1, 0.3);
  const SegmentGrid grid = build_segment_grid(segments, 0.6);
  const std::set<std::pair<std::int64_t, std::int64_t>> want = {{-1, -1}, {-1, 0}, {0, -1},
                                                                {0, 0},   {1, -1}, {1, 0}};
  EXPECT_EQ(cells_of(grid, 0), want);
  EXPECT_EQ(grid.lookup(0.3, 0.1).indices(), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(grid.lookup(5, 5).empty());
}

TEST(SegmentGrid, ListsAscendAndEmptyCases) {
  // Crossarm filed first, so a point in both corridors meets it first.
  auto segments = build_wire_segments({{{0, 0, 0}, {2, 0, 0}}}, 7, 0.3);
  auto wire = build_wire_segments({{{-5, 0, 0}, {5, 0, 0}}}, 9, 0.3);
  segments.insert(segments.end(), wire.begin(), wire.end());
  const SegmentGrid grid = build_segment_grid(segments, 0.6);
  EXPECT_EQ(grid.lookup(1.0, 0.0).indices(), (std::vector<std::uint32_t>{0, 1}));

  for (double size : {0.0, -1.0}) {
    const SegmentGrid none = build_segment_grid(segments, size);
    EXPECT_EQ(none.cell_count(), 0u);
    EXPECT_EQ(none.cell_size, 1.0);
    EXPECT_TRUE(none.lookup(1.0, 0.0).empty());
  }
  EXPECT_EQ(build_segment_grid({}, 0.6).cell_count(), 0u);
}

// Whatever the direction, every position inside a corridor finds its segment
// in its cell: the grid may file a segment in more cells than needed, never in
// fewer.
TEST(SegmentGrid, NeverHidesASegmentFromAPointInItsCorridor) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-40, 40);
  std::uniform_real_distribution<double> unit(0, 1);
  PolylineList lines;
  for (int i = 0; i < 60; ++i) {
    lines.push_back({{coord(rng), coord(rng), 0}, {coord(rng), coord(rng), 0}});
  }
  lines.push_back({{1, 1, 0}, {1, 30, 0}});   // along y
  lines.push_back({{-9, 2, 0}, {20, 2, 0}});  // along x
  const auto segments = build_wire_segments(lines, 1, 0.3);
  // The corridor's cell size, and the wider cells the classification files
  // segments in.
  for (double cell : {0.6, 2.4}) {
    const SegmentGrid grid = build_segment_grid(segments, cell);
    for (std::uint32_t i = 0; i < segments.size(); ++i) {
      const WireSegment& s = segments[i];
      for (int k = 0; k < 400; ++k) {
        // A position in the corridor's bounding box, kept when inside it.
        double lo[2] = {s.corners[0][0], s.corners[0][1]};
        double hi[2] = {lo[0], lo[1]};
        for (const Vec3& c : s.corners) {
          for (int axis = 0; axis < 2; ++axis) {
            lo[axis] = std::min(lo[axis], c[axis]);
            hi[axis] = std::max(hi[axis], c[axis]);
          }
        }
        const double x = lo[0] + unit(rng) * (hi[0] - lo[0]);
        const double y = lo[1] + unit(rng) * (hi[1] - lo[1]);
        if (!point_in_quad(s.corners, x, y)) continue;
        const auto list = grid.lookup(x, y);
        EXPECT_TRUE(std::find(list.begin(), list.end(), i) != list.end())
            << "segment " << i << " at " << x << "," << y << " cells of " << cell;
      }
    }
  }
}

// A segment without a finite box cannot be filed by cells; it is offered to
// every point, in its place in the index order.
TEST(SegmentGrid, SegmentWithoutAFiniteBoxIsACandidateEverywhere) {
  auto segments = build_wire_segments({{{0, 0, 0}, {2, 0, 0}}}, 1, 0.3);
  auto odd = build_wire_segments({{{1, 0, 0}, {1e308, 0, 0}}}, 2, INFINITY);
  auto wire = build_wire_segments({{{-5, 0, 0}, {5, 0, 0}}}, 3, 0.3);
  segments.insert(segments.end(), odd.begin(), odd.end());
  segments.insert(segments.end(), wire.begin(), wire.end());
  const SegmentGrid grid = build_segment_grid(segments, 0.6, XyBox{-10, -10, 10, 10});
  EXPECT_EQ(std::vector<std::uint32_t>(grid.everywhere().begin(), grid.everywhere().end()),
            (std::vector<std::uint32_t>{1}));
  const std::vector<std::pair<Vec3, std::vector<std::uint32_t>>> cases = {
      {{1, 0, 0}, {0, 1, 2}},  // in both filed corridors
      {{4, 0, 0}, {1, 2}},     // only the long wire's
      {{9, 9, 0}, {1}},        // in no cell
  };
  for (const auto& [at, want] : cases) {
    std::vector<std::uint32_t> seen;
    EXPECT_FALSE(grid.find_first(at[0], at[1], [&](std::uint32_t i) {
      seen.push_back(i);
      return false;
    }));
    EXPECT_EQ(seen, want) << at[0] << "," << at[1];
  }
  // The search stops at the first segment the test accepts.
  std::vector<std::uint32_t> seen;
  EXPECT_TRUE(grid.find_first(1, 0, [&](std::uint32_t i) {
    seen.push_back(i);
    return i == 1;
  }));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1}));
}

// A model point far from the survey (a swapped longitude and latitude, say)
// must not make the grid fill the whole way to it.
TEST(SegmentGrid, ClippedToTheFileExtent) {
  const auto segments =
      build_wire_segments({{{0, 0, 0}, {4.0e6, 3.0e6, 0}}, {{-100, 5, 0}, {100, 5, 0}}}, 1, 0.3);
  const SegmentGrid grid = build_segment_grid(segments, 0.6, XyBox{-10, -10, 10, 10});
  EXPECT_LT(grid.cell_count(), 2000u);
  EXPECT_EQ(grid.lookup(4.0, 3.0).indices(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(grid.lookup(-9.9, 5.0).indices(), std::vector<std::uint32_t>{1});
}

// A cell's list keeps its first index whole and each later one as the gap
// after the one before, in groups of seven bits: every group boundary of both
// reads back, and gaps of one take a byte each.
TEST(SegmentList, IndicesReadBackAcrossEveryGroupBoundary) {
  struct Case {
    std::vector<std::uint32_t> indices;
    std::size_t bytes;
  };
  const std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Case> cases = {
      {{0}, 1},
      {{0, 1, 2, 3, 4}, 5},
      {{127, 255, 256}, 1 + 1 + 1},
      {{128, 16'512, 16'513}, 2 + 2 + 1},
      {{16'383, 16'384, 2'113'536}, 2 + 1 + 3},
      {{2'097'152, 270'532'608}, 4 + 4},
      {{268'435'455, 268'435'456, top - 1, top}, 4 + 1 + 5 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.indices));
    std::vector<std::uint8_t> bytes(5 * c.indices.size());
    std::uint8_t* out = bytes.data();
    std::size_t counted = 0;
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      const std::uint32_t gap = i == 0 ? c.indices[0] : c.indices[i] - c.indices[i - 1] - 1;
      counted += SegmentList::encoded_size(gap);
      out = SegmentList::encode(gap, out);
    }
    EXPECT_EQ(static_cast<std::size_t>(out - bytes.data()), c.bytes);
    EXPECT_EQ(counted, c.bytes);
    EXPECT_EQ(SegmentList(bytes.data(), out).indices(), c.indices);
  }
  EXPECT_TRUE(SegmentList().empty());
  EXPECT_TRUE(SegmentList().indices().empty());
}

// The first segment whose corridor holds the point, by a plain scan of all.
std::optional<std::uint32_t> first_holding(const std::vector<WireSegment>& segments,
                                           const Vec3& p) {
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    const WireSegment& s = segments[i];
    if (point_in_quad(s.corners, p[0], p[1]) &&
        s.radius * s.radius > segment_distance_sq(p, s.start, s.direction, s.length_sq)) {
      return i;
    }
  }
  return std::nullopt;
}

// Past its budget the grid widens its cells; every point still meets the same
// first segment that holds it as in a plain scan of all, so the classes do
// not depend on the budget. Points are drawn on the corridors, where the
// order of the candidates decides.
TEST(SegmentGrid, PastItsBudgetWiderCellsFindTheSameFirstSegment) {
  const XyBox extent{0, 0, 200, 40};
  auto zig_zag = [](std::size_t vertices, bool diagonal) {
    Polyline line;
    for (std::size_t i = 0; i < vertices; ++i) {
      const double along = 40.0 * static_cast<double>(i) / static_cast<double>(vertices);
      line.push_back(diagonal ? Vec3{i % 2 == 0 ? 0.0 : 200.0, i % 2 == 0 ? along : 40 - along, 3}
                              : Vec3{i % 2 == 0 ? 0.0 : 200.0, along, 3});
    }
    return PolylineList{line};
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  PolylineList mixed;
  for (int i = 0; i < 300; ++i) {
    const double x = 200 * unit(rng), y = 40 * unit(rng);
    mixed.push_back({{x, y, 3}, {x + 30 * (unit(rng) - 0.5), y + 30 * (unit(rng) - 0.5), 3}});
  }
  mixed.push_back({{100, -1e6, 3}, {100, 1e6, 3}});  // crossing the extent in y, far beyond
  struct Case {
    const char* name;
    PolylineList lines;
  };
  const std::vector<Case> cases = {
      {"a wire zig-zagging along x", zig_zag(600, false)},
      {"a wire zig-zagging on both diagonals", zig_zag(600, true)},
      {"short wires and one long one", mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = build_wire_segments(c.lines, 1, 0.3);
    // A crossarm on top of the wires: met first wherever it holds a point.
    const auto arm = build_wire_segments({{{90, 20, 3}, {110, 20, 3}}}, 2, 0.6);
    segments.insert(segments.begin(), arm.begin(), arm.end());
    const SegmentGrid roomy = build_segment_grid(segments, 1.2, extent);
    const std::size_t budget = roomy.memory_bytes() / 8;
    const SegmentGrid tight = build_segment_grid(segments, 1.2, extent, budget);
    EXPECT_EQ(roomy.cell_size, 1.2);
    EXPECT_GT(tight.cell_size, 1.2);
    EXPECT_LE(tight.memory_bytes(), budget);

    std::size_t held = 0;
    for (int k = 0; k < 3000; ++k) {
      // On a random segment's axis, moved off it by up to twice its radius.
      const WireSegment& s = segments[rng() % segments.size()];
      const double t = unit(rng);
      const Vec3 p = {s.start[0] + t * s.direction[0] + 1.2 * (unit(rng) - 0.5),
                      s.start[1] + t * s.direction[1] + 1.2 * (unit(rng) - 0.5),
                      s.start[2] + 0.4 * (unit(rng) - 0.5)};
      if (p[0] < extent.min_x || p[0] > extent.max_x || p[1] < extent.min_y ||
          p[1] > extent.max_y) {
        continue;
      }
      const std::optional<std::uint32_t> want = first_holding(segments, p);
      held += want.has_value();
      for (const SegmentGrid* grid : {&roomy, &tight}) {
        std::optional<std::uint32_t> got;
        grid->find_first(p[0], p[1], [&](std::uint32_t i) {
          const WireSegment& w = segments[i];
          if (point_in_quad(w.corners, p[0], p[1]) &&
              w.radius * w.radius > segment_distance_sq(p, w.start, w.direction, w.length_sq)) {
            got = i;
            return true;
          }
          return false;
        });
        EXPECT_EQ(got, want) << p[0] << "," << p[1] << " cells of " << grid->cell_size;
      }
    }
    // The comparison means something only when most points are held.
    EXPECT_GT(held, 1000u);
  }
}

}  // namespace
}  // namespace tvx::classify
