#include "classify/wires.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace tvx::classify {

namespace {

// floor(v) as a signed 64-bit value, saturating; NaN gives 0.
std::int64_t saturating_floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// min/max that pass over a NaN operand in favour of the other.
double nan_min(double a, double b) { return std::fmin(a, b); }
double nan_max(double a, double b) { return std::fmax(a, b); }

std::uint64_t mix(const CellKey& k) {
  std::uint64_t h = static_cast<std::uint64_t>(k.cx) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<std::uint64_t>(k.cy) * 0xC2B2AE3D27D4EB4FULL;
  return h ^ (h >> 29);
}

}  // namespace

CellKey SegmentGrid::cell_of(double x, double y) const {
  return {saturating_floor(x / cell_size), saturating_floor(y / cell_size)};
}

std::span<const std::uint32_t> SegmentGrid::lookup(double x, double y) const {
  if (keys_.empty()) return {};
  const CellKey key = cell_of(x, y);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = mix(key) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = slots_[slot];
    if (at == 0) return {};
    if (keys_[at - 1] == key) return list(at - 1);
  }
}

std::size_t SegmentGrid::memory_bytes() const {
  return keys_.capacity() * sizeof(CellKey) +
         (begin_.capacity() + indices_.capacity() + slots_.capacity() + everywhere_.capacity()) *
             sizeof(std::uint32_t);
}

Corners corridor_corners(const Vec3& p0, const Vec3& p1, double d) {
  const double x0 = p0[0], y0 = p0[1], x1 = p1[0], y1 = p1[1];
  const double dx = x1 - x0, dy = y1 - y0;
  const double len = std::sqrt(dx * dx + dy * dy);
  if (len < 1e-12) {
    return {{{x0 - d, y0 - d, 0.0},
             {x0 + d, y0 - d, 0.0},
             {x0 + d, y0 + d, 0.0},
             {x0 - d, y0 + d, 0.0}}};
  }
  const double ux = dx / len, uy = dy / len;
  const double nx = -uy * d, ny = ux * d;
  return {{{x0 + nx - d * ux, y0 + ny - d * uy, 0.0},
           {x1 + nx + d * ux, y1 + ny + d * uy, 0.0},
           {x1 - nx + d * ux, y1 - ny + d * uy, 0.0},
           {x0 - nx - d * ux, y0 - ny - d * uy, 0.0}}};
}

bool point_in_quad(const Corners& c, double x, double y) {
  static constexpr int kEdges[4][2] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}};
  bool inside = false;
  for (const auto& e : kEdges) {
    const Vec3& ci = c[e[0]];
    const Vec3& cj = c[e[1]];
    const double xi = ci[0], yi = ci[1], xj = cj[0], yj = cj[1];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

double segment_distance_sq(const Vec3& p, const Vec3& s, const Vec3& v, double length_sq) {
  const double wx = p[0] - s[0], wy = p[1] - s[1], wz = p[2] - s[2];
  if (length_sq < 1e-24) return wx * wx + wy * wy + wz * wz;
  double t = (wx * v[0] + wy * v[1] + wz * v[2]) / length_sq;
  // A NaN t stays NaN.
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  const double ex = p[0] - (s[0] + t * v[0]);
  const double ey = p[1] - (s[1] + t * v[1]);
  const double ez = p[2] - (s[2] + t * v[2]);
  return ex * ex + ey * ey + ez * ez;
}

std::vector<WireSegment> build_wire_segments(const PolylineList& lines, std::uint8_t class_code,
                                             double radius) {
  std::vector<WireSegment> out;
  for (const Polyline& line : lines) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      const Vec3& a = line[i];
      const Vec3& b = line[i + 1];
      WireSegment s;
      s.corners = corridor_corners(a, b, radius);
      s.start = a;
      s.end = b;
      s.radius = radius;
      s.direction = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      s.length_sq = s.direction[0] * s.direction[0] + s.direction[1] * s.direction[1] +
                    s.direction[2] * s.direction[2];
      s.class_code = class_code;
      out.push_back(s);
    }
  }
  return out;
}

SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size,
                               const std::optional<XyBox>& clip) {
  SegmentGrid grid;
  if (cell_size <= 0.0) return grid;  // a NaN size passes and is kept
  grid.cell_size = cell_size;

  struct Filed {
    CellKey key;
    std::uint32_t index;
  };
  std::vector<Filed> filed;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const WireSegment& s = segments[i];
    const auto index = static_cast<std::uint32_t>(i);
    // Every point of the corridor rectangle lies within r*sqrt(2) of the
    // segment in XY (its corners are the farthest), so a segment is filed in
    // the cells of each column that this reach crosses, not in every cell of
    // its axis-aligned box: a long diagonal wire costs cells in proportion to
    // its length, not to its length squared.
    const double reach = s.radius * std::sqrt(2.0);
    double x_lo = nan_min(s.start[0], s.end[0]) - reach;
    double x_hi = nan_max(s.start[0], s.end[0]) + reach;
    double y_lo_all = nan_min(s.start[1], s.end[1]) - reach;
    double y_hi_all = nan_max(s.start[1], s.end[1]) + reach;
    if (!std::isfinite(x_lo) || !std::isfinite(x_hi) || !std::isfinite(y_lo_all) ||
        !std::isfinite(y_hi_all)) {
      // No box to file it by (a degenerate radius or position): test it
      // everywhere rather than guess.
      grid.everywhere_.push_back(index);
      continue;
    }
    if (clip) {
      // Nothing outside the file's extent is ever looked up.
      x_lo = std::fmax(x_lo, clip->min_x - cell_size);
      x_hi = std::fmin(x_hi, clip->max_x + cell_size);
      y_lo_all = std::fmax(y_lo_all, clip->min_y - cell_size);
      y_hi_all = std::fmin(y_hi_all, clip->max_y + cell_size);
      if (!(x_lo <= x_hi) || !(y_lo_all <= y_hi_all)) continue;
    }
    const CellKey lo = grid.cell_of(x_lo, y_lo_all);
    const CellKey hi = grid.cell_of(x_hi, y_hi_all);
    const double dx = s.end[0] - s.start[0];
    const bool finite = std::isfinite(s.start[0]) && std::isfinite(s.start[1]) &&
                        std::isfinite(s.end[0]) && std::isfinite(s.end[1]) && std::isfinite(reach);
    for (std::int64_t cx = lo.cx; cx <= hi.cx; ++cx) {
      std::int64_t cy_lo = lo.cy;
      std::int64_t cy_hi = hi.cy;
      if (finite && dx != 0.0) {
        // The part of the segment whose x lies within `reach` of this column.
        const double col_lo = static_cast<double>(cx) * cell_size - reach;
        const double col_hi = static_cast<double>(cx + 1) * cell_size + reach;
        double t0 = (col_lo - s.start[0]) / dx;
        double t1 = (col_hi - s.start[0]) / dx;
        if (t0 > t1) std::swap(t0, t1);
        t0 = std::clamp(t0, 0.0, 1.0);
        t1 = std::clamp(t1, 0.0, 1.0);
        const double ya = s.start[1] + t0 * (s.end[1] - s.start[1]);
        const double yb = s.start[1] + t1 * (s.end[1] - s.start[1]);
        cy_lo = std::max(cy_lo, grid.cell_of(0.0, std::fmin(ya, yb) - reach).cy);
        cy_hi = std::min(cy_hi, grid.cell_of(0.0, std::fmax(ya, yb) + reach).cy);
      }
      for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
        filed.push_back({{cx, cy}, index});
        if (cy == std::numeric_limits<std::int64_t>::max()) break;
      }
      if (cx == std::numeric_limits<std::int64_t>::max()) break;
    }
  }

  // Cell after cell, each list ascending.
  std::sort(filed.begin(), filed.end(), [](const Filed& a, const Filed& b) {
    return a.key < b.key || (a.key == b.key && a.index < b.index);
  });
  grid.indices_.reserve(filed.size());
  for (std::size_t i = 0; i < filed.size(); ++i) {
    if (i == 0 || !(filed[i].key == filed[i - 1].key)) {
      grid.keys_.push_back(filed[i].key);
      grid.begin_.push_back(static_cast<std::uint32_t>(grid.indices_.size()));
    }
    grid.indices_.push_back(filed[i].index);
  }
  grid.begin_.push_back(static_cast<std::uint32_t>(grid.indices_.size()));
  filed = {};
  grid.keys_.shrink_to_fit();
  grid.begin_.shrink_to_fit();

  if (!grid.keys_.empty()) {
    std::size_t capacity = 2;
    while (capacity < 2 * grid.keys_.size()) capacity *= 2;
    grid.slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t k = 0; k < grid.keys_.size(); ++k) {
      std::size_t slot = mix(grid.keys_[k]) & mask;
      while (grid.slots_[slot] != 0) slot = (slot + 1) & mask;
      grid.slots_[slot] = static_cast<std::uint32_t>(k + 1);
    }
  }
  return grid;
}

std::vector<WireSegment> build_model_segments(const ProjectedModel& model,
                                              const ClassificationCodes& codes,
                                              const ClassifyParams& params) {
  std::vector<WireSegment> segments;
  auto append = [&](const PolylineList& lines, std::uint8_t class_code, double radius) {
    auto built = build_wire_segments(lines, class_code, radius);
    segments.insert(segments.end(), built.begin(), built.end());
  };
  append(model.crossarms, codes.crossarms, params.crossarm_radius);
  append(model.primary_wires, codes.primary_wires, params.wire_radius);
  append(model.secondary_wires, codes.secondary_wires, params.wire_radius);
  append(model.telecom_wires, codes.telecom_wires, params.wire_radius);
  append(model.underbuilt_wires, codes.underbuilt_wires, params.wire_radius);
  append(model.guy_wires, codes.guy_wires, params.guy_wire_radius);
  append(model.service_wires, codes.service_wires, params.wire_radius);
  return segments;
}

}  // namespace tvx::classify
