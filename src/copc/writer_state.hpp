#pragma once
// The inside of a CopcWriter, shared by its parts: cell placement
// (writer_cells.cpp: the octree walk and the subsampling cells), point
// preparation (writer_prepare.cpp: a point's checks, record and cells, worked
// out on any thread), side-by-side placement (writer_placement.cpp: subtrees
// placed by worker threads), chunk batching (writer_chunks.cpp: node buffers,
// the memory-budget flush and chunk coding on the pool) and file layout
// (writer_layout.cpp: what creation writes and what closing adds). writer.cpp
// strings them together into the public operations.
//
// Threads, what each owns, and what passes between them:
// - The writer's thread (the caller of write_prepared, write and close; the
//   job's thread in a conversion) owns the whole State whenever no other thread
//   below is at work, and always: the header's counts and bounds, copc_info's
//   GPS range, `walks` and `main`, the nodes and cells of the levels above
//   `subtree_level`, and `node_buffers`' counters.
// - Decoding threads (the conversion's and the classification's readers) call
//   PointPreparer::prepare. They read only the preparer's Shared (header, COPC
//   info, root cube), made before they start and never changed (read-only
//   after set-up); they touch no State.
// - Placement workers (detail::Placement, as many as placement_threads() in
//   common/cpu_budget: one fewer than the cores the process may use, at most
//   seven, none on one core) exist only inside write_prepared, for
//   inputs of 65,536 points and more. The writer's thread hands them points in
//   PointBatches, per subtree (a node of `subtree_level`), through lanes under
//   the placement's mutex; a worker holding a lane owns that subtree's nodes
//   (their splits, point counts and buffers) and the cell sets filed under it,
//   has a Walker and a NodeBuffers of its own, and gives back points that found
//   their subtree written out (bounced). settle_points() waits, under the same
//   mutex, until every batch is placed: from then on the writer's thread reads
//   what the workers wrote, merges their buffer counts and places the bounced
//   points. Nodes are added to `nodes` by any placing thread (NodeTable: atomic
//   size and segments that never move). Bitmap words of the cell tables may hold
//   cells of two subtrees and are set and cleared atomically (take_bit,
//   clear_bit). `sides` and every cell table a placement may touch are made
//   before the workers start (make_cell_tables) and are only read while they
//   run.
// - The chunk pool (detail::ChunkPool: one thread handing chunks on in order,
//   which codes too, and chunk_coding_threads() more: two fewer than the cores,
//   at most six, none on two cores or fewer) codes a ChunkBatch. From
//   start_batch to finish_batch the pool owns `file`, `chunk_table`,
//   `chunk_start`, `entries` and the batch's buffers (taken out of their nodes
//   before); the writer's thread goes on placing points meanwhile and touches
//   none of them. A failure shows through the atomic `batch_failed` (set with
//   release, read with acquire by chunks_need_settling); finish_batch waits for
//   the pool (under its mutex) and takes everything back.
// - The flush frees the cells of the nodes it writes out (release_cells_of) on
//   a few short-lived threads (cell_release_threads()), one group of subtrees
//   each, joined before it returns; the tables above the subtrees are cleared
//   word by word atomically.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/cell_set.hpp"
#include "copc/chunk_pool.hpp"
#include "copc/error.hpp"
#include "copc/laz_bridge.hpp"
#include "copc/node_buffers.hpp"
#include "copc/node_table.hpp"
#include "copc/piece_list.hpp"
#include "copc/record_buffer.hpp"
#include "copc/records.hpp"
#include "copc/writer.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace tvx::copc {

