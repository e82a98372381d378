#pragma once
// The first read of the input: every point once, before anything is written.
// It gives the extent the points really have (the header's bounds may be
// tighter or flat) and proves that the file yields every point it announces.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classify/job.hpp"
#include "common/expected.hpp"
#include "copc/reader.hpp"
#include "las/header.hpp"
#include "readahead/block_reader.hpp"

namespace tvx::classify {

struct PointScan {
  std::uint64_t points = 0;
  las::LasBounds extent;  // of the points read; meaningless when none were
};

// A point's position, as read from its record.
struct Position {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Why a reading of the points ended before their end.
struct ReadFailure {
  enum class Kind { Cancelled, Damaged };
  Kind kind = Kind::Damaged;
  std::uint64_t read = 0;  // points handed on before the failure
  std::string why;         // for Damaged: why the next point could not be read

  // The run's error text for a reading of a file that announces `total`
  // points: kCancelled, or the damaged_input_message.
  std::string message(std::uint64_t total) const;
};

// `blocks` decoded by `workers` threads and turned by `stage`, handed on in
// read order; the threads may keep enough points waiting for each to decode a
// chunk (or piece) of the largest size while the taker works through others,
// within a bound on memory. A node of more than `piece` points (the upper
// nodes of a large survey hold millions) is decoded front to back in pieces
// of at most that many, each handed to the stage and on as soon as it is
// decoded, so that its points are made ready on every thread and memory does
// not follow the node's size.
inline constexpr std::uint64_t kPiecePoints = 65'536;
std::unique_ptr<readahead::BlockReader> decode_ahead(const las::LasHeader& header,
                                                     copc::ChunkBlocks blocks,
                                                     readahead::BlockReader::Stage stage,
                                                     unsigned workers,
                                                     std::uint64_t piece = kPiecePoints);

// For a stage: parses each record of `block` as a point and hands it to
// `make` with the room for its item, item_size bytes of block.items. A record
// that does not parse ends the block there, with its error, as a reading in
// sequence stops at it.
template <typename Make>
void parse_records(readahead::DecodedBlock& block, const las::LasHeader& header,
                   std::size_t item_size, Make&& make) {
  const std::size_t length = header.point_format.record_length();
  block.items.resize(block.records * item_size);
  std::uint64_t n = 0;
  for (; n < block.records; ++n) {
    auto point = las::point_from_raw({block.raw.data() + n * length, length}, header);
    if (!point) {
      block.error = point.error().message;
      break;
    }
    make(*point, block.items.data() + n * item_size);
  }
  block.records = block.item_count = n;
  block.items.resize(n * item_size);
  block.raw.clear();  // its room serves the next block (recycled)
}

// Hands the position of every point of `where` to `take`, in the order a
// PointIter yields them, until `take` answers false; answers the number of
// points handed. Large queries are decoded on several threads ahead of
// `take`; a cancellation is noticed within a few thousand points.
Expected<std::uint64_t, ReadFailure> read_positions(
    copc::CopcReader& reader, const copc::BoundsSelection& where, const ClassificationSink& sink,
    const std::function<bool(const Position&)>& take);

// Reads every point of every node. Fails when the job is cancelled or when
// fewer (or more) points than the header announces can be read.
Expected<PointScan, ReadFailure> scan_points(copc::CopcReader& reader,
                                             const ClassificationSink& sink);

// "Failed to read input points: {read} of {total} points could be read: {why}"
std::string damaged_input_message(std::uint64_t read, std::uint64_t total, const std::string& why);

}  // namespace tvx::classify
