#pragma once
// Wire corridors: one segment per pair of consecutive model points, filed in
// a uniform XY grid so that a point is only tested against the segments of
// its own cell.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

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

struct CellKey {
  std::int64_t cx = 0;
  std::int64_t cy = 0;
  bool operator==(const CellKey&) const = default;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    const auto a = static_cast<std::uint64_t>(k.cx);
    const auto b = static_cast<std::uint64_t>(k.cy);
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) ^
                                    (b + 0x7F4A7C159E3779B9ULL + (a << 6) + (a >> 2)));
  }
};

struct SegmentGrid {
  std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash> cells;
  double cell_size = 1.0;

  CellKey cell_of(double x, double y) const;
  // The indices filed in the cell of (x, y), ascending; null when none.
  const std::vector<std::uint32_t>* lookup(double x, double y) const;
};

// The rectangle reaching d beyond each end of p0-p1 and d to each side, in XY;
// a square of half-size d around p0 when the two coincide in XY.
Corners corridor_corners(const Vec3& p0, const Vec3& p1, double d);

// Even-odd crossing test; comparisons are strict.
bool point_in_quad(const Corners& c, double x, double y);

// Squared 3D distance from p to the segment starting at s with direction v.
double segment_distance_sq(const Vec3& p, const Vec3& s, const Vec3& v, double length_sq);

std::vector<WireSegment> build_wire_segments(const PolylineList& lines, std::uint8_t class_code,
                                             double radius);

// The XY extent a grid needs to cover.
struct XyBox {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

// Files each segment in every cell its corridor can reach; with `clip`, only
// in cells within one cell of that extent. A cell size <= 0 gives an empty
// grid of cell size 1.
SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size,
                               const std::optional<XyBox>& clip = std::nullopt);

}  // namespace tvx::classify