// Child cubes come from cached per-level sides while the child indices 2x and
// 2x + 1 of a level-30 node still fit VoxelKey's 32-bit fields; deeper levels
// (only the fallback makes them) read the bounds split() stored.
inline constexpr std::int32_t kLevelsWithCachedSides = 30;
// 2^level is formed with a 64-bit shift up to this level, beyond it with ldexp.
inline constexpr std::int32_t kLevelsByShift = 60;
// The cells of this many levels are computed, and their slots prefetched, before
// the walk; a deeper candidate (deeper than any octree_max_depth below about
// 10^17 points) has its cell computed when the walk reaches it.
inline constexpr std::int32_t kEarlyLevels = 24;
// The containment path a PointPreparer works out covers at most this many
// levels (three bits each in 64).
inline constexpr std::int32_t kPathLevels = 21;
// The level whose nodes head the subtrees that are placed side by side
// (State::subtree_level): cells from this level down are kept per subtree (the
// one the cell lies in), and a subtree's nodes and cells are only ever touched
// by one thread at a time. A deeper level makes more subtrees, so that a stream
// lingering in one region (points stored in flight order) still keeps several
// threads busy, but leaves more levels to the one thread above them: the
// deeper one pays from octrees of six levels on (some 20 million points).
inline constexpr std::int32_t kMinSubtreeLevel = 2;
inline constexpr std::int32_t kMaxSubtreeLevel = 3;
inline constexpr std::uint32_t kMaxSubtrees = 1u << (3 * kMaxSubtreeLevel);
inline std::int32_t subtree_level_for(std::uint64_t depth) {
  return depth >= 6 ? kMaxSubtreeLevel : kMinSubtreeLevel;
}

namespace detail {

// The keys of the cells a node took, one per point it holds, to be cleared when
// it is written out: small nodes keep a few, the largest millions.
using CellKeys = PieceList<std::uint64_t, 4, 1024>;

// A point is outside a cube when, on some axis, it lies beyond one of the
// cube's faces: a point on a face is inside, and so is a NaN coordinate.
template <class P>
bool outside(const Bounds& b, const P& p) {
  return p.x > b.max.x || p.x < b.min.x || p.y > b.max.y || p.y < b.min.y || p.z > b.max.z ||
         p.z < b.min.z;
}

struct CandidateCell {
  std::uint64_t idx[3];
  std::uint64_t key;
};

// A point's offsets from the root cube's corner and its cells at the levels
// down to the insertion depth (at most kEarlyLevels of them).
struct PointCells {
  double rel[3];
  double unit[3];
  double extent;
  bool scaled;
  std::int32_t early;
  CandidateCell cells[kEarlyLevels];
  // rel, unit, extent, scaled and early; no cells yet.
  void locate(const CopcInfo& info, double x, double y, double z, std::uint64_t depth);
  // The cells of the levels between the root and the deepest, from the deepest's;
  // only those of levels in [from, below) when the rest will not be read.
  void derive_between(std::int32_t from = 1, std::int32_t below = kEarlyLevels);
  void compute(const CopcInfo& info, double x, double y, double z, std::uint64_t depth);
  // The cells compute() gives (those of the root, the deepest level and the
  // levels in [from, below)), from what a PointPreparer kept of them.
  void load(const CopcInfo& info, const PreparedPoint& p, std::uint64_t depth,
            std::int32_t from = 1, std::int32_t below = kEarlyLevels);
  // The cells of the root, the deepest level and the levels above `below`
  // only, for a cube whose cells follow by shifting (locate's `scaled`): no
  // offsets are worked out.
  void load_above(const PreparedPoint& p, std::uint64_t depth, std::int32_t below);
  // The root's and the deepest level's cells, as the preparer kept them.
  void take_prepared(const PreparedPoint& p);
  static std::int32_t early_levels(std::uint64_t depth) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(depth, kEarlyLevels - 1)) + 1;
  }
  void at(std::int32_t level, CandidateCell& cc) const;
};

