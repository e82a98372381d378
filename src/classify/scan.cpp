#include "classify/scan.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "common/cpu_budget.hpp"
#include "readahead/block_reader.hpp"

namespace tvx::classify {

std::string damaged_input_message(std::uint64_t read, std::uint64_t total, const std::string& why) {
  return "Failed to read input points: " + std::to_string(read) + " of " + std::to_string(total) +
         " points could be read: " + why;
}

std::string ReadFailure::message(std::uint64_t total) const {
  if (kind == Kind::Cancelled) return kCancelled;
  return damaged_input_message(read, total, why);
}

namespace {

// Below this many points a query is read on the calling thread: starting the
// decoding threads would cost more than they save.
constexpr std::uint64_t kParallelFrom = 200'000;

// Decoded points waiting to be taken (over a hundred bytes each once made
// ready for the writer): eight pieces' worth, some 75 MB with pieces of
// kPiecePoints. Pieces twice as large were a few per cent faster on a 100
// million point file, and took a fifth more memory.
constexpr std::uint64_t kMinInFlight = 300'000;
constexpr std::uint64_t kMaxInFlight = 524'288;

Expected<std::uint64_t, ReadFailure> read_in_sequence(
    copc::CopcReader& reader, const copc::BoundsSelection& where, const ClassificationSink& sink,
    const std::function<bool(const Position&)>& take) {
  auto points = reader.points(copc::LodSelection::All(), where);
  if (!points)
    return unexpected(ReadFailure{ReadFailure::Kind::Damaged, 0, points.error().message()});
  for (std::uint64_t n = 0;; ++n) {
    if (n % kCancelCheckPoints == 0 && n != 0 && sink.is_cancelled()) {
      return unexpected(ReadFailure{ReadFailure::Kind::Cancelled, n, {}});
    }
    auto next = points->next();
    if (!next)
      return unexpected(ReadFailure{ReadFailure::Kind::Damaged, n, next.error().message()});
    if (!next->has_value()) return n;
    const las::Point& p = **next;
    if (!take(Position{p.x, p.y, p.z})) return n + 1;
  }
}

}  // namespace

std::unique_ptr<readahead::BlockReader> decode_ahead(const las::LasHeader& header,
                                                     copc::ChunkBlocks blocks,
                                                     readahead::BlockReader::Stage stage,
                                                     unsigned workers, std::uint64_t piece) {
  piece = std::max<std::uint64_t>(piece, 1);
  std::uint64_t size = 0;
  for (const auto& b : blocks.blocks) size = std::max(size, std::min(b.count, piece));
  const std::uint64_t in_flight =
      std::clamp<std::uint64_t>(size * (workers + 2), kMinInFlight, kMaxInFlight);
  return std::make_unique<readahead::BlockReader>(
      readahead::BlockInput{header, std::move(blocks.blocks), std::move(blocks.decoder), piece},
      std::move(stage), workers, in_flight);
}

Expected<std::uint64_t, ReadFailure> read_positions(
    copc::CopcReader& reader, const copc::BoundsSelection& where, const ClassificationSink& sink,
    const std::function<bool(const Position&)>& take) {
  auto blocks = reader.chunk_blocks(copc::LodSelection::All(), where);
  if (!blocks)
    return unexpected(ReadFailure{ReadFailure::Kind::Damaged, 0, blocks.error().message()});
  std::uint64_t announced = 0;
  for (const auto& b : blocks->blocks) announced += b.count;
  if (announced < kParallelFrom) {
    return read_in_sequence(reader, where, sink, take);
  }

  // Each record is parsed as a point on the decoding thread: a record that
  // does not parse fails the reading there, as it would in sequence.
  const las::LasHeader& header = reader.header();
  auto decoded = decode_ahead(
      header, std::move(blocks).value(),
      [&header](unsigned, readahead::DecodedBlock& block) {
        parse_records(block, header, sizeof(Position), [](const las::Point& p, std::uint8_t* item) {
          new (item) Position{p.x, p.y, p.z};
        });
      },
      scan_decoding_threads());

  std::uint64_t n = 0;
  while (auto block = decoded->next()) {
    const auto* positions = reinterpret_cast<const Position*>(block->items.data());
    for (std::uint64_t i = 0; i < block->item_count; ++i, ++n) {
      if (n % kCancelCheckPoints == 0 && n != 0 && sink.is_cancelled()) {
        return unexpected(ReadFailure{ReadFailure::Kind::Cancelled, n, {}});
      }
      if (!take(positions[i])) return n + 1;
    }
    if (block->error) return unexpected(ReadFailure{ReadFailure::Kind::Damaged, n, *block->error});
    decoded->recycle(std::move(*block));
  }
  return n;
}

Expected<PointScan, ReadFailure> scan_points(copc::CopcReader& reader,
                                             const ClassificationSink& sink) {
  const std::uint64_t total = reader.header().number_of_points;
  PointScan scan;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  scan.extent = {{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
  auto& lo = scan.extent.min;
  auto& hi = scan.extent.max;
  auto read = read_positions(reader, copc::BoundsSelection::All(), sink, [&](const Position& p) {
    lo.x = std::min(lo.x, p.x);
    lo.y = std::min(lo.y, p.y);
    lo.z = std::min(lo.z, p.z);
    hi.x = std::max(hi.x, p.x);
    hi.y = std::max(hi.y, p.y);
    hi.z = std::max(hi.z, p.z);
    return true;
  });
  if (!read) return unexpected(std::move(read.error()));
  scan.points = *read;
  if (scan.points != total) {
    // Every node was read without error, so the nodes the hierarchy reaches
    // hold another number of points than the header announces.
    return unexpected(ReadFailure{ReadFailure::Kind::Damaged, scan.points,
                                  "the file's hierarchy reaches " + std::to_string(scan.points) +
                                      " points, its header announces " + std::to_string(total)});
  }
  return scan;
}

}  // namespace tvx::classify
