#pragma once
// Reading COPC files: the header with its records, the whole octree hierarchy at
// open, then point queries by level range and box.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/error.hpp"
#include "copc/hierarchy.hpp"
#include "copc/laz_bridge.hpp"
#include "copc/records.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"

namespace tvx::copc {

// Which octree levels a query reads: [min, max).
struct LodSelection {
  enum class Kind { All, Resolution, Level, LevelMinMax };
  Kind kind = Kind::All;
  double resolution = 0.0;
  std::int32_t min = 0;
  std::int32_t max = 0;

  static LodSelection All() { return {}; }
  static LodSelection Resolution(double r) { return {Kind::Resolution, r, 0, 0}; }
  static LodSelection Level(std::int32_t n) { return {Kind::Level, 0.0, n, 0}; }
  static LodSelection LevelMinMax(std::int32_t min, std::int32_t max) {
    return {Kind::LevelMinMax, 0.0, min, max};
  }
};

// Which region a query reads, in the file's coordinates.
struct BoundsSelection {
  std::optional<Bounds> within;

  static BoundsSelection All() { return {}; }
  static BoundsSelection Within(const Bounds& b) { return {b}; }
};

struct SelectedNode {
  Entry entry;
  Bounds cube;
};

// Level range [min, max) of a selection given the file's spacing. The upper end is
// 64-bit so that a saturated resolution still selects every level.
Expected<std::pair<std::int64_t, std::int64_t>, CopcError> level_range(const LodSelection& lod,
                                                                       double spacing);

// The node walk of a query: every node reachable from the root through the table,
// pruned by level and box, with point_count > 0 and level in range; in read order
// (ascending offset).
std::vector<SelectedNode> select_nodes(const Hierarchy& hierarchy, const CopcInfo& info,
                                       std::int64_t min_level, std::int64_t max_level,
                                       const std::optional<Bounds>& box);

class PointIter;

// A query's chunks as blocks that threads decode side by side: block i is the
// query's i-th node in read order and holds the records a PointIter yields for
// that node (those inside the box, when there is one). A decoder reads the
// file itself; any number may run at once while the reader lives (and is not
// moved). On a chunk that cannot be read whole, the decoder keeps the records
// before the one that failed, with the error a PointIter gives there. A large
// chunk may also be decoded in pieces, front to back (decode_piece).
struct ChunkBlocks {
  std::vector<las::PointBlock> blocks;
  std::function<std::unique_ptr<las::BlockDecoder>()> decoder;
};

class CopcReader {
 public:
  // `file` positioned conceptually at `start`, where the LAS header begins; every
  // offset of the file counts from there.
  static Expected<CopcReader, CopcError> open(InputFile file, std::uint64_t start = 0);
  static Expected<CopcReader, CopcError> open(const std::string& path);

  CopcReader(CopcReader&&) noexcept = default;
  CopcReader& operator=(CopcReader&&) noexcept = default;

  const las::LasHeader& header() const { return header_; }
  const CopcInfo& copc_info() const { return copc_info_; }
  const Hierarchy& hierarchy() const { return hierarchy_; }
  std::uint64_t start() const { return start_; }

  // A query. The iterator borrows the reader: use one iterator at a time and keep
  // the reader alive while it runs.
  Expected<PointIter, CopcError> points(const LodSelection& lod, const BoundsSelection& bounds);
  // The same query as blocks.
  Expected<ChunkBlocks, CopcError> chunk_blocks(const LodSelection& lod,
                                                const BoundsSelection& bounds) const;

 private:
  CopcReader() = default;
  friend class PointIter;
  struct Query {
    std::vector<SelectedNode> nodes;  // largest offset first
    std::optional<std::array<std::int32_t, 6>> raw_box;
  };
  Expected<Query, CopcError> query(const LodSelection& lod, const BoundsSelection& bounds) const;
  // Reads `node`'s chunk into `chunk` and starts `decoder` on it.
  Expected<void, CopcError> start_chunk(const SelectedNode& node, detail::ChunkDecoder& decoder,
                                        std::vector<std::uint8_t>& chunk) const;
  class ChunkBlockDecoder;

  std::unique_ptr<InputFile> file_;
  std::uint64_t start_ = 0;
  las::LasHeader header_;
  detail::LazSettings laz_vlr_;
  CopcInfo copc_info_;
  Hierarchy hierarchy_;
};

class PointIter {
 public:
  PointIter(PointIter&&) noexcept = default;
  PointIter& operator=(PointIter&&) noexcept = default;

  // The next point, std::nullopt at the end. A chunk that cannot be read or decoded
  // ends the iteration with its error; after that, and after the end, the iterator
  // keeps returning std::nullopt.
  Expected<std::optional<las::Point>, CopcError> next();

  // Chunks started so far and nodes still to read.
  std::size_t chunks_read() const { return chunks_read_; }
  std::size_t nodes_left() const { return nodes_.size(); }
  std::uint64_t points_left() const { return total_left_; }

 private:
  friend class CopcReader;
  PointIter() = default;
  Expected<void, CopcError> start_next_chunk();

  const CopcReader* reader_ = nullptr;
  std::vector<SelectedNode> nodes_;  // largest offset first; taken from the back
  std::unique_ptr<detail::ChunkDecoder> decoder_;
  std::vector<std::uint8_t> chunk_;
  std::vector<std::uint8_t> record_;
  std::uint64_t node_left_ = 0;
  std::uint64_t total_left_ = 0;
  std::optional<std::array<std::int32_t, 6>> raw_box_;
  std::size_t chunks_read_ = 0;
  bool done_ = false;
};

}  // namespace tvx::copc