// What one placing thread works with: scratch of one walk, and the rank the
// nodes it makes get (the point's position in the stream, then the order of
// the splits in its walk), which is the order a single thread would have made
// them in.
struct Walker {
  std::vector<OctreeNode*> stack;
  std::vector<OctreeNode*> candidates;
  std::vector<CandidateCell> cells;
  PointCells point_cells;
  std::uint64_t seq = 0;
  std::uint32_t ordinal = 0;
  std::uint64_t next_rank() {
    const std::uint64_t r = (seq << 20) | (std::uint64_t{ordinal} << 3);
    ++ordinal;
    return r;
  }
};

// The subtree (node of level k) a cell of `level` >= k lies in.
inline std::uint32_t cell_subtree(std::int32_t k, std::int32_t level, const std::uint64_t idx[3]) {
  // idx / (221 x 2^up), as a shift and a division by a constant.
  const std::int32_t up = level - k;
  auto at = [&](int a) { return (idx[a] >> up) / std::uint64_t{NODE_GRID_CELLS}; };
  return static_cast<std::uint32_t>(at(0) | (at(1) << k) | (at(2) << (2 * k)));
}

}  // namespace detail

struct CopcWriter::State {
  OutputFile file;
  las::LasHeader header;
  std::uint64_t start = 0;
  CopcInfo copc_info;
  std::uint64_t memory_budget = 0;
  std::int32_t min_points_per_node = 256;
  std::int32_t max_points_per_node = 8192;
  bool closed = false;
  // The first failure of close: the file is incomplete and stays so; a second
  // close, also the one when the writer is dropped, writes nothing and repeats it.
  std::optional<CopcError> close_failure;
  std::size_t record_length = 0;

  // ---- file layout (writer_layout.cpp) ----
  detail::LazSettings laz;
  std::vector<detail::ChunkInfo> chunk_table;
  std::uint64_t chunk_table_field = 0;
  std::uint64_t chunk_start = 0;
  std::vector<Entry> entries;

  // Creation steps, in their order.
  struct ForwardedRecords {
    std::vector<las::Vlr> vlrs;
    std::vector<las::Vlr> evlrs;
    bool has_wkt = false;
  };
  static ForwardedRecords forward_records(const las::LasHeader& given);
  static void add_crs_record(const las::LasHeader& given, ForwardedRecords& records);
  static Expected<las::PointFormat, CopcError> output_format(const las::PointFormat& given);
  Expected<void, CopcError> write_header_and_vlrs(las::LasHeader given,
                                                  const las::PointFormat& format,
                                                  ForwardedRecords records);
  void set_root_cube(const las::LasBounds& given);
  Expected<void, CopcError> start_laz_stream();

  // Closing steps, in their order.
  void release_cells_all();
  Expected<void, CopcError> write_remaining_chunks();
  Expected<void, CopcError> write_chunk_table();
  Expected<std::uint64_t, CopcError> write_hierarchy_and_evlrs(std::vector<las::Vlr>& evlrs);
  Expected<void, CopcError> rewrite_header(std::uint64_t evlr_pos, std::vector<las::Vlr> evlrs);

