// The writer's cell set: what it holds must survive growing, erasing (whose
// backward shifts keep probe chains whole) and giving room back.
#include "copc/cell_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace tvx::copc::detail {
namespace {

TEST(CellSet, HoldsWhatWasInsertedAndNotErasedThroughGrowthAndShrinking) {
  struct Case {
    const char* name;
    std::uint64_t count;
    std::uint64_t keep_every;  // keys i with i % keep_every == 0 stay
    std::uint64_t stride;      // keys are i * stride: clustered or spread
  };
  const Case cases[] = {
      {"spread, most erased", 20000, 16, 0x9E3779B97F4A7C15ull},
      {"neighbours, most erased", 20000, 16, 1},
      {"neighbours, half erased", 5000, 2, 1},
      {"few", 10, 3, 7},
  };
  for (const Case& c : cases) {
    CellSet set;
    std::set<std::uint64_t> kept;
    for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_TRUE(set.insert(i * c.stride)) << c.name;
    ASSERT_TRUE(set.insert(~std::uint64_t{0}));  // the key that marks empty slots elsewhere
    for (std::uint64_t i = 0; i < c.count; ++i) {
      if (i % c.keep_every == 0) {
        kept.insert(i * c.stride);
      } else {
        set.erase(i * c.stride);
      }
    }
    set.shrink();
    EXPECT_EQ(set.size(), kept.size() + 1) << c.name;
    for (std::uint64_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(set.contains(i * c.stride), kept.count(i * c.stride) == 1) << c.name << " " << i;
    }
    EXPECT_TRUE(set.contains(~std::uint64_t{0})) << c.name;
    // Still a set after the room was given back: no duplicates, new keys go in.
    EXPECT_FALSE(set.insert(*kept.begin())) << c.name;
    EXPECT_TRUE(set.insert(c.count * c.stride + 1)) << c.name;
    EXPECT_TRUE(set.contains(c.count * c.stride + 1)) << c.name;
  }
}

}  // namespace
}  // namespace tvx::copc::detail
