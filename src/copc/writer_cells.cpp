// Cell placement: where in the octree a point goes. The depth-first walk over the
// nodes containing the point, leaf splitting, and the subsampling cells that let
// each level keep at most one point per cell.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include "common/cpu_budget.hpp"
#include "copc/writer_state.hpp"

namespace tvx::copc {

namespace {

constexpr std::uint64_t kCellIndexMask = (std::uint64_t{1} << 20) - 1;

std::uint64_t dense_bit(std::int32_t level, const std::uint64_t idx[3]) {
  const std::uint64_t g = std::uint64_t{NODE_GRID_CELLS} << level;
  return (idx[2] * g + idx[1]) * g + idx[0];
}

std::uint64_t root_bit(const std::uint64_t idx[3]) {
  constexpr std::uint64_t g = ROOT_GRID_CELLS;
  return (idx[2] * g + idx[1]) * g + idx[0];
}

bool is_dense(std::int32_t level) { return level >= 1 && level <= CopcWriter::State::kDenseLevels; }

}  // namespace

std::uint64_t octree_max_depth(std::uint64_t n) {
  const double v = std::ceil((std::log2(3.0 * static_cast<double>(n) / 8192.0 + 1.0) - 2.0) * 0.5);
  if (std::isnan(v) || v < 0.0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t cell_key(std::int32_t level, std::uint64_t ix, std::uint64_t iy, std::uint64_t iz) {
  return ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) & 0xF) << 60) |
         ((ix & kCellIndexMask) << 40) | ((iy & kCellIndexMask) << 20) | (iz & kCellIndexMask);
}

std::uint32_t CopcWriter::State::new_node_data(const VoxelKey& key, std::uint64_t rank) {
  const std::uint32_t i = nodes.add();
  nodes[i].key = key;
  nodes[i].rank = rank;
  return i;
}

void CopcWriter::State::split(OctreeNode& node, detail::Walker& w) {
  const Bounds& rb = root.bounds;
  const std::array<VoxelKey, 8> keys = node.entry.key.children();
  node.children.reserve(8);
  const std::uint64_t rank = w.next_rank();
  if (keys[0].level > marked_below) {
    const std::int32_t k = subtree_level;
    const std::int32_t up = keys[0].level - k;
    marked[(keys[0].x >> up) | ((keys[0].y >> up) << k) | ((keys[0].z >> up) << (2 * k))] = 1;
  }
  for (std::uint32_t c = 0; c < 8; ++c) {
    const VoxelKey& k = keys[c];
    OctreeNode child;
    child.entry.key = k;
    child.data = new_node_data(k, rank + c);
    const double side = (rb.max.x - rb.min.x) / std::ldexp(1.0, k.level);
    child.bounds.min = {rb.min.x + static_cast<double>(k.x) * side,
                        rb.min.y + static_cast<double>(k.y) * side,
                        rb.min.z + static_cast<double>(k.z) * side};
    child.bounds.max = {rb.min.x + (static_cast<double>(k.x) + 1.0) * side,
                        rb.min.y + (static_cast<double>(k.y) + 1.0) * side,
                        rb.min.z + (static_cast<double>(k.z) + 1.0) * side};
    node.children.push_back(std::move(child));
  }
}

void detail::PointCells::locate(const CopcInfo& info, double x, double y, double z,
                                std::uint64_t depth) {
  rel[0] = x - (info.center_x - info.halfsize);
  rel[1] = y - (info.center_y - info.halfsize);
  rel[2] = z - (info.center_z - info.halfsize);
  extent = 2.0 * info.halfsize;
  // cells x rel / extent at level L is 2^L x (221 x rel / extent), exactly, while
  // the values stay far from the ends of the double range.
  scaled = extent >= 0x1p-900 && extent <= 0x1p900;
  for (int a = 0; a < 3; ++a) unit[a] = scaled ? double{NODE_GRID_CELLS} * rel[a] / extent : 0.0;
  early = early_levels(depth);
}

