// Blocks decoded side by side, whole or in pieces: the same records in file
// order whatever the threads, the memory bound and the piece size, and an
// error inside a block after every record before it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "las/point_format.hpp"
#include "readahead/block_reader.hpp"
#include "readahead/item_stream.hpp"

namespace tvx::readahead {
namespace {

// Record i of the input holds i in its first eight bytes; the record at
// `fail_at` cannot be decoded. Counts any piece not taken up where the
// block's last piece ended, on the decoder that decoded it.
class CountingDecoder final : public las::BlockDecoder {
 public:
  CountingDecoder(std::size_t length, std::optional<std::uint64_t> fail_at,
                  std::atomic<int>& out_of_order)
      : length_(length), fail_at_(fail_at), out_of_order_(out_of_order) {}

  Expected<void, las::LasError> decode(const las::PointBlock& block,
                                       std::vector<std::uint8_t>& out) override {
    return decode_piece(block, 0, block.count, out);
  }
  Expected<void, las::LasError> decode_piece(const las::PointBlock& block, std::uint64_t from,
                                             std::uint64_t count,
                                             std::vector<std::uint8_t>& out) override {
    if (from != 0 && (block_ != block.index || next_ != from)) ++out_of_order_;
    block_ = block.index;
    next_ = from + count;
    out.assign(count * length_, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t position = block.first + from + i;
      if (fail_at_ && position == *fail_at_) {
        out.resize(i * length_);
        return unexpected(las::LasError{"damaged at " + std::to_string(position)});
      }
      std::memcpy(out.data() + i * length_, &position, sizeof position);
    }
    return {};
  }

