/*
 * Opens a COPC file by reading its LAS header, scanning the VLRs and EVLRs for the laszip, COPC
 * info and hierarchy records, then loading and checking the whole hierarchy before any point is
 * read. A query turns a level selection into a [min, max) level range, walks the hierarchy from
 * the root pruning by level and box, and converts the box to raw integer coordinates so records
 * can be tested before any conversion. The selected nodes feed either a PointIter, which takes
 * nodes from the back of a list sorted by descending offset and decodes one record at a time, or
 * ChunkBlocks, whose decoders each read a whole node's chunk from the reader's file.
 */
#include "copc/reader.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "common/ascii.hpp"
#include "common/little_endian.hpp"
#include "copc/hierarchy.hpp"
#include "las/laz_source.hpp"
#include "las/vlr.hpp"

namespace tvx::copc {

// Reads the file as one whose LAS header begins at its first byte.
Expected<CopcReader, CopcError> CopcReader::open(const std::string& path) {
  auto file = InputFile::open(path);
  if (!file) return unexpected(CopcError::io(file.error()));
  return open(std::move(*file), 0);
}

Expected<CopcReader, CopcError> CopcReader::open(InputFile file, std::uint64_t start) {
  CopcReader r;
  // The file sits behind a pointer, so moving the reader out of this function leaves the
  // InputFile, and any decoder still reading it, where it was.
  r.file_ = std::make_unique<InputFile>(std::move(file));
  r.start_ = start;
  const std::uint64_t file_size = r.file_->size();
  BufferedReader stream(*r.file_);
  stream.seek(start);

  auto header = las::read_header(stream, las::EvlrMode::Lenient);
  if (!header) return unexpected(CopcError::las(header.error().message));
  r.header_ = std::move(*header);

  // One pass over VLRs then EVLRs; the later record of a kind wins.
  std::optional<detail::LazSettings> laz;
  std::optional<CopcInfo> info;
  const las::Vlr* hierarchy_record = nullptr;
  // Records are matched by lower-cased user id and record id; each match overwrites the one
  // before, so the last of a kind in VLRs then EVLRs wins. hierarchy_record points into r.header_
  // and is used only within this function.
  auto visit = [&](const las::Vlr& v) -> Expected<void, CopcError> {
    const std::string id = ascii_lower(v.user_id);
    if (id == "laszip encoded" && v.record_id == 22204) {
      auto parsed = detail::parse_laszip(v.data);
      if (!parsed) return unexpected(CopcError::laz(parsed.error()));
      laz = std::move(*parsed);
    } else if (id == "copc" && v.record_id == 1) {
      auto parsed = CopcInfo::read_from(v.data);
      if (!parsed) return unexpected(parsed.error());
      info = *parsed;
    } else if (id == "copc" && v.record_id == 1000) {
      hierarchy_record = &v;
    }
    return {};
  };
  for (const auto& v : r.header_.vlrs) {
    if (auto ok = visit(v); !ok) return unexpected(ok.error());
  }
  for (const auto& v : r.header_.evlrs) {
    if (auto ok = visit(v); !ok) return unexpected(ok.error());
  }
  // The COPC records are required before the laszip record is looked at, which is only checked
  // after the hierarchy has loaded.
  if (!info) return unexpected(CopcError(CopcError::Kind::CopcInfoVlrNotFound));
  if (!hierarchy_record) return unexpected(CopcError(CopcError::Kind::EptHierarchyVlrNotFound));
  r.copc_info_ = *info;

  // Root page: the start of the hierarchy record's data, wherever that lies.
  std::size_t cursor = 0;
  // The root page is the first root_hier_size bytes of the hierarchy record's data; cursor starts
  // at 0.
  auto root =
      HierarchyPage::read_from_slice(hierarchy_record->data, cursor, r.copc_info_.root_hier_size);
  if (!root) return unexpected(root.error());

  // Sizes and offsets come from the file itself: everything the walk reads must
  // lie inside the file, each byte of it read once.
  const std::uint64_t usable = file_size > start ? file_size - start : 0;
  const RecordLayout layout =
      record_layout(r.header_, *hierarchy_record, r.copc_info_.root_hier_size);
  auto loaded = load_hierarchy(stream, start, usable, std::move(*root), layout.root_page);
  if (!loaded) return unexpected(loaded.error());
  if (auto ok =
          check_chunks(loaded->table, loaded->pages, layout, usable, r.header_.number_of_points);
      !ok) {
    return unexpected(ok.error());
  }
  r.hierarchy_ = std::move(loaded->table);

  if (!laz) return unexpected(CopcError(CopcError::Kind::LaszipVlrNotFound));
  // The points are read as the laszip record lays them out; a header that says
  // otherwise would have every point cut short or padded.
  if (auto ok = las::check_laz_record_length(detail::point_size(*laz), r.header_); !ok) {
    return unexpected(CopcError::las(ok.error().message));
  }
  r.laz_vlr_ = std::move(*laz);
  return r;
}

// Maps a selection to [min, max). Level n gives [n, n+1); LevelMinMax is passed through as given.
// For a resolution, spacing 10 and r 1 give ceil(log2 10) = 4, so [0, 5); spacing 1 and r 4 give
// -2, raised to [0, 1), the root alone.
Expected<std::pair<std::int64_t, std::int64_t>, CopcError> level_range(const LodSelection& lod,
                                                                       double spacing) {
  switch (lod.kind) {
    case LodSelection::Kind::All:
      return std::pair<std::int64_t, std::int64_t>{0, INT32_MAX};
    case LodSelection::Kind::Level:
      return std::pair<std::int64_t, std::int64_t>{lod.min, std::int64_t{lod.min} + 1};
    case LodSelection::Kind::LevelMinMax:
      return std::pair<std::int64_t, std::int64_t>{lod.min, lod.max};
    case LodSelection::Kind::Resolution: {
      const double r = lod.resolution;
      // isnormal rejects zero, subnormals, infinities and NaN; the second test rejects negatives.
      if (!(std::isnormal(r) && r > 0.0)) {
        return unexpected(CopcError::invalid_resolution(r));
      }
      const double c = std::ceil(std::log2(spacing / r));
      std::int64_t ci;
      // NaN comes from a negative spacing and gives [0, 1); a zero spacing gives minus infinity,
      // clamped to INT32_MIN and likewise raised to [0, 1).
      if (std::isnan(c)) {
        ci = 0;
      } else if (c <= static_cast<double>(INT32_MIN)) {
        ci = INT32_MIN;
      } else if (c >= static_cast<double>(INT32_MAX)) {
        ci = INT32_MAX;
      } else {
        ci = static_cast<std::int64_t>(c);
      }
      return std::pair<std::int64_t, std::int64_t>{0, std::max<std::int64_t>(ci + 1, 1)};
    }
  }
  // Reached only by a kind outside the enumerators; the range is empty.
  return std::pair<std::int64_t, std::int64_t>{0, 0};
}

// Depth-first from the root key. A key missing from the table prunes its whole subtree, while a
// node with zero points still leads to its children; the box test treats touching faces as
// overlap.
std::vector<SelectedNode> select_nodes(const Hierarchy& hierarchy, const CopcInfo& info,
                                       std::int64_t min_level, std::int64_t max_level,
                                       const std::optional<Bounds>& box) {
  std::vector<SelectedNode> selected;
  if (hierarchy.empty()) return selected;
  std::vector<VoxelKey> stack{VoxelKey{0, 0, 0, 0}};
  while (!stack.empty()) {
    const VoxelKey key = stack.back();
    stack.pop_back();
    if (key.level >= max_level) continue;
    const auto it = hierarchy.find(key);
    if (it == hierarchy.end()) continue;
    const Bounds cube = node_cube(info, key);
    if (box) {
      const Bounds& b = *box;
      if (b.min.x > cube.max.x || cube.max.y < b.min.y || cube.max.z < b.min.z ||
          cube.min.x > b.max.x || b.max.y < cube.min.y || b.max.z < cube.min.z) {
        continue;
      }
    }
    for (const VoxelKey& child : key.children()) stack.push_back(child);
    if (it->second.point_count > 0 && min_level <= key.level && key.level < max_level) {
      selected.push_back(SelectedNode{it->second, cube});
    }
  }
  // Read order is ascending offset; the list is consumed from the back.
  std::stable_sort(
      selected.begin(), selected.end(),
      [](const SelectedNode& a, const SelectedNode& b) { return a.entry.offset > b.entry.offset; });
  return selected;
}

// Runs the node walk, then turns each box bound into its axis's raw integer (i % 3 picks x, y, z
// for the three minima, then the maxima); a bound the transform cannot represent fails the whole
// query.
Expected<CopcReader::Query, CopcError> CopcReader::query(const LodSelection& lod,
                                                         const BoundsSelection& bounds) const {
  auto range = level_range(lod, copc_info_.spacing);
  if (!range) return unexpected(range.error());
  Query q;
  q.nodes = select_nodes(hierarchy_, copc_info_, range->first, range->second, bounds.within);
  if (bounds.within) {
    const Bounds& b = *bounds.within;
    const las::Transform t[3] = {header_.transform_x(), header_.transform_y(),
                                 header_.transform_z()};
    const double values[6] = {b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z};
    std::array<std::int32_t, 6> raw{};
    for (int i = 0; i < 6; ++i) {
      auto v = t[i % 3].inverse(values[i]);
      if (!v) return unexpected(CopcError::las(v.error().message));
      raw[i] = *v;
    }
    q.raw_box = raw;
  }
  return q;
}

Expected<PointIter, CopcError> CopcReader::points(const LodSelection& lod,
                                                  const BoundsSelection& bounds) {
  auto q = query(lod, bounds);
  if (!q) return unexpected(q.error());
  PointIter it;
  it.reader_ = this;
  it.nodes_ = std::move(q->nodes);
  it.raw_box_ = q->raw_box;
  // The total counts every record of the selected nodes, before the box discards any.
  for (const auto& n : it.nodes_) it.total_left_ += static_cast<std::uint64_t>(n.entry.point_count);
  auto decoder = detail::ChunkDecoder::create(laz_vlr_);
  if (!decoder) return unexpected(CopcError::laz(decoder.error()));
  it.decoder_ = std::move(*decoder);
  // Sized to the larger of the header's record and the laszip point, so the decoder always has
  // room for a full point.
  it.record_.assign(
      std::max<std::size_t>(header_.point_format.record_length(), detail::point_size(laz_vlr_)), 0);
  return it;
}

// Reads byte_size bytes at start_ plus the entry's offset. For a layered chunk with 30-byte
// points, at least 34 bytes are needed and the stored count is the little-endian word at bytes 30
// to 33; a count above the entry's is accepted, one below it fails.
Expected<void, CopcError> CopcReader::start_chunk(const SelectedNode& node,
                                                  detail::ChunkDecoder& decoder,
                                                  std::vector<std::uint8_t>& chunk) const {
  // Offsets and sizes were checked against the file at open.
  chunk.resize(static_cast<std::size_t>(node.entry.byte_size));
  if (auto r = file_->read_exact(start_ + node.entry.offset, chunk); !r) {
    return unexpected(CopcError::io(r.error()));
  }
  // A layered chunk starts with the first record raw, then the number of records it
  // holds; a node cannot yield more records than its chunk has.
  const auto count = static_cast<std::uint64_t>(node.entry.point_count);
  if (detail::is_layered(laz_vlr_)) {
    const std::size_t point_size = detail::point_size(laz_vlr_);
    if (chunk.size() < point_size + 4) {
      return unexpected(CopcError::laz("chunk at offset " + std::to_string(node.entry.offset) +
                                       " is too short for its first point"));
    }
    const std::uint32_t stored = load_le<std::uint32_t>(chunk.data() + point_size);
    if (stored < count) {
      return unexpected(CopcError::laz("chunk at offset " + std::to_string(node.entry.offset) +
                                       " holds " + std::to_string(stored) +
                                       " points, its hierarchy entry " + std::to_string(count)));
    }
  }
  if (auto r = decoder.start_chunk(chunk, count); !r) {
    return unexpected(CopcError::laz(r.error()));
  }
  return {};
}

namespace {

// The record's first 12 bytes are its raw X, Y and Z; the box holds minima then maxima, and a
// point on a bound counts as inside.
bool outside(const std::optional<std::array<std::int32_t, 6>>& box, const std::uint8_t* record) {
  if (!box) return false;
  const auto& b = *box;
  const auto x = load_le<std::int32_t>(record);
  const auto y = load_le<std::int32_t>(record + 4);
  const auto z = load_le<std::int32_t>(record + 8);
  return x < b[0] || y < b[1] || z < b[2] || x > b[3] || y > b[4] || z > b[5];
}

}  // namespace

// Decodes the chunks of one query, a block (a node) at a time.
class CopcReader::ChunkBlockDecoder final : public las::BlockDecoder {
 public:
  ChunkBlockDecoder(const CopcReader& reader,
                    std::shared_ptr<const std::vector<SelectedNode>> nodes,
                    std::optional<std::array<std::int32_t, 6>> raw_box,
                    std::unique_ptr<detail::ChunkDecoder> decoder, std::size_t record_length)
      : reader_(reader),
        nodes_(std::move(nodes)),
        raw_box_(raw_box),
        decoder_(std::move(decoder)),
        length_(record_length) {}

