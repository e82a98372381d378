// What coding a large node costs in memory beyond its records. Its own program:
// every allocation of the process is watched here, through operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/sanitizer_allocator.hpp"
#include "copc/chunk_pool.hpp"
#include "copc/laz_bridge.hpp"

namespace {

std::atomic<bool> watching{false};
std::atomic<std::size_t> largest{0};

#ifndef TVX_OWN_ALLOCATOR
void* allocate(std::size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

#endif

}  // namespace

#ifndef TVX_OWN_ALLOCATOR
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace tvx::copc::detail {
namespace {

// A node of a quarter of a million format 6 records held in pieces as a node's
// buffer grows them: its chunk is made without any block near the node's size,
// so coding the largest nodes of a file takes no second copy of them.
TEST(ChunkPoolMemory, ANodeInPiecesIsCodedWithoutACopyOfIt) {
#ifdef TVX_OWN_ALLOCATOR
  GTEST_SKIP() << "allocations cannot be watched under a sanitizer";
#endif
  auto format = las::PointFormat::from_id(6);
  ASSERT_TRUE(format);
  auto record = laszip_record_for(*format);
  ASSERT_TRUE(record);
  auto settings = parse_laszip(*record);
  ASSERT_TRUE(settings);
  const std::size_t length = point_size(*settings);
  ASSERT_EQ(length, 30u);

  constexpr std::size_t kRecords = 250000;
  std::vector<std::vector<std::uint8_t>> storage;
  std::size_t held = 0;
  std::uint32_t next = 0;
  while (held < kRecords) {
    // Pieces of an eighth of what the node holds, as RecordBuffer makes them.
    const std::size_t count = std::min(kRecords - held, std::max<std::size_t>(64, held / 8));
    std::vector<std::uint8_t> piece(count * length, 0);
    for (std::size_t i = 0; i < count; ++i, ++next) {
      std::uint8_t* r = piece.data() + i * length;
      // Shuffled times along a scan line, as the insertion leaves them.
      const std::uint32_t k = (next * 2654435761u) % kRecords;
      const std::int32_t x = static_cast<std::int32_t>(k % 1000);
      const std::int32_t y = static_cast<std::int32_t>(k / 1000);
      const double t = 1000.0 + k * 1e-5;
      std::memcpy(r, &x, 4);
      std::memcpy(r + 4, &y, 4);
      r[14] = 0x11;
      std::memcpy(r + 22, &t, 8);
    }
    held += count;
    storage.push_back(std::move(piece));
  }
  ChunkPool::Pieces pieces;
  for (auto& p : storage) pieces.emplace_back(p.data(), p.size());

  ChunkPool pool(*settings, 1);
  std::size_t chunk_bytes = 0;
  bool coded = false;
  largest = 0;
  watching = true;
  std::vector<ChunkPool::Pieces> inputs;
  inputs.push_back(pieces);
  pool.start(std::move(inputs), [&](std::size_t, ChunkPool::Chunk& chunk) {
    coded = chunk.has_value();
    if (coded) chunk_bytes = chunk->size();
    return true;
  });
  EXPECT_EQ(pool.wait(), 1u);
  watching = false;
  ASSERT_TRUE(coded);
  ASSERT_GT(chunk_bytes, 0u);
  const std::size_t node_bytes = kRecords * length;
  // The sort keys (12 bytes a record) are the largest block the coding needs.
  EXPECT_LT(largest.load(), node_bytes / 2)
      << "node " << node_bytes << " bytes, chunk " << chunk_bytes << " bytes";
}

}  // namespace
}  // namespace tvx::copc::detail
