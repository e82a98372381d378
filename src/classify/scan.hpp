#pragma once
// The first read of the input: every point once, before anything is written.
// It gives the extent the points really have (the header's bounds may be
// tighter or flat) and proves that the file yields every point it announces.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classify/job.hpp"
#include "common/expected.hpp"
#include "copc/reader.hpp"
#include "las/header.hpp"

namespace tvx::classify {

struct PointScan {
  std::uint64_t points = 0;
  las::LasBounds extent;  // of the points read; meaningless when none were
};

struct ScanFailure {
  enum class Kind { Cancelled, Damaged };
  Kind kind = Kind::Damaged;
  std::string message;  // for Damaged: how many points were read of how many, and why
};

// A point's position, as read from its record.
struct Position {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct ReadFailure {
  enum class Kind { Cancelled, Damaged };
  Kind kind = Kind::Damaged;
  std::uint64_t read = 0;  // positions handed on before the failure
  std::string why;         // for Damaged: why the next point could not be read
};

// How many decoded points `workers` threads may keep waiting over `blocks`:
// enough for every thread to decode a chunk of the largest size while the
// taker works through others, within a bound on memory.
std::uint64_t points_in_flight(const std::vector<las::PointBlock>& blocks, unsigned workers);

// Hands the position of every point of `where` to `take`, in the order a
// PointIter yields them. Large queries are decoded on several threads ahead
// of `take`; a cancellation is noticed within a few thousand points.
Expected<std::uint64_t, ReadFailure> read_positions(
    copc::CopcReader& reader, const copc::BoundsSelection& where, const ClassificationSink& sink,
    const std::function<void(const Position&)>& take);

// Reads every point of every node. Fails when the job is cancelled or when
// fewer (or more) points than the header announces can be read.
Expected<PointScan, ScanFailure> scan_points(copc::CopcReader& reader,
                                             const ClassificationSink& sink);

// "Failed to read input points: {read} of {total} points could be read: {why}"
std::string damaged_input_message(std::uint64_t read, std::uint64_t total, const std::string& why);

}  // namespace tvx::classify