void detail::PointCells::derive_between(std::int32_t from, std::int32_t below) {
  const std::int32_t deepest = early - 1;
  const std::int32_t first = std::max(from, 1);
  const std::int32_t end = std::min(deepest, below);
  if (!scaled) {
    for (std::int32_t level = first; level < end; ++level) at(level, cells[level]);
    return;
  }
  // Above the deepest level, floor(unit x 2^L) is the deepest index shifted right
  // by the levels between: scaling by a power of two is exact and, for x >= 0,
  // floor(x / 2^k) = floor(floor(x) / 2^k). The clamps agree too, since
  // (221 x 2^D - 1) >> k = 221 x 2^(D - k) - 1.
  const CandidateCell& d = cells[deepest];
  for (std::int32_t level = first; level < end; ++level) {
    CandidateCell& c = cells[level];
    const int k = deepest - level;
    for (int a = 0; a < 3; ++a) c.idx[a] = d.idx[a] >> k;
    c.key = cell_key(level, c.idx[0], c.idx[1], c.idx[2]);
  }
}

void detail::PointCells::compute(const CopcInfo& info, double x, double y, double z,
                                 std::uint64_t depth) {
  locate(info, x, y, z, depth);
  at(0, cells[0]);
  if (early > 1) at(early - 1, cells[early - 1]);
  derive_between();
}

void detail::PointCells::load(const CopcInfo& info, const PreparedPoint& p, std::uint64_t depth,
                              std::int32_t from, std::int32_t below) {
  locate(info, p.x, p.y, p.z, depth);
  take_prepared(p);
  derive_between(from, below);
}

void detail::PointCells::load_above(const PreparedPoint& p, std::uint64_t depth,
                                    std::int32_t below) {
  scaled = true;
  early = early_levels(depth);
  take_prepared(p);
  derive_between(1, below);
}

void detail::PointCells::take_prepared(const PreparedPoint& p) {
  CandidateCell& root = cells[0];
  CandidateCell& deep = cells[early - 1];
  for (int a = 0; a < 3; ++a) {
    root.idx[a] = p.root_cells[a];
    deep.idx[a] = p.cells[a];
  }
  root.key = cell_key(0, root.idx[0], root.idx[1], root.idx[2]);
  deep.key = cell_key(early - 1, deep.idx[0], deep.idx[1], deep.idx[2]);
}

// A cell depends on the level only, not on the node.
void detail::PointCells::at(std::int32_t level, CandidateCell& cc) const {
  const bool by_shift = level <= kLevelsByShift;
  const double cells_per_axis =
      level == 0 ? double{ROOT_GRID_CELLS}
      : by_shift ? double{NODE_GRID_CELLS} * static_cast<double>(std::uint64_t{1} << level)
                 : std::ldexp(double{NODE_GRID_CELLS}, level);
  for (int a = 0; a < 3; ++a) {
    const double v = (scaled && level > 0 && by_shift)
                         ? std::floor(unit[a] * static_cast<double>(std::uint64_t{1} << level))
                         : std::floor(cells_per_axis * rel[a] / extent);
    if (std::isnan(v) || v <= 0.0) {
      cc.idx[a] = 0;
    } else if (v >= cells_per_axis - 1.0) {
      cc.idx[a] = static_cast<std::uint64_t>(std::min(cells_per_axis - 1.0, 1.8e19));
    } else {
      cc.idx[a] = static_cast<std::uint64_t>(v);
    }
  }
  cc.key = cell_key(level, cc.idx[0], cc.idx[1], cc.idx[2]);
}

