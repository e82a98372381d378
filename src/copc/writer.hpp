#pragma once
// Streaming COPC writer: points are placed into an octree with subsampling grids,
// buffered per node as raw records, compressed one LAZ chunk per node, and the file
// is finished with the chunk table, the hierarchy and the rewritten header.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/error.hpp"
#include "copc/prepared_point.hpp"
#include "copc/records.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace tvx::copc {

// Subsampling grids, which decide the node every point lands in: the root cube is
// cut into 147 cells per axis at level 0, and at level L >= 1 into 221 x 2^L, i.e.
// 221 cells per axis inside each node. Together they fix where every point lands,
// so changing either changes every file written: which points each node holds,
// and the COPC info's spacing (the cube's side over 147), from which readers
// choose the levels to read for a resolution.
inline constexpr std::uint32_t ROOT_GRID_CELLS = 147;
inline constexpr std::uint32_t NODE_GRID_CELLS = 221;
// Named in the output's Generating Software field ("Pakorel v0.5.0").
inline constexpr const char* PAKOREL_VERSION = "0.5.0";

// A WKT record's data with the datum type 2005 put in front of a vertical datum's
// authority clause where it is missing; anything else comes back unchanged.
std::vector<std::uint8_t> fix_vert_datum(std::span<const std::uint8_t> data);

// Octree depth for n expected points.
std::uint64_t octree_max_depth(std::uint64_t n);

// Subsampling cell key: level in bits 60-63, x in 40-59, y in 20-39, z in 0-19.
std::uint64_t cell_key(std::int32_t level, std::uint64_t ix, std::uint64_t iy, std::uint64_t iz);

struct OctreeNode {
  std::vector<OctreeNode> children;
  Entry entry{VoxelKey{-1, 0, 0, 0}, 0, 0, 0};
  Bounds bounds;
  // The writer's per-node bookkeeping (buffer, cells, written out), by index.
  std::uint32_t data = 0;
};

// Gives the next point to write, or std::nullopt at the end.
using PointSource = std::function<std::optional<las::Point>()>;

class CopcWriter {
 public:
  // Takes over `file` (closed with the writer, also when creation fails) and
  // writes the header and VLRs at its current position.
  static Expected<CopcWriter, CopcError> create(OutputFile file, las::LasHeader header);
  // The same with the root cube made from `cube` instead of the header's bounds,
  // which then need no extent: the header keeps telling the points' own extent
  // while the cube, and its checks, are those of `cube`.
  static Expected<CopcWriter, CopcError> create(OutputFile file, las::LasHeader header,
                                                const las::LasBounds& cube);

  CopcWriter(CopcWriter&&) noexcept;
  CopcWriter& operator=(CopcWriter&&) noexcept;
  // An unclosed writer is closed here; the outcome is ignored.
  ~CopcWriter();

  // 0 means no budget for buffered records.
  void set_memory_budget(std::uint64_t bytes);
  // The budget the pipelines give their writers (128 MiB).
  static constexpr std::uint64_t kPipelineMemoryBudget = 134217728;

  // Inserts every point of `next` (n announced), then closes the writer.
  Expected<void, CopcError> write(const PointSource& next, std::uint64_t n);

  // The preparer for write_prepared over n announced points.
  PointPreparer preparer(std::uint64_t n) const;
  // write() over points made ready by preparer(n), with the same n: the same
  // checks, the same placement, the same outcome. Called on one thread, it
  // starts threads of its own: for large inputs (65,536 points and more),
  // placement workers, at most one fewer than the cores the process may use,
  // ended before it returns; once a flush or the close codes several chunks, a
  // coding pool, whose threads wait idle until the writer is destroyed; and,
  // for a large flush, a few threads freeing cells, ended within the flush. The
  // file is the same whatever their number. writer_state.hpp maps what each
  // thread owns.
  Expected<void, CopcError> write_prepared(PreparedSource& source, std::uint64_t n);

  // The checks write() applies before inserting: attributes, then position.
  std::optional<PointError> check_point(const las::Point& point) const;

  Expected<void, CopcError> close();

  bool closed() const;
  const las::LasHeader& header() const;
  const CopcInfo& copc_info() const;
  const std::vector<Entry>& entries() const;
  const OctreeNode& root() const;
  std::uint64_t buffered_bytes() const;
  std::uint64_t memory_budget() const;
  std::size_t occupied_cell_count() const;

  struct State;

 private:
  // Points inserted one at a time (copc/single_insertions.hpp), for tests,
  // benchmarks and test scenes rather than the pipelines.
  friend struct SingleInsertions;
  explicit CopcWriter(std::unique_ptr<State> state);
  // A point object made ready on this thread for an insertion at `depth`.
  const PreparedPoint& prepare_own(const las::Point& point, std::uint64_t depth);
  Expected<void, CopcError> insert(const PreparedPoint& point, const std::uint8_t* record,
                                   std::uint64_t depth);
  Expected<void, CopcError> insert_fallback(const PreparedPoint& point, const std::uint8_t* record);
  std::unique_ptr<State> s_;
};

}  // namespace tvx::copc