 private:
  std::size_t length_;
  std::optional<std::uint64_t> fail_at_;
  std::atomic<int>& out_of_order_;
  std::size_t block_ = 0;
  std::uint64_t next_ = 0;
};

BlockInput counting_input(const std::vector<std::uint64_t>& counts, std::uint64_t piece,
                          std::optional<std::uint64_t> fail_at, std::atomic<int>& out_of_order) {
  BlockInput input;
  input.header.point_format = las::PointFormat::from_id(6).value();
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    input.blocks.push_back(las::PointBlock{first, counts[i], i});
    first += counts[i];
  }
  const std::size_t length = input.header.point_format.record_length();
  input.decoder = [length, fail_at, &out_of_order] {
    return std::make_unique<CountingDecoder>(length, fail_at, out_of_order);
  };
  input.piece = piece;
  return input;
}

TEST(BlockReader, PiecesGiveTheRecordsOfWholeBlocksInFileOrder) {
  // Small and large blocks; a large one first and last.
  const std::vector<std::uint64_t> counts = {40, 5, 1, 40, 3, 17, 100, 2, 64};
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  // No damage; inside a large block; at a large block's first record; at its
  // last; in the last block.
  const std::optional<std::uint64_t> damages[] = {std::nullopt, 30, 46, 85, 271};
  for (const auto fail_at : damages) {
    for (const std::uint64_t piece : {0, 1, 4, 16, 1000}) {
      for (auto [workers, window] :
           {std::tuple<unsigned, std::uint64_t>{1, 1}, {3, 10}, {8, 30}, {4, 1000}}) {
        SCOPED_TRACE("damaged at " + (fail_at ? std::to_string(*fail_at) : "none") +
                     ", pieces of " + std::to_string(piece) + " on " + std::to_string(workers) +
                     " threads, window " + std::to_string(window));
        std::atomic<int> out_of_order = 0;
        std::atomic<std::uint64_t> staged = 0;
        BlockReader blocks(
            counting_input(counts, piece, fail_at, out_of_order),
            [&staged](unsigned, DecodedBlock& block) {
              staged += block.records;
              block.item_count = block.records;
            },
            workers, window);
        const std::size_t length = blocks.header().point_format.record_length();
        std::uint64_t next = 0;
        std::optional<std::string> error;
        while (auto b = blocks.next()) {
          ASSERT_FALSE(error) << "a block after the error";
          EXPECT_EQ(b->first, next);
          if (piece != 0) {
            EXPECT_LE(b->records, piece);
          }
          EXPECT_EQ(b->item_count, b->records);
          ASSERT_EQ(b->raw.size(), b->records * length);
          for (std::uint64_t i = 0; i < b->records; ++i) {
            std::uint64_t position;
            std::memcpy(&position, b->raw.data() + i * length, sizeof position);
            ASSERT_EQ(position, next + i);
          }
          next += b->records;
          error = b->error;
          blocks.recycle(std::move(*b));
        }
        EXPECT_EQ(next, fail_at ? *fail_at : total);
        if (fail_at) {
          EXPECT_EQ(error, "damaged at " + std::to_string(*fail_at));
        } else {
          EXPECT_FALSE(error);
        }
        EXPECT_EQ(out_of_order, 0);
        EXPECT_GE(staged.load(), next);
      }
    }
  }
}

// A block streaming in pieces, stopped while threads wait for its decoder or
// for room: stop() ends it at once and every thread finishes.
TEST(BlockReader, StopEndsABlockDecodedInPieces) {
  std::atomic<int> out_of_order = 0;
  BlockReader blocks(counting_input({100000, 5}, 10, std::nullopt, out_of_order), {}, 4, 20);
  ASSERT_TRUE(blocks.next());
  blocks.stop();
  EXPECT_FALSE(blocks.next());
}

// A stage that turns the records into items and leaves their room behind, as
// the pipelines' stages do: through an ItemStream the items come out in file
// order while blocks are recycled and the decoding threads keep the records'
// room, and a stream that has let go of its reader at its end still tells
// what it read.
TEST(ItemStream, ItemsOfRecycledBlocksComeInOrderAndOutliveTheReader) {
  const std::vector<std::uint64_t> counts = {40, 5, 1, 40, 3, 17, 100, 2, 64};
  constexpr std::uint64_t kTotal = 272;
  for (const std::optional<std::uint64_t> fail_at :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{46},
        std::optional<std::uint64_t>{271}}) {
    for (auto [piece, workers, window] :
         {std::tuple<std::uint64_t, unsigned, std::uint64_t>{0, 1, 1}, {4, 3, 10}, {16, 8, 30}}) {
      SCOPED_TRACE("damaged at " + (fail_at ? std::to_string(*fail_at) : "none") + ", pieces of " +
                   std::to_string(piece) + " on " + std::to_string(workers) + " threads");
      std::atomic<int> out_of_order = 0;
      auto input = counting_input(counts, piece, fail_at, out_of_order);
      const std::size_t length = input.header.point_format.record_length();
      auto blocks = std::make_unique<BlockReader>(
          std::move(input),
          [length](unsigned, DecodedBlock& block) {
            block.items.resize(block.records * sizeof(std::uint64_t));
            for (std::uint64_t i = 0; i < block.records; ++i) {
              std::memcpy(block.items.data() + i * sizeof(std::uint64_t),
                          block.raw.data() + i * length, sizeof(std::uint64_t));
            }
            block.item_count = block.records;
            block.raw.clear();
          },
          workers, window);
      ItemStream items(std::move(blocks), sizeof(std::uint64_t));
      std::uint64_t n = 0;
      while (const std::uint8_t* item = items.next()) {
        std::uint64_t position;
        std::memcpy(&position, item, sizeof position);
        ASSERT_EQ(position, n);
        ++n;
      }
      const std::uint64_t expected = fail_at ? *fail_at : kTotal;
      EXPECT_EQ(n, expected);
      EXPECT_EQ(items.next(), nullptr);
      EXPECT_EQ(items.records(), expected);
      if (fail_at) {
        ASSERT_TRUE(items.failure());
        EXPECT_EQ(items.failure()->position, *fail_at);
        EXPECT_EQ(items.failure()->why, "damaged at " + std::to_string(*fail_at));
      } else {
        EXPECT_FALSE(items.failure());
      }
      EXPECT_EQ(out_of_order, 0);
    }
  }
}

}  // namespace
}  // namespace tvx::readahead