void CopcWriter::State::collect_candidates(detail::Walker& w, const PreparedPoint& point,
                                           std::uint64_t depth, OctreeNode& from,
                                           std::int32_t from_level) {
  std::vector<OctreeNode*>& candidates = w.candidates;
  std::vector<CandidateCell>& cells = w.cells;
  std::vector<OctreeNode*>& stack = w.stack;
  candidates.clear();
  cells.clear();
  // The cells of the levels the walk will pass are made, and their slots
  // prefetched, before the walk: the lookups then wait for memory alongside the
  // walk and each other, not one after another.
  PointCells& pc = w.point_cells;
  pc.load(copc_info, point, depth, from_level);
  for (std::int32_t level = from_level; level < pc.early; ++level) {
    prefetch_cell(level, pc.cells[level].idx, pc.cells[level].key);
  }
  const std::int32_t early = pc.early;
  auto add_candidate = [&](OctreeNode* c) {
    candidates.push_back(c);
    const std::int32_t level = c->entry.key.level;
    if (level < early) {
      cells.push_back(pc.cells[level]);
    } else {
      pc.at(level, cells.emplace_back());
    }
  };

  // Depth first from the root, as a stack: the children containing the point are
  // pushed child 0 first, so child 7 is taken first. The children's cubes are
  // those split() gave them; per axis, children 0 and 7 hold the two halves.
  stack.clear();
  const auto depth32 = static_cast<std::int32_t>(depth);
  // Down the path the preparer found, where one child contains the point at
  // each level, the walk is a chain; it goes on as a walk below the path.
  OctreeNode* start = &from;
  for (std::int32_t level = from_level; level < point.path_levels; ++level) {
    if (start->children.empty() && start->entry.key.level < depth32) split(*start, w);
    if (!flushed(start->data)) add_candidate(start);
    if (start->children.empty()) return;
    start = &start->children[(point.path >> (3 * level)) & 7];
  }
  stack.push_back(start);
  const double p[3] = {point.x, point.y, point.z};
  const double root_min[3] = {root.bounds.min.x, root.bounds.min.y, root.bounds.min.z};
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    if (node->children.empty() && node->entry.key.level < depth32) split(*node, w);
    if (!flushed(node->data)) add_candidate(node);
    if (node->children.empty()) continue;
    double low_min[3], mid[3], high_min[3], high_max[3];
    const VoxelKey& k = node->entry.key;
    if (k.level < kLevelsWithCachedSides) {
      const double side = side_at(k.level + 1);
      const std::int64_t first[3] = {2 * std::int64_t{k.x}, 2 * std::int64_t{k.y},
                                     2 * std::int64_t{k.z}};
      for (int a = 0; a < 3; ++a) {
        const auto c = static_cast<double>(first[a]);
        low_min[a] = root_min[a] + c * side;
        mid[a] = root_min[a] + (c + 1.0) * side;
        high_min[a] = mid[a];
        high_max[a] = root_min[a] + (c + 2.0) * side;
      }
    } else {
      const Bounds& low = node->children[0].bounds;
      const Bounds& high = node->children[7].bounds;
      low_min[0] = low.min.x, low_min[1] = low.min.y, low_min[2] = low.min.z;
      mid[0] = low.max.x, mid[1] = low.max.y, mid[2] = low.max.z;
      high_min[0] = high.min.x, high_min[1] = high.min.y, high_min[2] = high.min.z;
      high_max[0] = high.max.x, high_max[1] = high.max.y, high_max[2] = high.max.z;
    }
    // Child i takes the high half on the axes of its set bits: per axis, the
    // children on the high side are 0xAA (x), 0xCC (y) and 0xF0 (z).
    constexpr unsigned kHighSide[3] = {0xAAu, 0xCCu, 0xF0u};
    unsigned inside = 0xFFu;
    for (int a = 0; a < 3; ++a) {
      unsigned side = 0;
      if (!(p[a] > mid[a] || p[a] < low_min[a])) side |= ~kHighSide[a] & 0xFFu;
      if (!(p[a] > high_max[a] || p[a] < high_min[a])) side |= kHighSide[a];
      inside &= side;
    }
    for (; inside != 0; inside &= inside - 1) {
      stack.push_back(&node->children[static_cast<std::size_t>(__builtin_ctz(inside))]);
    }
  }
}

