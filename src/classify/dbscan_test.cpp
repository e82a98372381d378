// The density clustering that decides which elevated points join a pole.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "classify/dbscan.hpp"

namespace tvx::classify {
namespace {

TEST(Dbscan, CorePointsNeedThreeNeighboursCountingThemselves) {
  // Two points at exactly eps: neighbours (<=), but each has only 2 in its
  // neighbourhood, so neither is a core point.
  EXPECT_EQ(dbscan_clusters({{0, 0, 0}, {0.2, 0, 0}}, 0.2), (std::vector<std::int32_t>{-1, -1}));
  // A third point makes the middle one a core point; the ends join its cluster.
  EXPECT_EQ(dbscan_clusters({{0, 0, 0}, {0.2, 0, 0}, {0.4, 0, 0}}, 0.2),
            (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_TRUE(dbscan_clusters({}, 0.2).empty());
}

TEST(Dbscan, ChainsThroughCorePointsAndSeparatesDistantGroups) {
  std::vector<Vec3> points;
  for (int i = 0; i < 10; ++i) points.push_back({0, 0, 0.1 * i});       // a column, 0.1 apart
  points.push_back({5, 0, 0});                                          // isolated: noise
  for (int i = 0; i < 4; ++i) points.push_back({10 + 0.05 * i, 0, 0});  // a second group
  const auto labels = dbscan_clusters(points, 0.15);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(labels[i], 0) << i;
  EXPECT_EQ(labels[10], -1);
  for (int i = 11; i < 15; ++i) EXPECT_EQ(labels[i], 1) << i;
}

TEST(Dbscan, NoisePointReachedLaterJoinsTheCluster) {
  // Point 0 is visited first and looks like noise (only 2 neighbours); the
  // cluster found from point 1 reaches it afterwards.
  const std::vector<Vec3> points = {{0, 0, 0}, {0.15, 0, 0}, {0.3, 0, 0}, {0.3, 0.1, 0}};
  EXPECT_EQ(dbscan_clusters(points, 0.16), (std::vector<std::int32_t>{0, 0, 0, 0}));
}

// The clustering as written first, every point against every other: the
// grid search must give the same labels on any cloud.
std::vector<std::int32_t> clusters_point_by_point(const std::vector<Vec3>& points, double eps) {
  const std::size_t n = points.size();
  auto around = [&](std::size_t i) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < n; ++j) {
      const double dx = points[i][0] - points[j][0];
      const double dy = points[i][1] - points[j][1];
      const double dz = points[i][2] - points[j][2];
      if (dx * dx + dy * dy + dz * dz <= eps * eps) out.push_back(j);
    }
    return out;
  };
  std::vector<std::int32_t> labels(n, -1);
  std::vector<bool> visited(n, false);
  std::int32_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    visited[i] = true;
    std::vector<std::size_t> seeds = around(i);
    if (seeds.size() < 3) continue;
    labels[i] = next;
    for (std::size_t k = 0; k < seeds.size(); ++k) {
      const std::size_t j = seeds[k];
      if (!visited[j]) {
        visited[j] = true;
        const auto more = around(j);
        if (more.size() >= 3) {
          for (std::size_t m : more) {
            if (std::find(seeds.begin(), seeds.end(), m) == seeds.end()) seeds.push_back(m);
          }
        }
      }
      if (labels[j] == -1) labels[j] = next;
    }
    ++next;
  }
  return labels;
}

TEST(Dbscan, SameLabelsAsComparingEveryPair) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(7);
  auto scatter = [&](Vec3 origin, double spread, int count) {
    std::uniform_real_distribution<double> d(-spread, spread);
    std::vector<Vec3> v;
    for (int i = 0; i < count; ++i) {
      v.push_back({origin[0] + d(rng), origin[1] + d(rng), origin[2] + d(rng)});
    }
    return v;
  };
  // Points on a lattice exactly eps apart (and at eps's multiples, where the
  // cells' edges fall).
  auto lattice = [](Vec3 origin, double step, int side) {
    std::vector<Vec3> v;
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j)
        for (int k = 0; k < side; ++k)
          v.push_back({origin[0] + i * step, origin[1] + j * step, origin[2] + k * step});
    return v;
  };
  auto join = [](std::vector<Vec3> a, const std::vector<Vec3>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Vec3> points;
    double eps;
  };
  const Case cases[] = {
      {"survey coordinates",
       join(scatter({512'345.0, 4'400'123.0, 250.0}, 3.0, 1500),
            scatter({512'349.0, 4'400'127.0, 256.0}, 0.4, 300)),
       0.3},
      {"lattice at eps", lattice({0, 0, 0}, 0.25, 9), 0.25},
      {"lattice at eps, not binary", lattice({-1.0, -1.0, -1.0}, 0.1, 9), 0.1},
      {"negative side of the origin", scatter({-0.2, -0.2, -0.2}, 0.5, 800), 0.07},
      {"coordinates that are not finite",
       join(scatter({1, 1, 1}, 0.2, 300),
            {{nan, 1, 1}, {1, inf, 1}, {1, 1, -inf}, {nan, nan, nan}, {1, 1, 1}}),
       0.05},
      {"far from the origin",
       join(scatter({3e13, 3e13, 0}, 1.0, 200), scatter({0, 0, 0}, 1.0, 200)), 0.2},
      {"eps zero: identical points only", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {2, 2, 2}}, 0.0},
      {"eps not a number", scatter({0, 0, 0}, 1.0, 50), nan},
      {"eps infinite", scatter({0, 0, 0}, 1.0, 50), inf},
      {"eps larger than the cloud", scatter({5, 5, 5}, 1.0, 100), 1e9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dbscan_clusters(c.points, c.eps), clusters_point_by_point(c.points, c.eps)) << c.name;
  }
}

}  // namespace
}  // namespace tvx::classify
