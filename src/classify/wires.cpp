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

SegmentList SegmentGrid::lookup(double x, double y) const {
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
  return keys_.capacity() * sizeof(CellKey) + lists_.capacity() +
         (begin_.capacity() + slots_.capacity() + everywhere_.capacity()) * sizeof(std::uint32_t);
}

std::size_t SegmentList::encoded_size(std::uint32_t gap) {
  std::size_t bytes = 1;
  while (gap >= 0x80) {
    gap >>= 7;
    ++bytes;
  }
  return bytes;
}

std::uint8_t* SegmentList::encode(std::uint32_t gap, std::uint8_t* out) {
  while (gap >= 0x80) {
    *out++ = static_cast<std::uint8_t>(gap | 0x80);
    gap >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(gap);
  return out;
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

namespace {

// The XY box a segment is filed by: its corridor's reach around the segment.
// Every point of the corridor rectangle lies within radius * sqrt(2) of the
// segment in XY (its corners are the farthest).
struct FilingBox {
  double reach = 0.0;
  double x_lo = 0.0, x_hi = 0.0, y_lo = 0.0, y_hi = 0.0;
  bool finite = false;  // false: no box to file it by; it is a candidate everywhere
};

FilingBox filing_box(const WireSegment& s) {
  FilingBox box;
  box.reach = s.radius * std::sqrt(2.0);
  box.x_lo = nan_min(s.start[0], s.end[0]) - box.reach;
  box.x_hi = nan_max(s.start[0], s.end[0]) + box.reach;
  box.y_lo = nan_min(s.start[1], s.end[1]) - box.reach;
  box.y_hi = nan_max(s.start[1], s.end[1]) + box.reach;
  box.finite = std::isfinite(box.x_lo) && std::isfinite(box.x_hi) && std::isfinite(box.y_lo) &&
               std::isfinite(box.y_hi);
  return box;
}

// Calls `column(cx, cy_lo, cy_hi)` for every column of cells of `cell_size`
// that segment `s` (whose box is finite) is filed in, until it answers false;
// answers false when it did. A segment is filed in the cells of each column
// that its reach crosses, not in every cell of its axis-aligned box: a long
// diagonal wire costs cells in proportion to its length, not to its length
// squared.
template <class Column>
bool for_each_column(const WireSegment& s, const FilingBox& box, double cell_size,
                     const std::optional<XyBox>& clip, Column&& column) {
  double x_lo = box.x_lo, x_hi = box.x_hi, y_lo = box.y_lo, y_hi = box.y_hi;
  if (clip) {
    // Nothing outside the file's extent is ever looked up.
    x_lo = std::fmax(x_lo, clip->min_x - cell_size);
    x_hi = std::fmin(x_hi, clip->max_x + cell_size);
    y_lo = std::fmax(y_lo, clip->min_y - cell_size);
    y_hi = std::fmin(y_hi, clip->max_y + cell_size);
    if (!(x_lo <= x_hi) || !(y_lo <= y_hi)) return true;
  }
  auto cell = [cell_size](double v) { return saturating_floor(v / cell_size); };
  const std::int64_t cx_lo = cell(x_lo), cx_hi = cell(x_hi);
  const std::int64_t cy_lo = cell(y_lo), cy_hi = cell(y_hi);
  const double reach = box.reach;
  const double dx = s.end[0] - s.start[0];
  const bool finite = std::isfinite(s.start[0]) && std::isfinite(s.start[1]) &&
                      std::isfinite(s.end[0]) && std::isfinite(s.end[1]) && std::isfinite(reach);
  for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
    std::int64_t lo = cy_lo;
    std::int64_t hi = cy_hi;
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
      lo = std::max(lo, cell(std::fmin(ya, yb) - reach));
      hi = std::min(hi, cell(std::fmax(ya, yb) + reach));
    }
    if (lo <= hi && !column(cx, lo, hi)) return false;
    if (cx == std::numeric_limits<std::int64_t>::max()) break;
  }
  return true;
}

// The cells met while filing, with the bytes of each cell's list and the last
// index filed in it, and the open-addressing table that finds a cell's number
// by its key; the table becomes the grid's own.
struct CellTable {
  std::vector<CellKey> keys;
  std::vector<std::uint32_t> sizes;  // while filing: the list's next free byte
  std::vector<std::uint32_t> last;   // the last index filed, plus one; 0 for none
  std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(16, 0);  // key number + 1

  // The cell's number, the cell added when new.
  std::uint32_t add(const CellKey& key) {
    std::size_t slot = find_slot(key);
    if (slots[slot] != 0) return slots[slot] - 1;
    keys.push_back(key);
    sizes.push_back(0);
    last.push_back(0);
    slots[slot] = static_cast<std::uint32_t>(keys.size());
    // At most half full.
    if (keys.size() * 2 > slots.size()) grow();
    return static_cast<std::uint32_t>(keys.size() - 1);
  }
  // The number of a cell that is in the table.
  std::uint32_t at(const CellKey& key) const { return slots[find_slot(key)] - 1; }

  // The gap that `index` is stored as in `cell`, whose last index it becomes.
  std::uint32_t file(std::uint32_t cell, std::uint32_t index) {
    const std::uint32_t gap = last[cell] == 0 ? index : index - last[cell];
    last[cell] = index + 1;
    return gap;
  }

  // What the table holds, with room for the grid's list starts and `bytes`
  // of lists.
  std::size_t bytes(std::uint64_t lists) const {
    return keys.capacity() * sizeof(CellKey) + lists +
           (sizes.capacity() + last.capacity() + keys.size() + 1 + slots.size()) *
               sizeof(std::uint32_t);
  }

 private:
  std::size_t find_slot(const CellKey& key) const {
    const std::size_t mask = slots.size() - 1;
    std::size_t slot = mix(key) & mask;
    while (slots[slot] != 0 && !(keys[slots[slot] - 1] == key)) slot = (slot + 1) & mask;
    return slot;
  }
  void grow() {
    slots.assign(slots.size() * 2, 0);
    for (std::size_t k = 0; k < keys.size(); ++k)
      slots[find_slot(keys[k])] = static_cast<std::uint32_t>(k + 1);
  }
};

// Measures the lists that filing `segments` at `cell_size` makes, and the
// cells; none when they would take more than `budget` bytes (measuring stops
// there). `lists` is their bytes together.
std::optional<CellTable> measure_cells(const std::vector<WireSegment>& segments, double cell_size,
                                       const std::optional<XyBox>& clip, std::size_t budget,
                                       std::uint64_t& lists) {
  CellTable table;
  lists = 0;
  // The list starts are 32-bit.
  const std::uint64_t most_lists = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const WireSegment& s = segments[i];
    const FilingBox box = filing_box(s);
    if (!box.finite) continue;
    const auto index = static_cast<std::uint32_t>(i);
    const bool whole = for_each_column(
        s, box, cell_size, clip, [&](std::int64_t cx, std::int64_t lo, std::int64_t hi) {
          for (std::int64_t cy = lo;; ++cy) {
            const std::uint32_t cell = table.add({cx, cy});
            const std::size_t size = SegmentList::encoded_size(table.file(cell, index));
            table.sizes[cell] += static_cast<std::uint32_t>(size);
            lists += size;
            if (lists > most_lists || table.bytes(lists) > budget) return false;
            if (cy == hi) return true;
          }
        });
    if (!whole) return std::nullopt;
  }
  return table;
}

}  // namespace