OctreeNode* CopcWriter::State::choose_candidate(detail::Walker& w) {
  const std::vector<OctreeNode*>& candidates = w.candidates;
  const std::vector<CandidateCell>& cells = w.cells;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // Only the node that takes the point has its own data read: a deep node's is
    // rarely in the cache, and most candidates find their cell taken.
    OctreeNode* c = candidates[k];
    const std::int32_t level = c->entry.key.level;
    if (take_cell(level, cells[k].idx, cells[k].key)) {
      if (level > 0) data_of(*c).cells.push_back(cells[k].key);
      return c;
    }
  }
  return candidates.back();
}

OctreeNode* CopcWriter::State::fallback_node(const PreparedPoint& point) {
  std::vector<OctreeNode*>& stack = main.stack;
  stack.clear();
  stack.push_back(&root);
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    if (detail::outside(node->bounds, point)) continue;
    if (node->entry.point_count < max_points_per_node && !flushed(node->data)) return node;
    if (node->children.empty()) split(*node, main);
    for (auto& child : node->children) stack.push_back(&child);
  }
  return nullptr;
}

namespace {

// Bits of cell tables shared by the placing threads: a word may hold cells of
// two subtrees, each set or cleared by its own thread.
bool take_bit(std::uint64_t& word, std::uint64_t mask) {
  std::atomic_ref<std::uint64_t> w(word);
  if (w.load(std::memory_order_relaxed) & mask) return false;
  w.fetch_or(mask, std::memory_order_relaxed);
  return true;
}

void clear_bit(std::uint64_t& word, std::uint64_t mask) {
  std::atomic_ref<std::uint64_t>(word).fetch_and(~mask, std::memory_order_relaxed);
}

std::size_t count_bits(const detail::WordTable& t) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) n += static_cast<std::size_t>(std::popcount(t[i]));
  return n;
}

// A set's subtree comes from the key, so that keys alike (deep levels fold
// their indices) always meet in the same set.
std::uint32_t key_subtree(std::int32_t k, std::int32_t level, std::uint64_t key) {
  if (level < k || level - k >= 20) return 0;
  const std::uint64_t idx[3] = {(key >> 40) & kCellIndexMask, (key >> 20) & kCellIndexMask,
                                key & kCellIndexMask};
  return detail::cell_subtree(k, level, idx);
}

}  // namespace

detail::CellSet& CopcWriter::State::cell_set(std::int32_t level, const std::uint64_t idx[3]) {
  const std::uint64_t key = cell_key(level, idx[0], idx[1], idx[2]);
  if (static_cast<std::size_t>(level) > level_cells.size()) level_cells.resize(level);
  auto& sets = level_cells[level - 1];
  if (sets.empty()) sets.resize(level < subtree_level ? 1 : subtree_count());
  return sets[key_subtree(subtree_level, level, key)];
}

void CopcWriter::State::make_cell_tables(std::uint64_t depth) {
  for (std::int32_t level = 1; level <= kDenseLevels; ++level) {
    if (dense_bits[level - 1].empty()) {
      const std::uint64_t g = std::uint64_t{NODE_GRID_CELLS} << level;
      dense_bits[level - 1] = detail::WordTable((g * g * g + 63) / 64);
    }
  }
  if (!box_decided) decide_box();
  const std::uint64_t zero[3] = {0, 0, 0};
  for (std::uint64_t level = 1; level <= depth; ++level) {
    (void)cell_set(static_cast<std::int32_t>(level), zero);
  }
  (void)side_at(kLevelsWithCachedSides);
}

void CopcWriter::State::prefetch_cell(std::int32_t level, const std::uint64_t idx[3],
                                      std::uint64_t key) const {
  if (is_dense(level)) {
    const detail::WordTable& bits = dense_bits[level - 1];
    if (!bits.empty()) __builtin_prefetch(bits.data() + dense_bit(level, idx) / 64);
  } else if (level > 0) {
    std::uint64_t bit;
    if (level == kBoxLevel && box_bit(idx, bit)) {
      __builtin_prefetch(box_bits.data() + bit / 64);
    } else if (static_cast<std::size_t>(level) <= level_cells.size()) {
      const auto& sets = level_cells[level - 1];
      const std::uint32_t at = key_subtree(subtree_level, level, key);
      if (at < sets.size()) sets[at].prefetch(key);
    }
  } else if (!root_bits.empty()) {
    __builtin_prefetch(root_bits.data() + root_bit(idx) / 64);
  }
}