  // ---- cell placement (writer_cells.cpp) ----
  OctreeNode root;
  // The buffers of node_buffers, node_cells and flushed_nodes are kept per node,
  // reached from the octree node by index. occupied_cells is split by level (cell keys carry their
  // level, so the split changes no answer) to keep each table small; the root
  // level's 147^3 cells are a bitmap.
  struct NodeData {
    VoxelKey key;
    detail::RecordBuffer buffer;  // in node_buffers while not empty
    detail::CellKeys cells;       // node_cells (levels 1 and deeper)
    std::uint64_t rank = 0;       // creation order (Walker::next_rank)
  };
  detail::NodeTable<NodeData> nodes;
  // flushed_nodes, by node index.
  std::uint8_t& flushed(std::uint32_t i) { return nodes.flag(i); }
  // The side of a node's cube per level, as split() computes it.
  std::vector<double> sides;
  detail::WordTable root_bits;
  // index: level - 1, then the cell's subtree from subtree_level on (one set
  // above it).
  std::vector<std::vector<detail::CellSet>> level_cells;
  // Levels 1 and 2 have few enough cells (442^3 and 884^3) for bitmaps, and take
  // most points of a large file. Pages are only made resident when touched, and z
  // varies slowest: most clouds fill a thin layer of z, hence few pages.
  static constexpr std::int32_t kDenseLevels = 2;
  detail::WordTable dense_bits[kDenseLevels];
  // The next level down takes most points of a large file and has too many
  // cells for a bitmap of the whole cube, but the points' box (the given
  // bounds) is often thin enough for one of at most kBoxBytes: its cells are
  // kept there, and any outside it in the level's set.
  static constexpr std::int32_t kBoxLevel = kDenseLevels + 1;
  static constexpr std::uint64_t kBoxBytes = std::uint64_t{32} << 20;
  las::LasBounds data_bounds;
  bool box_decided = false;
  detail::WordTable box_bits;
  std::uint64_t box_lo[3] = {0, 0, 0};
  std::uint64_t box_n[3] = {0, 0, 0};
  // The bit of a level-kBoxLevel cell in box_bits, or none when it lies outside.
  bool box_bit(const std::uint64_t idx[3], std::uint64_t& bit) const {
    if (box_bits.empty()) return false;
    std::uint64_t at[3];
    for (int a = 0; a < 3; ++a) {
      at[a] = idx[a] - box_lo[a];  // wraps above box_n when below box_lo
      if (at[a] >= box_n[a]) return false;
    }
    bit = (at[2] * box_n[1] + at[1]) * box_n[0] + at[0];
    return true;
  }
  void decide_box();

  using CandidateCell = detail::CandidateCell;
  using PointCells = detail::PointCells;
  // The walker of the thread the writer is called on.
  detail::Walker main;
  // Insertions so far: the stream position that ranks the nodes they make.
  std::uint64_t walks = 0;
  // Nodes made below this level (only the fallback makes them) mark their
  // subtree: the side-by-side placement leaves such subtrees to one thread.
  std::int32_t marked_below = std::numeric_limits<std::int32_t>::max();
  std::uint8_t marked[kMaxSubtrees] = {};
  // Fixed before the first cell is taken: the cell sets are laid out by it.
  std::int32_t subtree_level = kMinSubtreeLevel;
  std::uint32_t subtree_count() const { return 1u << (3 * subtree_level); }

  double side_at(std::int32_t level) {
    while (sides.size() <= static_cast<std::size_t>(level)) {
      sides.push_back((root.bounds.max.x - root.bounds.min.x) /
                      std::ldexp(1.0, static_cast<int>(sides.size())));
    }
    return sides[static_cast<std::size_t>(level)];
  }
  NodeData& data_of(const OctreeNode& n) { return nodes[n.data]; }
  std::uint32_t new_node_data(const VoxelKey& key, std::uint64_t rank = 0);
  void split(OctreeNode& node, detail::Walker& w);
  // Every unflushed node containing `p` from `from` (a node of `from_level`
  // containing it) down, ancestors before descendants, with the cell `p` falls
  // in at each one's level, splitting leaves above `depth`.
  void collect_candidates(detail::Walker& w, const PreparedPoint& p, std::uint64_t depth,
                          OctreeNode& from, std::int32_t from_level);
  void collect_candidates(const PreparedPoint& p, std::uint64_t depth) {
    collect_candidates(main, p, depth, root, 0);
  }
  // The first candidate whose cell is free takes the point and the cell; when all
  // are taken, the last one takes the point without a cell.
  OctreeNode* choose_candidate(detail::Walker& w);
  // The fallback's walk: the first node containing `p` in depth-first order that
  // is neither full nor flushed, splitting the leaves it passes.
  OctreeNode* fallback_node(const PreparedPoint& p);
  // Takes the cell for a node of `level` when it is free; the caller lists it
  // with the node (levels 1 and deeper). Cells of different subtrees may be
  // taken side by side.
  bool take_cell(std::int32_t level, const std::uint64_t idx[3], std::uint64_t key);
  void prefetch_cell(std::int32_t level, const std::uint64_t idx[3], std::uint64_t key) const;
  detail::CellSet& cell_set(std::int32_t level, const std::uint64_t idx[3]);
  // Makes every table the placement of points down to `depth` may touch, so
  // that placing threads never make one.
  void make_cell_tables(std::uint64_t depth);
  // Frees the node's cells. Given a list, cells filed in another set than
  // `only_set` go there instead (they are another thread's to free).
  void release_cells(NodeData& d, std::uint32_t only_set = 0,
                     std::vector<std::uint64_t>* strays = nullptr);
  // release_cells for each node written out, then gives back the room the sets
  // no longer need; side by side when there are this many nodes or more.
  static constexpr std::size_t kReleasedSideBySide = 256;
  void release_cells_of(const std::vector<std::uint32_t>& written);
  std::size_t occupied_cell_count() const;

