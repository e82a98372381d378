#pragma once
// The pole search: the points of the file that belong to the model's poles.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "classify/job.hpp"
#include "classify/params.hpp"
#include "classify/projection.hpp"
#include "classify/wires.hpp"
#include "common/expected.hpp"
#include "copc/reader.hpp"

namespace tvx::classify {

// A point's stored integer coordinates.
struct RawKey {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
  bool operator==(const RawKey&) const = default;
};

struct RawKeyHash {
  std::size_t operator()(const RawKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(k.y) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(k.z) * 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

using PoleVoxelSet = std::unordered_set<RawKey, RawKeyHash>;

// round((coordinate - offset) / scale) per axis, halves away from zero,
// saturating at the 64-bit limits; NaN gives 0.
RawKey raw_coordinate_key(double x, double y, double z, const FileTransform& t);

// What the poles sharing one read of the file may hold at once: a pole's
// candidates are kept until all of them are read.
struct PoleRunBudget {
  // The points the poles' boxes are expected to hold together, reckoning that
  // a node's points spread evenly over it (24 bytes each).
  double expected = 1'000'000;
  // The points their candidate lists may take room for: where the points lie
  // denser than reckoned, the read stops there, and this run and the next
  // are planned smaller.
  std::uint64_t room = 2'000'000;
};

// The points of each pole polyline (its first two points are the axis): the
// points in a box around the axis, read with a region query, then the
// near-axis points and the elevated clusters touching the axis. `extent` is
// the extent of the file's points: a pole whose box misses it, or misses what
// the file's stored integers can hold, reads nothing. When the queries of
// consecutive poles would together read more points than the file holds,
// they share one read of the file, which yields each pole's points in the
// same order, within `budget`. The sink is asked for cancellation before each
// polyline.
// Errors: "Classification cancelled", "Failed to query pole region: {}".
Expected<PoleVoxelSet, std::string> classify_poles(
    copc::CopcReader& reader, const PolylineList& poles, const ClassifyParams& params,
    const FileTransform& transform, const las::LasBounds& extent, const ClassificationSink& sink,
    const PoleRunBudget& budget = {});

}  // namespace tvx::classify
