// The writer's output, byte for byte, for seeded inputs: the memory-budget flush,
// the close, the fallback and parallel chunk compression must not change a byte.
// The pinned digests were taken from the single-threaded writer, with each chunk's
// records in time order, ties by position; the files were checked by the copc and laz-perf npm
// packages and read back to the points written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "copc/sample_files.hpp"
#include "copc/single_insertions.hpp"
#include "copc/test_support.hpp"
#include "copc/writer.hpp"

namespace tvx::copc {
namespace {

using testing::temp_path;

std::uint64_t fnv1a(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

struct SplitMix {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

struct Case {
  const char* name;
  std::uint8_t format;
  std::uint16_t extra_bytes;
  int count;
  std::uint64_t budget;
  // 0: CopcWriter::write with the count announced; -1: write_prepared with the
  // points made ready beforehand (the same file as write gives); otherwise
  // add_point with this depth for all but the last 500 points, which go through
  // the fallback.
  int depth;
  const char* digest;
};

// Points in random order: a dense patch, a sparse spread and a few on the cube's faces.
std::vector<las::Point> make_points(const Case& c, const las::PointFormat& f) {
  SplitMix rng{0x5EED0000ull + static_cast<std::uint64_t>(c.count)};
  std::vector<las::Point> pts(static_cast<std::size_t>(c.count));
  for (int i = 0; i < c.count; ++i) {
    las::Point& p = pts[static_cast<std::size_t>(i)];
    const int kind = i % 5;
    if (kind == 4) {
      p.x = 500000 + 10.0 * rng.below(201);
      p.y = 4000000 + 10.0 * rng.below(201);
      p.z = 2.5 * rng.below(201);
    } else {
      const int span = kind < 3 ? 9000 : 200000;
      p.x = 500000 + 0.01 * rng.below(span + 1);
      p.y = 4000000 + 0.01 * rng.below(span + 1);
      p.z = 0.01 * rng.below(kind < 3 ? 4000 : 50001);
    }
    p.intensity = static_cast<std::uint16_t>(rng.below(65536));
    p.number_of_returns = static_cast<std::uint8_t>(1 + i % 4);
    p.return_number = static_cast<std::uint8_t>(1 + (i / 4) % p.number_of_returns);
    p.classification = static_cast<std::uint8_t>(rng.below(3) == 0 ? 5 : 2);
    p.user_data = static_cast<std::uint8_t>(i % 7);
    p.point_source_id = static_cast<std::uint16_t>(1 + i % 3);
    p.scanner_channel = static_cast<std::uint8_t>(i % 2);
    p.scan_angle = static_cast<float>((rng.below(301) - 150) * 0.006);
    p.gps_time = 400000000.0 + 1e-4 * rng.below(1000000);
    if (f.has_color) {
      p.color = las::Color{static_cast<std::uint16_t>(rng.below(65536)),
                           static_cast<std::uint16_t>(rng.below(65536)),
                           static_cast<std::uint16_t>(rng.below(65536))};
    }
    if (f.has_nir) p.nir = static_cast<std::uint16_t>(rng.below(65536));
    for (int e = 0; e < f.extra_bytes; ++e)
      p.extra_bytes.push_back(static_cast<std::uint8_t>(rng.below(256)));
  }
  return pts;
}

// Points prepared all at once, handed out in their order.
class PreparedPoints : public PreparedSource {
 public:
  PreparedPoints(const PointPreparer& preparer, const std::vector<las::Point>& pts)
      : length_(preparer.record_length()), points_(pts.size()), records_(pts.size() * length_) {
    for (std::size_t i = 0; i < pts.size(); ++i) {
      (void)preparer.prepare(pts[i], points_[i], records_.data() + i * length_);
    }
  }
  PreparedRef next() override {
    if (at_ == points_.size()) return {};
    const std::size_t i = at_++;
    return {&points_[i], records_.data() + i * length_};
  }

 private:
  std::size_t length_;
  std::vector<PreparedPoint> points_;
  std::vector<std::uint8_t> records_;
  std::size_t at_ = 0;
};

Expected<void, CopcError> write_case(const Case& c, const std::string& path) {
  las::LasHeader h =
      testing::make_header(c.format, c.extra_bytes, {{500000, 4000000, 0}, {502000, 4002000, 500}});
  h.offset = {500000, 4000000, 0};
  const std::vector<las::Point> pts = make_points(c, h.point_format);
  auto file = OutputFile::create(path);
  if (!file) return unexpected(CopcError::io(file.error()));
  auto w = CopcWriter::create(std::move(*file), h);
  if (!w) return unexpected(w.error());
  w->set_memory_budget(c.budget);
  if (c.depth == -1) {
    PreparedPoints source(w->preparer(pts.size()), pts);
    return w->write_prepared(source, pts.size());
  }
  if (c.depth == 0) {
    std::size_t i = 0;
    return w->write(
        [&]() -> std::optional<las::Point> {
          return i < pts.size() ? std::optional(pts[i++]) : std::nullopt;
        },
        pts.size());
  }
  for (std::size_t i = 0; i < pts.size(); ++i) {
    auto r = i + 500 < pts.size() ? add_point(*w, pts[i], static_cast<std::uint64_t>(c.depth))
                                  : add_point_fallback(*w, pts[i]);
    if (!r) return r;
  }
  return w->close();
}

TEST(CopcWriterOutput, SeededInputsGiveThePinnedBytes) {
  const Case cases[] = {
      // Many flushes of many small nodes, then the rest at close.
      {"flushes7", 7, 0, 120000, 300000, 0, "c4e45fedd57602d4"},
      {"flushes7-prepared", 7, 0, 120000, 300000, -1, "c4e45fedd57602d4"},
      // Deep octree through add_point, extra bytes, a tight budget and the fallback.
      {"deep8eb", 8, 3, 60000, 150000, 6, "df064cb22818d2f2"},
      // No budget: every node is compressed at close.
      {"close6", 6, 0, 100000, 0, 0, "471a4be07141be9f"},
      {"close6-prepared", 6, 0, 100000, 0, -1, "471a4be07141be9f"},
  };
  for (const Case& c : cases) {
    const std::string path = temp_path(std::string("pinned_") + c.name + ".copc.laz");
    auto r = write_case(c, path);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(hex(fnv1a(path)), c.digest) << c.name;
  }
  const char* sample_digests[] = {"12814bc10d84136c", "048bb96a8c613969", "d62dfb1707f1ada6",
                                  "f955e781c5a2986e", "522f8f42469e9453"};
  const auto& samples = samples::all_samples();
  ASSERT_EQ(samples.size(), std::size(sample_digests));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string path = temp_path("pinned_" + samples[i].name);
    auto r = samples::write_sample(samples[i], path);
    ASSERT_TRUE(r) << samples[i].name << ": " << r.error().message();
    EXPECT_EQ(hex(fnv1a(path)), sample_digests[i]) << samples[i].name;
  }
}

// Large inputs, placed in many subtrees at once where the machine allows: the
// file must not depend on how the placement was shared out.
struct LargeCase {
  const char* name;
  // 0: airborne scan lines; 1: flat, every point on the root's middle plane in z
  // and on a whole metre in x and y (on the faces of nodes at many levels);
  // 2: the scan lines with one point in 16 moved onto node faces; 3: spread
  // through the whole cube (every subtree at once).
  int kind;
  int count;
  std::uint64_t budget;
  bool prepared;
  const char* digest;
};

// The bounds are the cube 0..1024 on every axis, so node faces fall on whole
// metres down to level 10.
std::vector<las::Point> make_large_points(const LargeCase& c, const las::PointFormat& f) {
  SplitMix rng{0xA1B0000ull + static_cast<std::uint64_t>(c.count) * 3 +
               static_cast<std::uint64_t>(c.kind)};
  std::vector<las::Point> pts(static_cast<std::size_t>(c.count));
  const int lines = 1500;
  const int per_line = c.count / lines + 1;
  auto grid = [](double v) { return std::round(v * 100.0) / 100.0; };
  for (int i = 0; i < c.count; ++i) {
    las::Point& p = pts[static_cast<std::size_t>(i)];
    const int line = i / per_line;
    const int along = i % per_line;
    p.number_of_returns = static_cast<std::uint8_t>(1 + (i / 7) % 3);
    p.return_number = static_cast<std::uint8_t>(1 + i % p.number_of_returns);
    if (c.kind == 1) {
      p.x = rng.below(1025);
      p.y = rng.below(1025);
      p.z = 512;
    } else if (c.kind == 3) {
      p.x = 0.01 * rng.below(102400) + 0.005;
      p.y = 0.01 * rng.below(102400) + 0.005;
      p.z = 0.01 * rng.below(102400) + 0.005;
    } else {
      const double t = (along + 0.01 * rng.below(100)) / per_line;
      p.x = grid(4.0 + 1016.0 * (line % 2 == 0 ? t : 1.0 - t));
      p.y = grid(4.0 + 1016.0 * (line + 0.2 * std::sin(t * 9.0)) / lines);
      const double ground = 300.0 + 40.0 * std::sin(p.x / 150.0) * std::cos(p.y / 170.0);
      p.z = grid(ground + (p.return_number < p.number_of_returns ? 0.01 * rng.below(1500) : 0.0));
      if (c.kind == 2 && rng.below(16) == 0) {
        const double steps[] = {512.0, 256.0, 64.0, 8.0};
        const double step = steps[rng.below(4)];
        double* axis[] = {&p.x, &p.y, &p.z};
        double& v = *axis[rng.below(3)];
        v = std::round(v / step) * step;
      }
    }
    p.intensity = static_cast<std::uint16_t>(rng.below(4096));
    p.classification = static_cast<std::uint8_t>(rng.below(4) == 0 ? 5 : 2);
    p.point_source_id = static_cast<std::uint16_t>(1 + line % 2);
    p.scan_angle = static_cast<float>((rng.below(301) - 150) * 0.1);
    // Two points in 1000 repeat their neighbour's time and position with
    // another intensity: ties the chunk order leaves to the insertion order.
    p.gps_time = 300000.0 + 1e-5 * i;
    if (i > 0 && rng.below(500) == 0) {
      const las::Point& q = pts[static_cast<std::size_t>(i - 1)];
      p.x = q.x, p.y = q.y, p.gps_time = q.gps_time, p.return_number = q.return_number;
    }
    if (f.has_color) {
      p.color = las::Color{static_cast<std::uint16_t>(rng.below(65536)),
                           static_cast<std::uint16_t>(rng.below(65536)),
                           static_cast<std::uint16_t>(rng.below(65536))};
    }
  }
  // Shuffled, as the conversion hands its points over.
  for (std::size_t i = pts.size(); i > 1; --i) {
    std::swap(pts[i - 1], pts[static_cast<std::size_t>(rng.next() % i)]);
  }
  return pts;
}

TEST(CopcWriterOutput, LargeAndFaceInputsGiveThePinnedBytes) {
  const LargeCase cases[] = {
      // Passes the budget several times.
      {"airborne", 0, 300000, 3000000, false, "b454f267ee73f0a8"},
      {"airborne-prepared", 0, 300000, 3000000, true, "b454f267ee73f0a8"},
      // A budget so small that whole branches are written out and later points
      // of their region go to the nodes above them.
      {"airborne-tiny-budget", 0, 80000, 100000, false, "a53f79b817774eee"},
      {"flat", 1, 150000, 500000, false, "a4c71765864f6194"},
      {"faces", 2, 150000, 800000, false, "c1acd0b58f72c669"},
      {"faces-no-budget", 2, 150000, 0, true, "bf084fc9fe192582"},
  };
  for (const LargeCase& c : cases) {
    las::LasHeader h = testing::make_header(7, 0, {{0, 0, 0}, {1024, 1024, 1024}});
    const std::vector<las::Point> pts = make_large_points(c, h.point_format);
    const std::string path = temp_path(std::string("pinned_large_") + c.name + ".copc.laz");
    {
      auto file = OutputFile::create(path);
      ASSERT_TRUE(file);
      auto w = CopcWriter::create(std::move(*file), h);
      ASSERT_TRUE(w) << w.error().message();
      w->set_memory_budget(c.budget);
      Expected<void, CopcError> r;
      if (c.prepared) {
        PreparedPoints source(w->preparer(pts.size()), pts);
        r = w->write_prepared(source, pts.size());
      } else {
        std::size_t i = 0;
        r = w->write(
            [&]() -> std::optional<las::Point> {
              return i < pts.size() ? std::optional(pts[i++]) : std::nullopt;
            },
            pts.size());
      }
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    }
    EXPECT_EQ(hex(fnv1a(path)), c.digest) << c.name;
  }
}

// Inputs announced large enough for deep octrees, whose subtrees start a level
// lower, give the file one thread placing every point with add_point gives.
TEST(CopcWriterOutput, DeepOctreesPlaceAsOneThreadWould) {
  // Twelve million announced: six levels; fewer points come.
  const std::uint64_t announced = 12000000;
  const std::uint64_t depth = octree_max_depth(announced);
  ASSERT_GE(depth, 6u);
  const LargeCase cases[] = {
      {"airborne", 0, 300000, 3000000, true, ""},
      {"airborne-tiny-budget", 0, 80000, 100000, true, ""},
      {"faces", 2, 150000, 800000, true, ""},
      {"volume", 3, 150000, 800000, true, ""},
  };
  for (const LargeCase& c : cases) {
    las::LasHeader h = testing::make_header(7, 0, {{0, 0, 0}, {1024, 1024, 1024}});
    const std::vector<las::Point> pts = make_large_points(c, h.point_format);
    std::uint64_t digest[2];
    for (int alone = 0; alone < 2; ++alone) {
      const std::string path = temp_path(std::string("deep_") + c.name + ".copc.laz");
      {
        auto file = OutputFile::create(path);
        ASSERT_TRUE(file);
        auto w = CopcWriter::create(std::move(*file), h);
        ASSERT_TRUE(w) << w.error().message();
        w->set_memory_budget(c.budget);
        if (alone == 1) {
          for (const auto& p : pts) ASSERT_TRUE(add_point(*w, p, depth)) << c.name;
          ASSERT_TRUE(w->close()) << c.name;
        } else {
          PreparedPoints source(w->preparer(announced), pts);
          auto r = w->write_prepared(source, announced);
          ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        }
      }
      digest[alone] = fnv1a(path);
    }
    EXPECT_EQ(hex(digest[0]), hex(digest[1])) << c.name;
  }
}

// Points above the given bounds but inside the root cube take their cells
// alongside those within the bounds (which a writer may keep apart): the file
// is the one pinned before they were.
TEST(CopcWriterOutput, CellsBeyondTheGivenBoundsArePlacedAlike) {
  las::LasHeader h = testing::make_header(6, 0, {{500000, 4000000, 0}, {502000, 4002000, 40}});
  h.offset = {500000, 4000000, 0};
  const Case c{"beyond", 6, 0, 80000, 400000, 0, ""};
  std::vector<las::Point> pts = make_points(c, h.point_format);
  // A fifth of them above the bounds' top; the cube reaches to z = 1020.
  for (std::size_t i = 0; i < pts.size(); ++i) {
    pts[i].z = i % 5 == 0 ? 40 + static_cast<double>(i % 9000) * 0.1 : pts[i].z * 0.1;
  }
  const std::string path = temp_path("pinned_beyond.copc.laz");
  {
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file);
    auto w = CopcWriter::create(std::move(*file), h);
    ASSERT_TRUE(w);
    w->set_memory_budget(c.budget);
    for (const auto& p : pts) ASSERT_TRUE(add_point(*w, p, 3));
    ASSERT_TRUE(w->close());
  }
  EXPECT_EQ(hex(fnv1a(path)), "6f26d4b29a2c215a");
}

// The points of write() given to write_prepared, made ready beforehand, must
// give the same file and the same outcome, whatever the path of each point.
TEST(CopcWriterOutput, PreparedPointsGiveWhatPointObjectsGive) {
  struct Variant {
    const char* name;
    int count;
    std::uint64_t announced;
    std::uint64_t budget;
    // Every 97th point: 0 as made, 1 outside the root cube, 2 without its colour.
    int spoil;
    // The grid step of x; so fine that far points cannot be stored.
    double x_scale;
  };
  const Variant variants[] = {
      {"fallback only", 5000, 5000, 0, 0, 0.01},
      {"more than announced", 30000, 20000, 200000, 0, 0.01},
      {"outside and mismatched", 30000, 30000, 0, 1, 0.01},
      {"mismatched", 30000, 30000, 0, 2, 0.01},
      {"unstorable x", 30000, 30000, 0, 0, 1e-7},
  };
  for (const Variant& v : variants) {
    las::LasHeader h = testing::make_header(7, 0, {{500000, 4000000, 0}, {502000, 4002000, 500}});
    h.offset = {500000, 4000000, 0};
    h.scale.x = v.x_scale;
    const Case c{v.name, 7, 0, v.count, v.budget, 0, ""};
    std::vector<las::Point> pts = make_points(c, h.point_format);
    for (std::size_t i = 96; i < pts.size(); i += 97) {
      if (v.spoil == 1) pts[i].x = 499000;
      if (v.spoil == 2 || (v.spoil == 1 && i % 2 == 0)) pts[i].color.reset();
    }
    std::string outcome[2];
    std::uint64_t digest[2];
    for (int prepared = 0; prepared < 2; ++prepared) {
      const std::string path = temp_path(std::string("same_") + std::to_string(prepared) + ".laz");
      auto file = OutputFile::create(path);
      ASSERT_TRUE(file);
      auto w = CopcWriter::create(std::move(*file), h);
      ASSERT_TRUE(w);
      w->set_memory_budget(v.budget);
      Expected<void, CopcError> r;
      if (prepared) {
        PreparedPoints source(w->preparer(v.announced), pts);
        r = w->write_prepared(source, v.announced);
      } else {
        std::size_t i = 0;
        r = w->write(
            [&]() -> std::optional<las::Point> {
              return i < pts.size() ? std::optional(pts[i++]) : std::nullopt;
            },
            v.announced);
      }
      outcome[prepared] = r ? "ok" : r.error().message();
      digest[prepared] = fnv1a(path);
    }
    EXPECT_EQ(outcome[1], outcome[0]) << v.name;
    EXPECT_EQ(digest[1], digest[0]) << v.name;
    if (v.spoil != 0 || v.x_scale < 0.01) {
      EXPECT_NE(outcome[0], "ok") << v.name;
    }
  }
}

}  // namespace
}  // namespace tvx::copc
