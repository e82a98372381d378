// A node's record buffer, grown in pieces: its last records taken back out
// across the pieces' boundaries, in their order, and the buffer growing on
// after them.
#include "copc/record_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
  // (34 records) and grow to an eighth of the buffer, so a few thousand
  // records span many pieces of several sizes.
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

}  // namespace
}  // namespace tvx::copc::detail