  Expected<void, las::LasError> decode(const las::PointBlock& block,
                                       std::vector<std::uint8_t>& out) override {
    return decode_piece(block, 0, block.count, out);
  }

  // Each record is decoded into slot `kept`, which advances only when the record is inside the
  // box, so a rejected record is overwritten by the next. A piece with `from` 0 starts the node's
  // chunk; later pieces continue on the same decoder, so one node's pieces must come to it in
  // order.
  Expected<void, las::LasError> decode_piece(const las::PointBlock& block, std::uint64_t from,
                                             std::uint64_t count,
                                             std::vector<std::uint8_t>& out) override {
    out.resize(count * length_);
    std::size_t kept = 0;
    // On failure `out` keeps only the records accepted before the one that failed.
    auto fail = [&](const CopcError& e) -> Expected<void, las::LasError> {
      out.resize(kept * length_);
      return unexpected(las::LasError{e.message()});
    };
    if (from == 0) {
      if (auto r = reader_.start_chunk((*nodes_)[block.index], *decoder_, chunk_); !r) {
        return fail(r.error());
      }
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t* record = out.data() + kept * length_;
      if (auto r = decoder_->decode(record); !r) return fail(CopcError::laz(r.error()));
      if (!outside(raw_box_, record)) ++kept;
    }
    out.resize(kept * length_);
    // The upper nodes of a large file hold millions of points: once the last
    // piece of one is read, its chunk's bytes go, rather than stay with this
    // decoder (one of several) for the rest of the reading.
    if (from + count >= block.count && chunk_.capacity() > kKeptChunkBytes) {
      std::vector<std::uint8_t>().swap(chunk_);
    }
    return {};
  }