  // ---- chunk batching (writer_chunks.cpp) ----
  // The counters of the node buffers (in `nodes`), kept by every change to them.
  detail::NodeBuffers node_buffers;
  std::unique_ptr<detail::ChunkCompressor> compressor;
  std::unique_ptr<detail::ChunkPool> pool;
  // compress_node_chunk for each buffer in turn, in the background: the chunks are
  // coded side by side and written, with their entries, in the given order, while
  // the insertion goes on. Until the batch is finished only the pool touches the
  // file, the chunk table and the entries.
  struct ChunkBatch {
    std::vector<std::uint32_t> nodes;
    std::vector<VoxelKey> keys;
    std::vector<std::size_t> counts;
    std::vector<detail::RecordBuffer> buffers;
    std::optional<CopcError> error;
    bool running = false;
  } batch;
  std::atomic<bool> batch_failed{false};
  // The failure of a finished batch, reported by the next insertion or the close.
  std::optional<CopcError> batch_error;

  void update_counts(const PreparedPoint& p);
  Expected<void, CopcError> append_record(OctreeNode& node, const PreparedPoint& p,
                                          const std::uint8_t* record);
  // Why no record could be made of `p`: the message the LAS writer gave, kept by
  // an insertion from a point object, or found again from the point's values.
  CopcError record_failure(const PreparedPoint& p);
  std::optional<std::string> record_failure_message;
  // A point object's preparation, for the insertions from point objects.
  PointPreparer own_preparer;
  std::uint64_t own_preparer_depth = ~std::uint64_t{0};
  PreparedPoint scratch_point;
  std::vector<std::uint8_t> scratch_record;
  detail::RecordBuffer take_buffer(NodeData& d);
  // compress_node_chunk for one buffer, coded on this thread.
  Expected<Entry, CopcError> compress_node_chunk(const VoxelKey& key,
                                                 std::span<std::uint8_t> buffer);
  Expected<Entry, CopcError> write_chunk(const VoxelKey& key, std::size_t count,
                                         std::span<const std::uint8_t> chunk);
  void start_batch(std::vector<std::uint32_t> node_indices,
                   std::vector<detail::RecordBuffer> buffers);
  // Waits for the batch. After a failure the buffers it did not reach go back to
  // their nodes (the close writes them) and the error waits in batch_error.
  void finish_batch();
  // finish_batch, then the error of a failed batch, once.
  Expected<void, CopcError> settle_chunks();
  bool chunks_need_settling() const {
    return batch_failed.load(std::memory_order_acquire) || batch_error.has_value();
  }
  Expected<void, CopcError> flush_node_buffers();
  // A full node of the fallback, written at once on this thread.
  Expected<void, CopcError> write_full_node(OctreeNode& node);

  ~State() {
    if (pool) pool->wait();
  }
};

}  // namespace tvx::copc
