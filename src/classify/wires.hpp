#pragma once
// Wire corridors: one segment per pair of consecutive model points, filed in
// a uniform XY grid so that a point is only tested against the segments of
// its own cell.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "classify/params.hpp"
#include "classify/projection.hpp"

namespace tvx::classify {

using Vec3 = std::array<double, 3>;
using Corners = std::array<Vec3, 4>;

struct WireSegment {
  Corners corners{};  // the corridor rectangle in XY; z unused
  Vec3 start{};
  Vec3 end{};
  double radius = 0.0;
  Vec3 direction{};  // end - start, not normalised
  double length_sq = 0.0;
  std::uint8_t class_code = 0;
};

// The XY extent a grid needs to cover.
struct XyBox {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

struct CellKey {
  std::int64_t cx = 0;
  std::int64_t cy = 0;
  bool operator==(const CellKey&) const = default;
  auto operator<=>(const CellKey&) const = default;
};

class SegmentGrid;

// Files each segment in every cell its corridor can reach; with `clip`, only
// in cells within one cell of that extent. A segment whose corridor has no
// finite box is kept apart as a candidate everywhere. A cell size <= 0 gives
// an empty grid of cell size 1.
SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size,
                               const std::optional<XyBox>& clip = std::nullopt);

// Segment indices by XY cell, in one flat table: the memory is that of the
// (cell, segment) pairs filed, a few words each.
class SegmentGrid {
 public:
  double cell_size = 1.0;

  CellKey cell_of(double x, double y) const;
  // The indices filed in the cell of (x, y), ascending; empty when none.
  std::span<const std::uint32_t> lookup(double x, double y) const;
  // Segments whose corridor has no finite box; they are candidates everywhere.
  std::span<const std::uint32_t> everywhere() const { return everywhere_; }

  // Calls `test` with every segment that may hold (x, y), in ascending index
  // order, until it answers true; answers whether one did.
  template <class Test>
  bool find_first(double x, double y, Test&& test) const;

  std::size_t cell_count() const { return keys_.size(); }
  const std::vector<CellKey>& cells() const { return keys_; }
  std::span<const std::uint32_t> list(std::size_t cell) const {
    return {indices_.data() + begin_[cell], indices_.data() + begin_[cell + 1]};
  }
  // Bytes held by the table.
  std::size_t memory_bytes() const;

 private:
  friend SegmentGrid build_segment_grid(const std::vector<WireSegment>&, double,
                                        const std::optional<XyBox>&);
  std::vector<CellKey> keys_;           // ascending
  std::vector<std::uint32_t> begin_;    // per key, into indices_; one more at the end
  std::vector<std::uint32_t> indices_;  // the lists, key after key
  std::vector<std::uint32_t> slots_;    // open addressing: key index + 1, 0 when free
  std::vector<std::uint32_t> everywhere_;
};

template <class Test>
bool SegmentGrid::find_first(double x, double y, Test&& test) const {
  const std::span<const std::uint32_t> cell = lookup(x, y);
  if (everywhere_.empty()) {
    for (std::uint32_t i : cell) {
      if (test(i)) return true;
    }
    return false;
  }
  // Both lists ascend: merge them.
  std::size_t a = 0, b = 0;
  while (a < cell.size() || b < everywhere_.size()) {
    std::uint32_t i;
    if (b == everywhere_.size() || (a < cell.size() && cell[a] < everywhere_[b])) {
      i = cell[a++];
    } else {
      i = everywhere_[b++];
    }
    if (test(i)) return true;
  }
  return false;
}

// The rectangle reaching d beyond each end of p0-p1 and d to each side, in XY;
// a square of half-size d around p0 when the two coincide in XY.
Corners corridor_corners(const Vec3& p0, const Vec3& p1, double d);

// Even-odd crossing test; comparisons are strict.
bool point_in_quad(const Corners& c, double x, double y);

// Squared 3D distance from p to the segment starting at s with direction v.
double segment_distance_sq(const Vec3& p, const Vec3& s, const Vec3& v, double length_sq);

std::vector<WireSegment> build_wire_segments(const PolylineList& lines, std::uint8_t class_code,
                                             double radius);

// Every wire and crossarm segment of a model, in the order the classes take
// precedence: crossarms, then primary, secondary, telecom, underbuilt, guy and
// service wires, each with its class code and corridor radius.
std::vector<WireSegment> build_model_segments(const ProjectedModel& model,
                                              const ClassificationCodes& codes,
                                              const ClassifyParams& params);

}  // namespace tvx::classify
