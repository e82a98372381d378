// Lists grown in pieces: a node's record buffer, its last records taken back
// out across the pieces' boundaries, in their order, and the buffer growing on
// after them; lists of values that start small and grow to millions.
#include "copc/piece_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "copc/record_buffer.hpp"

namespace tvx::copc::detail {
namespace {

std::vector<std::uint8_t> joined(RecordBuffer& buf) {
  std::vector<std::uint8_t> out;
  for (auto piece : buf.pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TEST(RecordBuffer, TakeTailReturnsTheLastRecordsAcrossPieces) {
  constexpr std::size_t kLength = 30;
  // Records 0 .. n-1, record i filled with i's low byte. Pieces start at 1 KiB
  // (34 records) and, past 8 KiB, are an eighth of the buffer rounded up to a
  // power of two, so a few thousand records span many pieces of several sizes.
  for (const std::size_t n :
       {std::size_t{1}, std::size_t{34}, std::size_t{35}, std::size_t{5000}}) {
    for (const std::size_t tail :
         {std::size_t{0}, std::size_t{1}, std::size_t{34}, std::size_t{35}, std::size_t{1000}, n}) {
      if (tail > n) continue;
      SCOPED_TRACE(std::to_string(tail) + " of " + std::to_string(n) + " records");
      RecordBuffer buf;
      std::vector<std::uint8_t> all;
      for (std::size_t i = 0; i < n; ++i) {
        const std::vector<std::uint8_t> record(kLength, static_cast<std::uint8_t>(i));
        buf.append(record.data(), kLength);
        all.insert(all.end(), record.begin(), record.end());
      }
      const std::size_t kept = (n - tail) * kLength;
      const std::vector<std::uint8_t> taken = buf.take_tail(tail * kLength);
      EXPECT_EQ(taken, std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(kept),
                                                 all.end()));
      EXPECT_EQ(buf.size(), kept);
      EXPECT_EQ(buf.empty(), kept == 0);
      EXPECT_EQ(joined(buf), std::vector<std::uint8_t>(
                                 all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept)));

      // The records given back in another order follow the ones kept.
      for (std::size_t r = tail; r-- > 0;) buf.append(taken.data() + r * kLength, kLength);
      const std::vector<std::uint8_t> after = joined(buf);
      ASSERT_EQ(after.size(), n * kLength);
      for (std::size_t r = 0; r < tail; ++r) {
        EXPECT_EQ(after[kept + r * kLength], taken[(tail - 1 - r) * kLength]);
      }
    }
  }
}

// Whatever the growth phase (pieces doubling while the list is small, then
// an eighth of it rounded up: under a quarter), values come back in the order
// they were appended, groups are never split across pieces, no piece holds
// more than the growth allows, and taking the whole list leaves it empty and
// usable again.
TEST(PieceList, KeepsOrderGroupsAndBoundedPiecesAsItGrows) {
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{1025}, std::size_t{300000}}) {
    SCOPED_TRACE(std::to_string(n) + " values");
    PieceList<std::uint64_t, 4, 1024> list;
    for (std::uint64_t i = 0; i < n; ++i) list.push_back(i * 7);
    ASSERT_EQ(list.size(), n);
    std::uint64_t next = 0;
    list.for_each([&](std::uint64_t v) { EXPECT_EQ(v, 7 * next++); });
    EXPECT_EQ(next, n);
    std::size_t seen = 0;
    for (const auto piece : list.pieces()) {
      EXPECT_LE(piece.size(), std::max<std::size_t>(1024, seen / 4)) << "after " << seen;
      seen += piece.size();
    }
    EXPECT_EQ(seen, n);
    const std::vector<std::uint64_t> all = list.take();
    ASSERT_EQ(all.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(all[i], 7 * i);
    EXPECT_TRUE(list.empty());
    list.push_back(5);
    EXPECT_EQ(list.take(), std::vector<std::uint64_t>{5});
  }

  // Groups of 9 bytes in pieces sized in powers of two: a group that does not
  // fit the room left starts the next piece, whole.
  RecordBuffer groups;
  for (std::uint8_t g = 0; g < 250; ++g) {
    const std::vector<std::uint8_t> group(9, g);
    groups.append(group.data(), group.size());
  }
  std::uint8_t expect = 0;
  for (const auto piece : groups.pieces()) {
    ASSERT_EQ(piece.size() % 9, 0u);
    for (std::size_t at = 0; at < piece.size(); at += 9, ++expect) {
      EXPECT_EQ(std::vector<std::uint8_t>(piece.begin() + at, piece.begin() + at + 9),
                std::vector<std::uint8_t>(9, expect));
    }
  }
  EXPECT_EQ(expect, 250);
}

}  // namespace
}  // namespace tvx::copc::detail