bool CopcWriter::State::take_cell(std::int32_t level, const std::uint64_t idx[3],
                                  std::uint64_t key) {
  if (is_dense(level)) {
    detail::WordTable& bits = dense_bits[level - 1];
    if (bits.empty()) {
      const std::uint64_t g = std::uint64_t{NODE_GRID_CELLS} << level;
      bits = detail::WordTable((g * g * g + 63) / 64);
    }
    const std::uint64_t bit = dense_bit(level, idx);
    return take_bit(bits[bit / 64], std::uint64_t{1} << (bit % 64));
  }
  if (level > 0) {
    if (level == kBoxLevel) {
      if (!box_decided) decide_box();
      std::uint64_t bit;
      if (box_bit(idx, bit)) return take_bit(box_bits[bit / 64], std::uint64_t{1} << (bit % 64));
    }
    (void)key;
    return cell_set(level, idx).insert(key);
  }
  constexpr std::uint64_t g = ROOT_GRID_CELLS;
  if (root_bits.empty()) root_bits = detail::WordTable((g * g * g + 63) / 64);
  const std::uint64_t bit = root_bit(idx);
  return take_bit(root_bits[bit / 64], std::uint64_t{1} << (bit % 64));
}

void CopcWriter::State::release_cells(NodeData& d, std::uint32_t only_set,
                                      std::vector<std::uint64_t>* strays) {
  const std::int32_t level = d.key.level;
  if (level == 0) {
    root_bits = detail::WordTable();
  } else if (is_dense(level) && !dense_bits[level - 1].empty()) {
    detail::WordTable& bits = dense_bits[level - 1];
    d.cells.for_each([&](std::uint64_t c) {
      const std::uint64_t idx[3] = {(c >> 40) & kCellIndexMask, (c >> 20) & kCellIndexMask,
                                    c & kCellIndexMask};
      const std::uint64_t bit = dense_bit(level, idx);
      clear_bit(bits[bit / 64], std::uint64_t{1} << (bit % 64));
    });
  } else if (level > 0) {
    d.cells.for_each([&](std::uint64_t c) {
      const std::uint64_t idx[3] = {(c >> 40) & kCellIndexMask, (c >> 20) & kCellIndexMask,
                                    c & kCellIndexMask};
      std::uint64_t bit;
      if (level == kBoxLevel && box_bit(idx, bit)) {
        clear_bit(box_bits[bit / 64], std::uint64_t{1} << (bit % 64));
      } else if (static_cast<std::size_t>(level) <= level_cells.size()) {
        if (strays != nullptr && key_subtree(subtree_level, level, c) != only_set) {
          strays->push_back(c);
        } else {
          cell_set(level, idx).erase(c);
        }
      }
    });
  }
  d.cells.clear();
}

