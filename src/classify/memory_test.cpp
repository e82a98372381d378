// What the classification's per-model structures cost in memory, whatever
// the model's shape. Its own program: every allocation of the process is
// counted here, through operator new, and the most bytes held at once while a
// structure is built is compared with what it may take.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "classify/poles.hpp"
#include "classify/testing/quiet_sink.hpp"
#include "classify/testing/scene.hpp"
#include "classify/wires.hpp"
#include "common/sanitizer_allocator.hpp"
#include "common/test_files.hpp"
#include "copc/reader.hpp"

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

#ifndef TVX_OWN_ALLOCATOR
void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
#endif

// The most bytes held at once during `work`, beyond those held before it.
template <class Work>
std::size_t peak_during(Work&& work) {
  const std::size_t before = held.load();
  peak = before;
  work();
  return peak.load() - before;
}

}  // namespace

#ifndef TVX_OWN_ALLOCATOR
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
#endif

namespace tvx::classify {
namespace {

// A wire zig-zagging across a 600 by 100 extent: `vertices` points, each
// segment crossing the whole width (some 250 cells of 2.4) a little further
// north than the one before.
std::vector<WireSegment> zig_zag(std::size_t vertices, double radius) {
  Polyline line;
  for (std::size_t i = 0; i < vertices; ++i) {
    line.push_back({i % 2 == 0 ? 0.0 : 600.0, 100.0 * static_cast<double>(i) / vertices, 5.0});
  }
  return build_wire_segments({line}, 14, radius);
}

// The index's memory follows its budget, not the wires' length inside the
// extent: a build holds little beyond the grid it gives, and the grid keeps
// within its budget by widening its cells. Filed at cells of 2.4, the second
// wire would take some 250 pairs for each of its 40,000 segments.
TEST(WireIndexMemory, TheBuildKeepsWithinTheGridItGivesAndTheGridWithinItsBudget) {
#ifdef TVX_OWN_ALLOCATOR
  GTEST_SKIP() << "allocations cannot be watched under a sanitizer";
#endif
  const XyBox extent{0, 0, 600, 100};
  struct Case {
    const char* name;
    std::size_t vertices;
    std::optional<std::size_t> budget;
    bool widened;
  };
  const Case cases[] = {
      {"within the default budget", 4'000, std::nullopt, false},
      {"past a budget of 1 MiB", 40'000, std::size_t{1} << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WireSegment> segments = zig_zag(c.vertices, 0.3);
    std::optional<SegmentGrid> grid;
    const std::size_t most =
        peak_during([&] { grid.emplace(build_segment_grid(segments, 2.4, extent, c.budget)); });
    EXPECT_EQ(grid->cell_size > 2.4, c.widened) << grid->cell_size;
    if (c.budget) {
      EXPECT_LE(grid->memory_bytes(), *c.budget);
    }
    // The tables that count the cells, besides the grid: a little.
    EXPECT_LE(most, grid->memory_bytes() + grid->memory_bytes() / 4 + (64 << 10))
        << "grid " << grid->memory_bytes();
  }
}

// Poles whose axes cross the whole survey: each pole's candidates are a strip
// the length of the file. A pole gives its candidates' room back when done,
// and a shared read holds no more than its run's room, so that eight times as
// many poles take no more memory.
TEST(PolePhaseMemory, CrossingPolesTakeTheRoomOfOneRunWhateverTheirNumber) {
#ifdef TVX_OWN_ALLOCATOR
  GTEST_SKIP() << "allocations cannot be watched under a sanitizer";
#endif
  const testing::TempDir dir;
  scene::Options options;
  options.ground_spacing = scene::ground_spacing_for(options, 20'000);
  const std::string path = (dir.path() / "survey.copc.laz").string();
  ASSERT_TRUE(scene::write_copc(options, path).has_value());
  auto reader = copc::CopcReader::open(path);
  ASSERT_TRUE(reader.has_value());
  const las::LasHeader& header = reader->header();
  const las::LasBounds& b = header.bounds;
  const FileTransform transform = FileTransform::of(header);
  const ClassifyParams params = ClassifyParams::scaled(1.0);
  const QuietSink sink;
  // Room for 4,000 points in a run: a few poles' strips.
  const PoleRunBudget budget{2'000, 4'000};

  auto crossing = [&](std::size_t count) {
    PolylineList poles;
    for (std::size_t i = 0; i < count; ++i) {
      const double y = b.min.y + (b.max.y - b.min.y) * static_cast<double>(i) / count;
      poles.push_back({{b.min.x, y, b.min.z}, {b.max.x, y, b.max.z}});
    }
    return poles;
  };
  // The most the phase holds at once beyond the pole points it gives.
  std::size_t found = 0;
  auto working = [&](const PolylineList& poles) {
    const std::size_t before = held.load();
    std::size_t kept = 0;
    const std::size_t most = peak_during([&] {
      auto points = classify_poles(*reader, poles, params, transform, b, sink, budget);
      ASSERT_TRUE(points.has_value()) << points.error();
      found = points->size();
      kept = held.load() - before;
    });
    return most - kept;
  };
  const std::size_t few = working(crossing(50));
  const std::size_t many = working(crossing(400));
  EXPECT_GT(found, 0u);
  // A pole's plan takes some 200 bytes, and the pole points' table grows in
  // steps; a strip that stayed would take several kilobytes a pole.
  EXPECT_LT(many, 2 * few) << "50 poles: " << few;
}

}  // namespace
}  // namespace tvx::classify
