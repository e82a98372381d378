// The order of the records inside a chunk: time, then return number, then X and
// Y, then the order given; whole records move, trailing bytes stay.
#include "copc/chunk_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

namespace tvx::copc::detail {
namespace {

constexpr std::size_t kLength = 31;  // a format 6 record plus one extra byte

// X and Y default to the tag in every byte, as the rest of the record.
std::vector<std::uint8_t> record(double time, std::uint8_t return_number, std::uint8_t tag,
                                 std::optional<std::int32_t> x = {},
                                 std::optional<std::int32_t> y = {}) {
  std::vector<std::uint8_t> r(kLength, tag);
  r[14] = static_cast<std::uint8_t>(0x40 | return_number);  // 4 returns
  std::memcpy(r.data() + 22, &time, 8);
  if (x) std::memcpy(r.data(), &*x, 4);
  if (y) std::memcpy(r.data() + 4, &*y, 4);
  return r;
}

std::vector<std::uint8_t> tags_after_ordering(const std::vector<std::vector<std::uint8_t>>& records,
                                              std::size_t trailing = 0) {
  std::vector<std::uint8_t> bytes;
  for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
  bytes.insert(bytes.end(), trailing, 0xEE);
  order_records(bytes, kLength);
  std::vector<std::uint8_t> tags;
  for (std::size_t i = 0; i + kLength <= bytes.size(); i += kLength) {
    // Every byte of a record but X, Y, the return byte and the time carries its tag:
    // a record moved whole keeps them all equal.
    for (std::size_t b = 8; b < kLength; ++b) {
      if (b == 14 || (b >= 22 && b < 30)) continue;
      EXPECT_EQ(bytes[i + b], bytes[i + 8]) << "record " << i / kLength << " byte " << b;
    }
    tags.push_back(bytes[i + 8]);
  }
  for (std::size_t b = bytes.size() - trailing; b < bytes.size(); ++b) EXPECT_EQ(bytes[b], 0xEE);
  return tags;
}

TEST(ChunkOrder, RecordsFollowTimeThenReturnNumberThenPositionThenTheirGivenOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> tags;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one record", {record(5, 1, 1)}, {1}},
      {"decreasing times",
       {record(3, 1, 1), record(2, 1, 2), record(1, 1, 3), record(0.5, 1, 4)},
       {4, 3, 2, 1}},
      {"negative and positive times, zero of both signs",
       {record(1.5, 1, 1), record(-0.0, 1, 2), record(-2, 1, 3), record(0.0, 1, 4),
        record(-1e300, 1, 5)},
       {5, 3, 2, 4, 1}},
      {"returns of one pulse",
       {record(7, 3, 1), record(7, 1, 2), record(6, 4, 3), record(7, 2, 4)},
       {3, 2, 4, 1}},
      {"one time and return: X, then Y, negative before positive",
       {record(9, 1, 1, 5, 0), record(9, 1, 2, -3, 7), record(9, 1, 3, 5, -1),
        record(9, 2, 4, -9, -9), record(9, 1, 5, -3, 2)},
       {5, 2, 3, 1, 4}},
      {"time comes before position", {record(2, 1, 1, -5, -5), record(1, 1, 2, 5, 5)}, {2, 1}},
      {"full ties keep their order",
       {record(9, 2, 1, 4, 4), record(9, 2, 2, 4, 4), record(8, 1, 3, 4, 4), record(9, 2, 4, 4, 4)},
       {3, 1, 2, 4}},
      {"a long cycle",
       {record(2, 1, 1), record(3, 1, 2), record(4, 1, 3), record(5, 1, 4), record(1, 1, 5)},
       {5, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tags_after_ordering(c.records), c.tags) << c.name;
    EXPECT_EQ(tags_after_ordering(c.records, 7), c.tags) << c.name << ", trailing bytes";
  }
}

// Larger chunks against a plain comparison sort of the same keys: times that
// differ in every byte of the double or only in a few low ones, of both signs,
// shared by several returns, and whole bursts stamped with one time.
TEST(ChunkOrder, LargeChunksMatchAComparisonSortOfTheirKeys) {
  struct Case {
    const char* name;
    double first_time;
    double time_step;
    int times;  // distinct times drawn from
    int positions;
  };
  const Case cases[] = {
      {"times close together (high bytes shared)", 301234.5, 1e-6, 5000, 1000000},
      {"times spread over signs and exponents", -1e9, 7.3e5, 3000, 1000000},
      {"many records per time", 18.25, 0.5, 40, 1000000},
      {"bursts with one time and few positions", 7.0, 1.0, 3, 20},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(17);
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kCount = 6000;
    for (std::size_t i = 0; i < kCount; ++i) {
      const double t =
          c.first_time + c.time_step * static_cast<double>(rng() % static_cast<unsigned>(c.times));
      const auto pos = [&] {
        return static_cast<std::int32_t>(rng() % static_cast<unsigned>(c.positions)) -
               c.positions / 2;
      };
      auto r = record(t, static_cast<std::uint8_t>(1 + rng() % 4), 0, pos(), pos());
      // The record's number goes where the tag was, two bytes of it.
      r[8] = static_cast<std::uint8_t>(i);
      r[9] = static_cast<std::uint8_t>(i >> 8);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    std::vector<std::size_t> expected(kCount);
    for (std::size_t i = 0; i < kCount; ++i) expected[i] = i;
    auto field = [&](std::size_t i, std::size_t at, auto v) {
      std::memcpy(&v, bytes.data() + i * kLength + at, sizeof v);
      return v;
    };
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
      const auto ka = std::tuple(field(a, 22, 0.0), bytes[a * kLength + 14] & 0x0F,
                                 field(a, 0, std::int32_t{}), field(a, 4, std::int32_t{}));
      const auto kb = std::tuple(field(b, 22, 0.0), bytes[b * kLength + 14] & 0x0F,
                                 field(b, 0, std::int32_t{}), field(b, 4, std::int32_t{}));
      return ka < kb;
    });
    order_records(bytes, kLength);
    std::vector<std::size_t> got(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      got[i] = bytes[i * kLength + 8] | std::size_t{bytes[i * kLength + 9]} << 8;
    }
    EXPECT_EQ(got, expected) << c.name;
  }
}

// A node's records coded where they lie, in the pieces the node grew: the same
// order as the records joined and put in order, whatever the cut, with
// empty pieces, ties and bursts of one time among them.
TEST(ChunkOrder, RecordsInPiecesAreVisitedInTheOrderOfTheRecordsJoined) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> joined;
  constexpr std::size_t kCount = 5000;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Few times and positions: many full ties, whose given order decides.
    auto r =
        record(100.0 + static_cast<double>(rng() % 50), static_cast<std::uint8_t>(1 + rng() % 3), 0,
               static_cast<std::int32_t>(rng() % 5), static_cast<std::int32_t>(rng() % 5));
    r[8] = static_cast<std::uint8_t>(i);
    r[9] = static_cast<std::uint8_t>(i >> 8);
    joined.insert(joined.end(), r.begin(), r.end());
  }
  struct Cut {
    const char* name;
    std::vector<std::size_t> records;  // per piece; the last piece takes the rest
  };
  const Cut cuts[] = {
      {"one piece", {}},
      {"growing pieces as a node's buffer", {33, 33, 66, 132, 264, 528, 1056}},
      {"a record a piece", std::vector<std::size_t>(kCount - 1, 1)},
      {"empty pieces between", {0, 700, 0, 0, 1, 2000, 0}},
  };
  std::vector<std::uint8_t> ordered = joined;
  order_records(ordered, kLength);
  for (const Cut& cut : cuts) {
    std::vector<std::uint8_t> copy = joined;
    std::vector<std::span<std::uint8_t>> pieces;
    std::size_t at = 0;
    for (std::size_t n : cut.records) {
      pieces.emplace_back(copy.data() + at * kLength, n * kLength);
      at += n;
    }
    pieces.emplace_back(copy.data() + at * kLength, (kCount - at) * kLength);
    std::vector<std::uint8_t> visited;
    ASSERT_TRUE(visit_in_chunk_order(pieces, kLength, [&](const std::uint8_t* r) {
      visited.insert(visited.end(), r, r + kLength);
    })) << cut.name;
    EXPECT_TRUE(visited == ordered) << cut.name;
    EXPECT_TRUE(copy == joined) << cut.name << ": the records moved";
  }
  // Nothing to order: no piece, one record, records too short to hold a time.
  std::vector<std::uint8_t> seen;
  auto keep = [&](const std::uint8_t* r) { seen.push_back(r[8]); };
  EXPECT_TRUE(visit_in_chunk_order({}, kLength, keep));
  EXPECT_TRUE(seen.empty());
  std::vector<std::uint8_t> one = record(1, 1, 9);
  std::span<std::uint8_t> only(one);
  EXPECT_TRUE(visit_in_chunk_order({&only, 1}, kLength, keep));
  EXPECT_EQ(seen, std::vector<std::uint8_t>{9});
  seen.clear();
  std::vector<std::uint8_t> shorts(3 * 10);
  for (std::size_t i = 0; i < 3; ++i) shorts[i * 10 + 8] = static_cast<std::uint8_t>(3 - i);
  std::span<std::uint8_t> short_records(shorts);
  EXPECT_TRUE(visit_in_chunk_order({&short_records, 1}, 10, keep));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{3, 2, 1}));
}

}  // namespace
}  // namespace tvx::copc::detail