std::size_t segment_grid_budget(std::size_t segments) {
  // 128 MiB, or for larger models 128 bytes a segment (less than a segment
  // itself takes): an ordinary network of 100,000 segments files a few
  // million pairs, a byte or two each.
  constexpr std::size_t kFloor = std::size_t{128} << 20;
  constexpr std::size_t kPerSegment = 128;
  return std::max(kFloor, segments > kFloor / kPerSegment ? segments * kPerSegment : 0);
}

SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size,
                               const std::optional<XyBox>& clip,
                               std::optional<std::size_t> budget) {
  SegmentGrid grid;
  if (cell_size <= 0.0) return grid;  // a NaN size passes and is kept
  const std::size_t most_bytes = budget ? *budget : segment_grid_budget(segments.size());

  for (std::size_t i = 0; i < segments.size(); ++i) {
    // No box to file it by (a degenerate radius or position): test it
    // everywhere rather than guess.
    if (!filing_box(segments[i]).finite) {
      grid.everywhere_.push_back(static_cast<std::uint32_t>(i));
    }
  }

  // Cells a little wider at each step: the pairs of a long wire fall in
  // proportion, and each point meets no more candidates than it must.
  constexpr double kWiden = 1.4142135623730951;
  std::uint64_t lists = 0;
  std::optional<CellTable> table;
  for (double size = cell_size;; size *= kWiden) {
    // Cells of infinite size put every segment in one or two: the last step,
    // taken whatever it costs.
    const bool last = !std::isfinite(size * kWiden);
    table = measure_cells(segments, size, clip,
                          last ? std::numeric_limits<std::size_t>::max() : most_bytes, lists);
    if (table) {
      grid.cell_size = size;
      break;
    }
    if (!std::isfinite(size)) {
      // Past what 32-bit list starts can reach even so: every segment is a
      // candidate everywhere.
      grid.everywhere_.resize(segments.size());
      for (std::size_t i = 0; i < segments.size(); ++i) {
        grid.everywhere_[i] = static_cast<std::uint32_t>(i);
      }
      return grid;
    }
  }

  // Each cell's list where the one before it ends; the sizes become each
  // list's next free byte.
  grid.begin_.reserve(table->keys.size() + 1);
  std::uint32_t start = 0;
  for (std::uint32_t& size : table->sizes) {
    grid.begin_.push_back(start);
    start += size;
    size = grid.begin_.back();
  }
  grid.begin_.push_back(start);
  std::fill(table->last.begin(), table->last.end(), 0);
  // Segment by segment in index order: each list ascends.
  grid.lists_.resize(lists);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const FilingBox box = filing_box(segments[i]);
    if (!box.finite) continue;
    const auto index = static_cast<std::uint32_t>(i);
    for_each_column(segments[i], box, grid.cell_size, clip,
                    [&](std::int64_t cx, std::int64_t lo, std::int64_t hi) {
                      for (std::int64_t cy = lo;; ++cy) {
                        const std::uint32_t cell = table->at({cx, cy});
                        std::uint8_t* out = grid.lists_.data() + table->sizes[cell];
                        out = SegmentList::encode(table->file(cell, index), out);
                        table->sizes[cell] = static_cast<std::uint32_t>(out - grid.lists_.data());
                        if (cy == hi) break;
                      }
                      return true;
                    });
  }
  grid.keys_ = std::move(table->keys);
  grid.slots_ = std::move(table->slots);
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
