// Point sets without extent on an axis (a flat cloud, a line, one column, one
// repeated point): converted, they must be read whole by any reader that walks
// the hierarchy from the root, and their header must tell the points' own
// extent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "convert/pipeline.hpp"
#include "convert/test_support.hpp"
#include "copc/reader.hpp"

namespace tvx::convert {
namespace {

using testing::RecordingSink;
using testing::TempDir;

// The smallest count the writer places with an octree two levels deep (below it
// every node is a child of the root, and no chain of ancestors can break).
constexpr std::uint64_t kPoints = 40961;

Expected<std::string, RunFailure> convert(const std::filesystem::path& input,
                                          const std::filesystem::path& output) {
  ConversionJob job{
      std::make_unique<RecordingSink>(), input, output, input.string(), output.string(), {}};
  return convert_to_copc(std::move(job));
}

// A uniform index in [0, n) from the point's number, fixed for every run.
std::uint64_t spread(std::uint64_t i, std::uint64_t salt, std::uint64_t n) {
  std::uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull + salt;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) % n;
}

double random_x(std::uint64_t i) {
  return 5000.0 + 0.01 * static_cast<double>(spread(i, 1, 10001));
}
double random_y(std::uint64_t i) {
  return 6000.0 + 0.01 * static_cast<double>(spread(i, 2, 10001));
}
double random_z(std::uint64_t i) { return 50.0 + 0.01 * static_cast<double>(spread(i, 3, 10001)); }

struct Shape {
  const char* name;
  void (*make)(std::uint64_t, las::Point&);
};

const Shape kShapes[] = {
    {"flat z",
     [](std::uint64_t i, las::Point& p) {
       p.x = random_x(i);
       p.y = random_y(i);
       p.z = 50.0;
     }},
    {"one x line",
     [](std::uint64_t i, las::Point& p) {
       p.x = random_x(i);
       p.y = 6000.0;
       p.z = 50.0;
     }},
    {"identical points",
     [](std::uint64_t, las::Point& p) {
       p.x = 5000.0;
       p.y = 6000.0;
       p.z = 50.0;
     }},
    {"one column",
     [](std::uint64_t i, las::Point& p) {
       p.x = 5000.0;
       p.y = 6000.0;
       p.z = random_z(i);
     }},
    {"two-valued z",
     [](std::uint64_t i, las::Point& p) {
       p.x = random_x(i);
       p.y = random_y(i);
       p.z = 50.0 + static_cast<double>(i % 2);
     }},
};

// Every node holding points has its whole chain of ancestors in the table.
void expect_ancestors_present(const copc::Hierarchy& hierarchy) {
  for (const auto& [key, entry] : hierarchy) {
    if (entry.point_count <= 0) continue;
    for (copc::VoxelKey k = key; k.level > 0;) {
      k = copc::VoxelKey{k.level - 1, k.x / 2, k.y / 2, k.z / 2};
      EXPECT_TRUE(hierarchy.count(k))
          << "node " << key.level << "-" << key.x << "-" << key.y << "-" << key.z
          << " has no ancestor " << k.level << "-" << k.x << "-" << k.y << "-" << k.z;
    }
  }
}

TEST(DegenerateShapes, ConvertedFilesAreReadWholeFromTheRoot) {
  TempDir dir;
  std::string outputs;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::string stem = std::string("shape") + std::to_string(&shape - kShapes);
    const auto input = dir / (stem + ".las");
    const auto output = dir / (stem + ".copc.laz");
    testing::write_las(input, 3, kPoints, [&](std::uint64_t i, las::Point& p) {
      shape.make(i, p);
      p.intensity = static_cast<std::uint16_t>(i);
    });
    auto result = convert(input, output);
    ASSERT_TRUE(result) << result.error().message;
    outputs += " '" + output.string() + "'";

    auto reader = copc::CopcReader::open(output.string());
    ASSERT_TRUE(reader) << reader.error().message();
    expect_ancestors_present(reader->hierarchy());
    // Our reader walks from the root: it must meet every point the header counts.
    auto points = reader->points(copc::LodSelection::All(), copc::BoundsSelection::All());
    ASSERT_TRUE(points);
    std::uint64_t n = 0;
    auto extent = las::LasBounds::empty();
    for (;;) {
      auto p = points->next();
      ASSERT_TRUE(p) << p.error().message();
      if (!*p) break;
      ++n;
      const las::Point& q = **p;
      extent.include(q.x, q.y, q.z);
    }
    EXPECT_EQ(n, kPoints);
    EXPECT_EQ(reader->header().number_of_points, kPoints);
    // The header tells the points as stored, flat axes included.
    EXPECT_EQ(reader->header().bounds, extent);
  }
  // The copc npm package, walking from the root as outside readers do.
  const std::string cmd = "NODE_PATH='" + std::string(TVX_NODE_MODULES) + "' node '" +
                          TVX_SOURCE_DIR + "/src/copc/checks/check_copc.mjs'" + outputs +
                          " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace tvx::convert
