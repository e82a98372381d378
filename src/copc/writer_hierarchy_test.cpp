// The hierarchy the writer leaves: every node with points reachable from the
// root through its ancestors' entries, also for point sets without extent on
// an axis, whose points sit on faces shared by several nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "copc/reader.hpp"
#include "copc/single_insertions.hpp"
#include "copc/test_support.hpp"
#include "copc/writer.hpp"

namespace tvx::copc {
namespace {

using testing::make_header;
using testing::make_point;
using testing::temp_path;

std::tuple<int, int, int, int> key_of(const VoxelKey& k) { return {k.level, k.x, k.y, k.z}; }

// Writes `points` with add_point at `depth` into a writer whose header tells
// their extent and whose cube has half a grid step each side of a flat axis.
CopcReader write_points(const std::string& name, const std::vector<las::Point>& points,
                        std::uint64_t depth) {
  auto extent = las::LasBounds::empty();
  for (const las::Point& p : points) {
    extent.include(p.x, p.y, p.z);
  }
  const las::LasHeader h = make_header(6, 0, extent);
  const std::string path = temp_path(name);
  {
    auto w = CopcWriter::create(OutputFile::create(path).value(), h,
                                las::widen_flat_axes(extent, h.scale));
    EXPECT_TRUE(w) << w.error().message();
    for (const las::Point& p : points) EXPECT_TRUE(add_point(*w, p, depth));
    EXPECT_TRUE(w->close());
  }
  return CopcReader::open(path).value();
}

// A point on the faces of all eight children, again and again: the root and
// the first cell of each level on the branch of child 7 take one each, every
// further one goes to the deepest node of the last branch walked (child 0's),
// whose parent takes none and gets an entry without points.
TEST(CopcWriterHierarchy, AncestorsWithoutPointsGetEmptyEntries) {
  const las::PointFormat f = las::PointFormat::from_id(6).value();
  const std::vector<las::Point> same(5, make_point(f, 50, 50, 50));
  CopcReader r = write_points("same5.copc.laz", same, 2);
  std::map<std::tuple<int, int, int, int>, Entry> entries;
  for (const auto& [key, e] : r.hierarchy()) entries[key_of(key)] = e;
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.at({0, 0, 0, 0}).point_count, 1);
  EXPECT_EQ(entries.at({1, 1, 1, 1}).point_count, 1);
  EXPECT_EQ(entries.at({2, 2, 2, 2}).point_count, 1);
  EXPECT_EQ(entries.at({2, 1, 1, 1}).point_count, 2);
  EXPECT_EQ(entries.at({1, 0, 0, 0}), (Entry{{1, 0, 0, 0}, 0, 0, 0}));
  // Written after the chunks' entries, which keep their order.
  EXPECT_EQ(r.copc_info().root_hier_size, 5u * 32u);
  auto it = r.points(LodSelection::All(), BoundsSelection::All()).value();
  EXPECT_EQ(it.points_left(), 5u);
}

TEST(CopcWriterHierarchy, DegenerateShapesAreReadWholeFromTheRoot) {
  const las::PointFormat f = las::PointFormat::from_id(6).value();
  struct Shape {
    const char* name;
    bool flat[3];
    bool two_z;
  };
  const Shape shapes[] = {{"flat z", {false, false, true}, false},
                          {"one x line", {false, true, true}, false},
                          {"identical points", {true, true, true}, false},
                          {"one column", {true, true, false}, false},
                          {"two-valued z", {false, false, true}, true}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<las::Point> points;
    for (std::int64_t i = 0; i < 300; ++i) {
      const double step[3] = {static_cast<double>(i * 37 % 101), static_cast<double>(i * 53 % 103),
                              static_cast<double>(i * 71 % 107)};
      double c[3];
      for (int a = 0; a < 3; ++a) c[a] = 100 + (s.flat[a] ? 0 : 0.01 * step[a]);
      if (s.two_z) c[2] += static_cast<double>(i % 2);
      points.push_back(make_point(f, c[0], c[1], c[2], static_cast<double>(i)));
    }
    CopcReader r = write_points("shape.copc.laz", points, 3);
    std::uint64_t held = 0;
    for (const auto& [key, e] : r.hierarchy()) {
      if (e.point_count <= 0) continue;
      held += static_cast<std::uint64_t>(e.point_count);
      for (VoxelKey k = key; k.level > 0;) {
        k = VoxelKey{k.level - 1, k.x / 2, k.y / 2, k.z / 2};
        EXPECT_TRUE(r.hierarchy().count(k))
            << "no entry for " << k.level << "-" << k.x << "-" << k.y << "-" << k.z;
      }
    }
    EXPECT_EQ(held, points.size());
    auto read = las::LasBounds::empty();
    std::size_t n = 0;
    auto it = r.points(LodSelection::All(), BoundsSelection::All()).value();
    while (auto p = it.next().value()) {
      ++n;
      read.include(p->x, p->y, p->z);
    }
    EXPECT_EQ(n, points.size());
    // The header keeps the points' own extent; only the cube was widened.
    EXPECT_EQ(r.header().bounds, read);
    EXPECT_GT(r.copc_info().halfsize, 0);
  }
}

}  // namespace
}  // namespace tvx::copc