void CopcWriter::State::release_cells_of(const std::vector<std::uint32_t>& written) {
  // The subtrees' sets are apart and the tables above them are bitmaps whose
  // words are cleared atomically: so after a large flush the nodes of each
  // subtree free their cells side by side. A point on a face between subtrees
  // may hold a cell filed under the neighbour: such strays are freed after, on
  // this thread, as are the cells of deep levels, whose keys fold their indices.
  const std::int32_t top = subtree_level;
  const std::uint32_t top_group = subtree_count();
  const std::uint32_t folded_group = top_group + 1;
  auto group_of = [&](const VoxelKey& k) -> std::uint32_t {
    if (k.level < top) return top_group;
    if (k.level >= kPathLevels ||
        (std::uint64_t{NODE_GRID_CELLS} << k.level) > kCellIndexMask + 1) {
      return folded_group;
    }
    const std::int32_t up = k.level - top;
    return static_cast<std::uint32_t>((k.x >> up) | ((k.y >> up) << top) |
                                      ((k.z >> up) << (2 * top)));
  };
  const unsigned threads = written.size() < kReleasedSideBySide ? 1 : cell_release_threads();
  auto side_by_side = [&](std::uint32_t count, const auto& work) {
    std::atomic<std::uint32_t> next{0};
    auto run = [&] {
      for (std::uint32_t g = next++; g < count; g = next++) work(g);
    };
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(run);
    run();
  };

  std::vector<std::vector<std::uint32_t>> groups(top_group + 1);
  const std::uint64_t zero[3] = {0, 0, 0};
  for (const std::uint32_t n : written) {
    const VoxelKey& k = nodes[n].key;
    const std::uint32_t g = group_of(k);
    if (g == folded_group || threads <= 1) {
      release_cells(nodes[n]);
      continue;
    }
    groups[g].push_back(n);
    // Every set a release reaches exists before the releases run side by side.
    if (k.level > 0 && !is_dense(k.level) &&
        static_cast<std::size_t>(k.level) <= level_cells.size()) {
      (void)cell_set(k.level, zero);
    }
  }
  std::vector<std::vector<std::uint64_t>> strays(top_group + 1);
  side_by_side(top_group + 1, [&](std::uint32_t g) {
    for (const std::uint32_t n : groups[g]) {
      release_cells(nodes[n], g == top_group ? 0 : g, g == top_group ? nullptr : &strays[g]);
    }
  });
  for (const auto& list : strays) {
    for (const std::uint64_t c : list) {
      const std::uint64_t idx[3] = {(c >> 40) & kCellIndexMask, (c >> 20) & kCellIndexMask,
                                    c & kCellIndexMask};
      cell_set(static_cast<std::int32_t>(c >> 60), idx).erase(c);
    }
  }
  // Room the sets no longer need goes back; a level above the subtrees has one set.
  side_by_side(top_group + 1, [&](std::uint32_t g) {
    for (auto& sets : level_cells) {
      if (sets.size() == 1 ? g == top_group : g < sets.size())
        sets[g == top_group ? 0 : g].shrink();
    }
  });
}

void CopcWriter::State::release_cells_all() {
  for (auto& d : nodes) d.cells.clear();
  root_bits = detail::WordTable();
  std::vector<std::vector<detail::CellSet>>().swap(level_cells);
  for (std::int32_t l = 0; l < kDenseLevels; ++l) dense_bits[l] = detail::WordTable();
  box_bits = detail::WordTable();
}

void CopcWriter::State::decide_box() {
  box_decided = true;
  // A cell's index only grows with the coordinate, so the cells of the corners
  // bound those of every point inside the box.
  detail::PointCells low, high;
  const las::LasBounds& b = data_bounds;
  low.locate(copc_info, b.min.x, b.min.y, b.min.z, kBoxLevel);
  high.locate(copc_info, b.max.x, b.max.y, b.max.z, kBoxLevel);
  detail::CandidateCell lo, hi;
  low.at(kBoxLevel, lo);
  high.at(kBoxLevel, hi);
  std::uint64_t bits = 1;
  for (int a = 0; a < 3; ++a) {
    if (hi.idx[a] < lo.idx[a]) return;  // bounds that name no box
    box_lo[a] = lo.idx[a];
    box_n[a] = hi.idx[a] - lo.idx[a] + 1;
    if (box_n[a] > kBoxBytes * 8 / bits) return;
    bits *= box_n[a];
  }
  if (bits > kBoxBytes * 8) return;
  box_bits = detail::WordTable((bits + 63) / 64);
}

std::size_t CopcWriter::State::occupied_cell_count() const {
  std::size_t n = count_bits(root_bits) + count_bits(dense_bits[0]) + count_bits(dense_bits[1]) +
                  count_bits(box_bits);
  for (const auto& sets : level_cells) {
    for (const auto& c : sets) n += c.size();
  }
  return n;
}

}  // namespace tvx::copc