 private:
  // Chunk buffers up to 4 MiB are kept for reuse by the next node; larger ones are released.
  static constexpr std::size_t kKeptChunkBytes = std::size_t{4} << 20;
  // Borrowed: the reader must outlive every decoder the factory makes.
  const CopcReader& reader_;
  // One node list shared by all decoders of the query; block.index indexes it.
  std::shared_ptr<const std::vector<SelectedNode>> nodes_;
  std::optional<std::array<std::int32_t, 6>> raw_box_;
  std::unique_ptr<detail::ChunkDecoder> decoder_;
  std::size_t length_;
  std::vector<std::uint8_t> chunk_;
};

// Blocks number records cumulatively in read order: nodes of 5 and 3 points give blocks starting
// at 0 and 5. These counts are the entries' counts, before the box removes any.
Expected<ChunkBlocks, CopcError> CopcReader::chunk_blocks(const LodSelection& lod,
                                                          const BoundsSelection& bounds) const {
  auto q = query(lod, bounds);
  if (!q) return unexpected(q.error());
  // A decoder now, so that settings no decoder takes fail here, as for points().
  if (auto probe = detail::ChunkDecoder::create(laz_vlr_); !probe) {
    return unexpected(CopcError::laz(probe.error()));
  }
  std::reverse(q->nodes.begin(), q->nodes.end());  // read order
  ChunkBlocks out;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < q->nodes.size(); ++i) {
    const auto count = static_cast<std::uint64_t>(q->nodes[i].entry.point_count);
    out.blocks.push_back(las::PointBlock{first, count, i});
    first += count;
  }
  auto nodes = std::make_shared<const std::vector<SelectedNode>>(std::move(q->nodes));
  const std::size_t length = header_.point_format.record_length();
  // The factory returns null if a decoder cannot be made, which the probe above has already ruled
  // out for these settings.
  out.decoder = [this, nodes, box = q->raw_box, length]() -> std::unique_ptr<las::BlockDecoder> {
    auto decoder = detail::ChunkDecoder::create(laz_vlr_);
    if (!decoder) return nullptr;
    return std::make_unique<ChunkBlockDecoder>(*this, nodes, box, std::move(*decoder), length);
  };
  return out;
}

