#pragma once
// Wire corridors: one segment per pair of consecutive model points, filed in
// a uniform XY grid so that a point is only tested against the segments of
// its own cell.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// The bytes a grid of `segments` segments may take: room for every ordinary
// model at the corridor's cell size. A model whose wires run long inside the
// extent (one zig-zagging across it, say) is filed in wider cells instead of
// in more memory.
std::size_t segment_grid_budget(std::size_t segments);

// Files each segment in every cell its corridor can reach; with `clip`, only
// in cells within one cell of that extent. A segment whose corridor has no
// finite box is kept apart as a candidate everywhere. A cell size <= 0 gives
// an empty grid of cell size 1.
// When filing at `cell_size` would take more than `budget` bytes (by default
// segment_grid_budget), the cells are made wider, step by step, until it does
// not. Every point still meets every segment whose corridor can hold it, in
// index order, so the segment a point is given is the same at any cell size;
// wider cells only offer it more candidates.
SegmentGrid build_segment_grid(const std::vector<WireSegment>& segments, double cell_size,
                               const std::optional<XyBox>& clip = std::nullopt,
                               std::optional<std::size_t> budget = std::nullopt);

// The ascending segment indices filed in one cell, kept as the gaps between
// them in groups of seven bits: a long wire's consecutive segments share
// cells, so most gaps take one byte.
class SegmentList {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint32_t;

    iterator() = default;
    std::uint32_t operator*() const { return value_; }
    iterator& operator++() {
      if (next_ == end_) {
        next_ = nullptr;
      } else {
        value_ += read_gap() + 1;
      }
      return *this;
    }
    bool operator==(const iterator& other) const { return next_ == other.next_; }

   private:
    friend class SegmentList;
    iterator(const std::uint8_t* first, const std::uint8_t* end) : next_(first), end_(end) {
      value_ = read_gap();
    }
    std::uint32_t read_gap() {
      std::uint32_t gap = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = *next_++;
        gap |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return gap;
      }
    }
    const std::uint8_t* next_ = nullptr;  // past the current index; nullptr at the end
    const std::uint8_t* end_ = nullptr;
    std::uint32_t value_ = 0;
  };

  SegmentList() = default;
  SegmentList(const std::uint8_t* begin, const std::uint8_t* end) : begin_(begin), end_(end) {}
  iterator begin() const { return begin_ == end_ ? iterator() : iterator(begin_, end_); }
  iterator end() const { return iterator(); }
  bool empty() const { return begin_ == end_; }
  std::vector<std::uint32_t> indices() const { return {begin(), end()}; }

  // A list holds its first index as it is and each later one as its gap
  // after the one before, less one. The bytes a gap takes, and its writing
  // at `out` (answers the place after it).
  static std::size_t encoded_size(std::uint32_t gap);
  static std::uint8_t* encode(std::uint32_t gap, std::uint8_t* out);

 private:
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// Segment lists by XY cell, in one flat table: a byte or a few for each
// (cell, segment) pair filed, and a few words for each cell.
class SegmentGrid {
 public:
  double cell_size = 1.0;

  CellKey cell_of(double x, double y) const;
  // The indices filed in the cell of (x, y), ascending; empty when none.
  SegmentList lookup(double x, double y) const;
  // Segments whose corridor has no finite box; they are candidates everywhere.
  std::span<const std::uint32_t> everywhere() const { return everywhere_; }

  // Calls `test` with every segment that may hold (x, y), in ascending index
  // order, until it answers true; answers whether one did.
  template <class Test>
  bool find_first(double x, double y, Test&& test) const;

  std::size_t cell_count() const { return keys_.size(); }
  // In the order they were first met.
  const std::vector<CellKey>& cells() const { return keys_; }
  SegmentList list(std::size_t cell) const {
    return {lists_.data() + begin_[cell], lists_.data() + begin_[cell + 1]};
  }
  // Bytes held by the table.
  std::size_t memory_bytes() const;

 private:
  friend SegmentGrid build_segment_grid(const std::vector<WireSegment>&, double,
                                        const std::optional<XyBox>&, std::optional<std::size_t>);
  std::vector<CellKey> keys_;
  std::vector<std::uint32_t> begin_;  // per key, into lists_; one more at the end
  std::vector<std::uint8_t> lists_;   // the lists, key after key
  std::vector<std::uint32_t> slots_;  // open addressing: key index + 1, 0 when free
  std::vector<std::uint32_t> everywhere_;
};

template <class Test>
bool SegmentGrid::find_first(double x, double y, Test&& test) const {
  const SegmentList cell = lookup(x, y);
  if (everywhere_.empty()) {
    for (std::uint32_t i : cell) {
      if (test(i)) return true;
    }
    return false;
  }
  // Both lists ascend: merge them.
  SegmentList::iterator a = cell.begin();
  const SegmentList::iterator a_end = cell.end();
  std::size_t b = 0;
  while (a != a_end || b < everywhere_.size()) {
    std::uint32_t i;
    if (b == everywhere_.size() || (a != a_end && *a < everywhere_[b])) {
      i = *a;
      ++a;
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
