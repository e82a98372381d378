// The density clustering that decides which elevated points join a pole.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tvx::classify