// Takes the node with the smallest remaining offset; chunks_read_ counts a chunk even when
// starting it fails.
Expected<void, CopcError> PointIter::start_next_chunk() {
  const SelectedNode node = nodes_.back();
  nodes_.pop_back();
  ++chunks_read_;
  if (auto r = reader_->start_chunk(node, *decoder_, chunk_); !r) return r;
  node_left_ = static_cast<std::uint64_t>(node.entry.point_count);
  return {};
}

// Both counters drop before the box test, so records outside the box still count toward the node
// and the total; any error sets done_, so later calls return no point.
Expected<std::optional<las::Point>, CopcError> PointIter::next() {
  while (!done_) {
    if (total_left_ == 0) break;
    if (node_left_ == 0) {
      if (nodes_.empty()) break;
      if (auto r = start_next_chunk(); !r) {
        done_ = true;
        return unexpected(r.error());
      }
    }
    if (auto r = decoder_->decode(record_.data()); !r) {
      done_ = true;
      return unexpected(CopcError::laz(r.error()));
    }
    --node_left_;
    --total_left_;
    if (outside(raw_box_, record_.data())) continue;
    auto p = las::point_from_raw(record_, reader_->header_);
    if (!p) {
      done_ = true;
      return unexpected(CopcError::las(p.error().message));
    }
    return std::optional<las::Point>(std::move(*p));
  }
  // Reached when the total is spent or the nodes run out, and on every call after an error.
  done_ = true;
  return std::optional<las::Point>();
}

}  // namespace tvx::copc
