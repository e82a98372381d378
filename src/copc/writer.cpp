#include "copc/writer.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/little_endian.hpp"
#include "common/utf8.hpp"
#include "copc/cell_set.hpp"
#include "copc/chunk_order.hpp"
#include "copc/chunk_pool.hpp"
#include "copc/laz_bridge.hpp"
#ifdef TVX_COPC_HAVE_CRS_READER
#include "crs/crs_reader.hpp"
#endif
#include "crs/epsg_table.hpp"
#include "las/writer.hpp"

namespace tvx::copc {

namespace {

las::Vlr to_vlr(const RecordData& r, bool extended) {
  las::Vlr v;
  v.user_id = r.user_id;
  v.record_id = r.record_id;
  v.description = r.description;
  v.data = r.data;
  v.extended = extended;
  return v;
}

FormatAttributes attributes_of(const las::PointFormat& f) {
  return FormatAttributes{f.has_gps_time, f.has_color,   f.is_extended, f.has_waveform,
                          f.has_nir,      f.extra_bytes, f.compressed};
}

bool outside(const Bounds& b, const las::Point& p) {
  return p.x > b.max.x || p.x < b.min.x || p.y > b.max.y || p.y < b.min.y || p.z > b.max.z ||
         p.z < b.min.z;
}

}  // namespace

std::vector<std::uint8_t> fix_vert_datum(std::span<const std::uint8_t> data) {
  const std::vector<std::uint8_t> unchanged(data.begin(), data.end());
  if (!is_valid_utf8(data)) return unchanged;
  std::string text(data.begin(), data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto datum = text.find("VERT_DATUM[");
  if (datum == std::string::npos) return unchanged;
  const auto pair = text.find("\",", datum + 11);
  if (pair == std::string::npos) return unchanged;
  const std::size_t insert_at = pair + 2;
  std::size_t i = insert_at;
  while (i < text.size()) {
    const std::size_t w = white_space_at(text, i);
    if (w == 0) break;
    i += w;
  }
  if (i < text.size() && text[i] >= '0' && text[i] <= '9') return unchanged;
  text.insert(insert_at, "2005,");
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::uint64_t octree_max_depth(std::uint64_t n) {
  const double v = std::ceil((std::log2(3.0 * static_cast<double>(n) / 8192.0 + 1.0) - 2.0) * 0.5);
  if (std::isnan(v) || v < 0.0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t cell_key(std::int32_t level, std::uint64_t ix, std::uint64_t iy, std::uint64_t iz) {
  constexpr std::uint64_t m = (std::uint64_t{1} << 20) - 1;
  return ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) & 0xF) << 60) |
         ((ix & m) << 40) | ((iy & m) << 20) | (iz & m);
}

struct CopcWriter::State {
  OutputFile file;
  las::LasHeader header;
  // compressor
  detail::LazSettings laz;
  std::vector<detail::ChunkInfo> chunk_table;
  std::uint64_t chunk_table_field = 0;
  std::uint64_t chunk_start = 0;

  std::vector<Entry> entries;
  OctreeNode root;
  // node_buffers, node_cells and flushed_nodes are kept per node, reached from the
  // octree node by index. occupied_cells is split by level (cell keys carry their
  // level, so the split changes no answer) to keep each table small; the root
  // level's 147^3 cells are a bitmap.
  struct NodeData {
    VoxelKey key;
    std::vector<std::uint8_t> buffer;  // in node_buffers while not empty
    std::vector<std::uint64_t> cells;  // node_cells (levels 1 and deeper)
  };
  std::vector<NodeData> nodes;
  // flushed_nodes, by node index: read for every node of every walk, so kept apart
  // from the rest, one byte per node.
  std::vector<std::uint8_t> flushed;
  // The side of a node's cube per level, as split() computes it.
  std::vector<double> sides;
  double side_at(std::int32_t level) {
    while (sides.size() <= static_cast<std::size_t>(level)) {
      sides.push_back((root.bounds.max.x - root.bounds.min.x) /
                      std::ldexp(1.0, static_cast<int>(sides.size())));
    }
    return sides[static_cast<std::size_t>(level)];
  }
  std::size_t buffer_count = 0;
  detail::WordTable root_bits;
  std::size_t root_cells = 0;
  std::vector<detail::CellSet> level_cells;  // index: level - 1
  // Levels 1 and 2 have few enough cells (442^3 and 884^3) for bitmaps, and take
  // most points of a large file. Pages are only made resident when touched, and z
  // varies slowest: most clouds fill a thin layer of z, hence few pages.
  static constexpr std::int32_t kDenseLevels = 2;
  detail::WordTable dense_bits[kDenseLevels];
  std::size_t dense_cells[kDenseLevels] = {0, 0};
  static bool is_dense(std::int32_t level) { return level >= 1 && level <= kDenseLevels; }
  static std::uint64_t dense_bit(std::int32_t level, const std::uint64_t idx[3]) {
    const std::uint64_t g = std::uint64_t{NODE_GRID_CELLS} << level;
    return (idx[2] * g + idx[1]) * g + idx[0];
  }

  NodeData& data_of(const OctreeNode& n) { return nodes[n.data]; }
  std::uint32_t new_node_data(const VoxelKey& key);
  bool take_cell(NodeData& d, const std::uint64_t idx[3], std::uint64_t key);
  void prefetch_cell(std::int32_t level, const std::uint64_t idx[3], std::uint64_t key) const {
    if (is_dense(level)) {
      const detail::WordTable& bits = dense_bits[level - 1];
      if (!bits.empty()) __builtin_prefetch(bits.data() + dense_bit(level, idx) / 64);
    } else if (level > 0) {
      if (static_cast<std::size_t>(level) <= level_cells.size())
        level_cells[level - 1].prefetch(key);
    } else if (!root_bits.empty()) {
      constexpr std::uint64_t g = ROOT_GRID_CELLS;
      __builtin_prefetch(root_bits.data() + ((idx[2] * g + idx[1]) * g + idx[0]) / 64);
    }
  }
  void release_cells(NodeData& d);
  std::vector<std::uint8_t> take_buffer(NodeData& d);
  std::uint64_t start = 0;
  CopcInfo copc_info;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t memory_budget = 0;
  std::int32_t min_points_per_node = 256;
  std::int32_t max_points_per_node = 8192;
  bool closed = false;

  std::size_t record_length = 0;
  std::vector<OctreeNode*> stack;
  std::vector<OctreeNode*> candidates;
  struct CandidateCell {
    std::uint64_t idx[3];
    std::uint64_t key;
  };
  std::vector<CandidateCell> cells;

  Expected<void, CopcError> append_record(OctreeNode& node, const las::Point& p);
  void update_counts(const las::Point& p);
  // compress_node_chunk for one buffer, coded on this thread.
  Expected<Entry, CopcError> compress_node_chunk(const VoxelKey& key,
                                                 std::span<std::uint8_t> buffer);
  Expected<Entry, CopcError> write_chunk(const VoxelKey& key, std::size_t count,
                                         std::span<const std::uint8_t> chunk);
  std::unique_ptr<detail::ChunkCompressor> compressor;
  std::unique_ptr<detail::ChunkPool> pool;
  // compress_node_chunk for each buffer in turn, in the background: the chunks are
  // coded side by side and written, with their entries, in the given order, while
  // the insertion goes on. Until the batch is finished only the pool touches the
  // file, the chunk table and the entries.
  struct Batch {
    std::vector<std::uint32_t> nodes;
    std::vector<VoxelKey> keys;
    std::vector<std::size_t> counts;
    std::vector<std::vector<std::uint8_t>> buffers;
    std::optional<CopcError> error;
    bool running = false;
  } batch;
  std::atomic<bool> batch_failed{false};
  // The failure of a finished batch, reported by the next insertion or the close.
  std::optional<CopcError> batch_error;
  void start_batch(std::vector<std::uint32_t> node_indices,
                   std::vector<std::vector<std::uint8_t>> buffers);
  // Waits for the batch. After a failure the buffers it did not reach go back to
  // their nodes (the close writes them) and the error waits in batch_error.
  void finish_batch();
  Expected<void, CopcError> settle() {
    finish_batch();
    if (!batch_error) return {};
    CopcError e = std::move(*batch_error);
    batch_error.reset();
    return unexpected(std::move(e));
  }
  ~State() {
    if (pool) pool->wait();
  }
  Expected<void, CopcError> flush_node_buffers();
  void split(OctreeNode& node);
};

void CopcWriter::State::split(OctreeNode& node) {
  const Bounds& rb = root.bounds;
  const std::array<VoxelKey, 8> keys = node.entry.key.children();
  node.children.reserve(8);
  for (const VoxelKey& k : keys) {
    OctreeNode child;
    child.entry.key = k;
    child.data = new_node_data(k);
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

void CopcWriter::State::update_counts(const las::Point& p) {
  header.add_point(p);
  if (p.gps_time) {
    const double t = *p.gps_time;
    if (t < copc_info.gpstime_minimum) copc_info.gpstime_minimum = t;
    if (t > copc_info.gpstime_maximum) copc_info.gpstime_maximum = t;
  }
}

std::uint32_t CopcWriter::State::new_node_data(const VoxelKey& key) {
  nodes.emplace_back();
  nodes.back().key = key;
  flushed.push_back(0);
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

bool CopcWriter::State::take_cell(NodeData& d, const std::uint64_t idx[3], std::uint64_t key) {
  const std::int32_t level = d.key.level;
  if (is_dense(level)) {
    detail::WordTable& bits = dense_bits[level - 1];
    if (bits.empty()) {
      const std::uint64_t g = std::uint64_t{NODE_GRID_CELLS} << level;
      bits = detail::WordTable((g * g * g + 63) / 64);
    }
    const std::uint64_t bit = dense_bit(level, idx);
    std::uint64_t& word = bits[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    ++dense_cells[level - 1];
    d.cells.push_back(key);
    return true;
  }
  if (level > 0) {
    if (static_cast<std::size_t>(level) > level_cells.size()) level_cells.resize(level);
    if (!level_cells[level - 1].insert(key)) return false;
    d.cells.push_back(key);
    return true;
  }
  constexpr std::uint64_t g = ROOT_GRID_CELLS;
  if (root_bits.empty()) root_bits = detail::WordTable((g * g * g + 63) / 64);
  const std::uint64_t bit = (idx[2] * g + idx[1]) * g + idx[0];
  std::uint64_t& word = root_bits[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (word & mask) return false;
  word |= mask;
  ++root_cells;
  return true;
}

void CopcWriter::State::release_cells(NodeData& d) {
  const std::int32_t level = d.key.level;
  if (level == 0) {
    root_bits = detail::WordTable();
    root_cells = 0;
  } else if (is_dense(level) && !dense_bits[level - 1].empty()) {
    constexpr std::uint64_t m = (std::uint64_t{1} << 20) - 1;
    detail::WordTable& bits = dense_bits[level - 1];
    for (std::uint64_t c : d.cells) {
      const std::uint64_t idx[3] = {(c >> 40) & m, (c >> 20) & m, c & m};
      const std::uint64_t bit = dense_bit(level, idx);
      bits[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
    }
    dense_cells[level - 1] -= d.cells.size();
  } else if (level > 0 && static_cast<std::size_t>(level) <= level_cells.size()) {
    for (std::uint64_t c : d.cells) level_cells[level - 1].erase(c);
  }
  std::vector<std::uint64_t>().swap(d.cells);
}

std::vector<std::uint8_t> CopcWriter::State::take_buffer(NodeData& d) {
  std::vector<std::uint8_t> out;
  out.swap(d.buffer);
  if (!out.empty()) {
    --buffer_count;
    buffered_bytes -= out.size();
  }
  return out;
}

Expected<void, CopcError> CopcWriter::State::append_record(OctreeNode& node, const las::Point& p) {
  std::vector<std::uint8_t>& buf = data_of(node).buffer;
  if (buf.empty()) ++buffer_count;
  const std::size_t at = buf.size();
  buf.resize(at + record_length);
  if (auto r = las::point_to_raw(p, header, buf.data() + at); !r) {
    buf.resize(at);
    if (buf.empty()) --buffer_count;
    return unexpected(CopcError::las(r.error().message));
  }
  buffered_bytes += record_length;
  return {};
}

Expected<Entry, CopcError> CopcWriter::State::compress_node_chunk(const VoxelKey& key,
                                                                  std::span<std::uint8_t> buffer) {
  const std::size_t count = buffer.size() / record_length;
  if (!compressor) {
    auto c = detail::ChunkCompressor::create(laz);
    if (!c) return unexpected(CopcError::io(c.error()));
    compressor = std::move(*c);
  }
  detail::order_records(buffer.first(count * record_length), record_length);
  auto chunk = compressor->compress(buffer.first(count * record_length));
  if (!chunk) return unexpected(CopcError::io(chunk.error()));
  return write_chunk(key, count, *chunk);
}

void CopcWriter::State::start_batch(std::vector<std::uint32_t> node_indices,
                                    std::vector<std::vector<std::uint8_t>> buffers) {
  batch.nodes = std::move(node_indices);
  batch.buffers = std::move(buffers);
  batch.keys.clear();
  batch.counts.clear();
  std::vector<std::span<std::uint8_t>> inputs;
  for (std::size_t i = 0; i < batch.nodes.size(); ++i) {
    batch.keys.push_back(nodes[batch.nodes[i]].key);
    batch.counts.push_back(batch.buffers[i].size() / record_length);
    inputs.push_back(std::span(batch.buffers[i]).first(batch.counts[i] * record_length));
  }
  batch.error.reset();
  batch.running = true;
  if (!pool) pool = std::make_unique<detail::ChunkPool>(laz, detail::ChunkPool::default_workers());
  pool->start(std::move(inputs), [this](std::size_t i, detail::ChunkPool::Chunk& chunk) {
    if (!chunk) {
      batch.error = CopcError::io(chunk.error());
      batch_failed.store(true, std::memory_order_release);
      return false;
    }
    auto e = write_chunk(batch.keys[i], batch.counts[i], *chunk);
    if (!e) {
      batch.error = std::move(e.error());
      batch_failed.store(true, std::memory_order_release);
      return false;
    }
    entries.push_back(*e);
    std::vector<std::uint8_t>().swap(batch.buffers[i]);
    return true;
  });
}

void CopcWriter::State::finish_batch() {
  if (!batch.running) return;
  const std::size_t written = pool->wait();
  batch.running = false;
  batch_failed.store(false, std::memory_order_relaxed);
  if (batch.error) {
    // The failed node's records are lost, as a chunk that cannot be written is.
    for (std::size_t i = written + 1; i < batch.nodes.size(); ++i) {
      NodeData& d = nodes[batch.nodes[i]];
      if (batch.buffers[i].empty()) continue;
      ++buffer_count;
      buffered_bytes += batch.buffers[i].size();
      d.buffer = std::move(batch.buffers[i]);
    }
    batch_error = std::move(batch.error);
    batch.error.reset();
  }
  batch.nodes.clear();
  batch.keys.clear();
  batch.counts.clear();
  batch.buffers.clear();
}

Expected<Entry, CopcError> CopcWriter::State::write_chunk(const VoxelKey& key, std::size_t count,
                                                          std::span<const std::uint8_t> chunk) {
  const std::uint64_t offset = file.position();
  if (auto r = file.write(chunk); !r) return unexpected(CopcError::io(r.error()));
  const std::uint64_t size = file.position() - offset;
  chunk_table.push_back(detail::ChunkInfo{count, size});
  chunk_start = file.position();
  return Entry{key, offset - start, static_cast<std::int32_t>(size),
               static_cast<std::int32_t>(count)};
}

Expected<void, CopcError> CopcWriter::State::flush_node_buffers() {
  if (auto r = settle(); !r) return r;
  struct Candidate {
    std::uint32_t node;
    std::int32_t level;
    std::size_t length;
  };
  std::vector<Candidate> list;
  list.reserve(buffer_count);
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].buffer.empty()) list.push_back({i, nodes[i].key.level, nodes[i].buffer.size()});
  }
  // sort_flush_candidates: deepest first, then largest first.
  std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.level != b.level) return a.level > b.level;
    return a.length > b.length;
  });
  // The buffers written out are known before any is compressed: taking a buffer
  // is what brings buffered_bytes down.
  const std::uint64_t half = memory_budget / 2;
  std::vector<std::uint32_t> chosen;
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const Candidate& c : list) {
    if (buffered_bytes <= half) break;
    std::vector<std::uint8_t> buf = take_buffer(nodes[c.node]);
    if (buf.empty()) continue;
    chosen.push_back(c.node);
    buffers.push_back(std::move(buf));
  }
  // The nodes are written out as of now: the insertion that goes on while their
  // chunks are made neither chooses them nor finds their cells taken.
  for (std::uint32_t n : chosen) {
    flushed[n] = 1;
    release_cells(nodes[n]);
  }
  if (!chosen.empty()) start_batch(std::move(chosen), std::move(buffers));
  return {};
}

CopcWriter::CopcWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
CopcWriter::CopcWriter(CopcWriter&&) noexcept = default;
CopcWriter& CopcWriter::operator=(CopcWriter&& other) noexcept {
  if (this != &other) {
    if (s_ && !s_->closed) (void)close();
    s_ = std::move(other.s_);
  }
  return *this;
}
CopcWriter::~CopcWriter() {
  if (s_ && !s_->closed) (void)close();
}

Expected<CopcWriter, CopcError> CopcWriter::create(OutputFile file, las::LasHeader header) {
  auto s = std::make_unique<State>();
  s->file = std::move(file);
  s->start = s->file.position();

  // Records to carry over.
  std::vector<las::Vlr> vlrs;
  std::vector<las::Vlr> wkt_from_evlrs;
  std::vector<las::Vlr> evlrs;
  bool has_wkt = false;
  auto forward = [&](const las::Vlr& v, bool from_evlrs) {
    const std::string id = ascii_lower(v.user_id);
    const std::uint16_t rid = v.record_id;
    if (id == "copc" && (rid == 1 || rid == 1000)) return;
    if (id == "lasf_spec" && ((rid >= 100 && rid <= 354) || rid == 65535)) return;
    if (id == "laszip encoded" && rid == 22204) return;
    if (id == "lasf_projection" && rid == 2112) {
      las::Vlr w = v;
      w.data = fix_vert_datum(v.data);
      w.extended = false;
      (from_evlrs ? wkt_from_evlrs : vlrs).push_back(std::move(w));
      has_wkt = true;
      return;
    }
    if (id == "lasf_projection" && rid >= 34735 && rid <= 34737) return;
    (from_evlrs ? evlrs : vlrs).push_back(v);
  };
  for (const auto& v : header.vlrs) forward(v, false);
  for (const auto& v : header.evlrs) forward(v, true);
  for (auto& w : wkt_from_evlrs) vlrs.push_back(std::move(w));

#ifdef TVX_COPC_HAVE_CRS_READER
  if (!has_wkt) {
    if (auto crs = crs::read_epsg_crs(header)) {
      if (auto def = crs::epsg_definition(crs->horizontal)) {
        las::Vlr w;
        w.user_id = "LASF_Projection";
        w.record_id = 2112;
        w.data.assign(def->wkt.begin(), def->wkt.end());
        vlrs.push_back(std::move(w));
      }
    }
  }
#endif

  const las::LasBounds& lb = header.bounds;
  const Bounds given{{lb.min.x, lb.min.y, lb.min.z}, {lb.max.x, lb.max.y, lb.max.z}};
  if (!std::isnormal(lb.max.x - lb.min.x) || !std::isnormal(lb.max.y - lb.min.y) ||
      !std::isnormal(lb.max.z - lb.min.z)) {
    return unexpected(CopcError::invalid_bounds(given));
  }

  std::uint8_t id = header.point_format.id;
  if (id == 1) id = 6;
  if (id == 3) id = 7;
  if (id != 6 && id != 7 && id != 8) {
    return unexpected(CopcError::las("invalid point format: point format " +
                                     std::to_string(header.point_format.id)));
  }
  auto format = las::PointFormat::from_id(id);
  if (!format) return unexpected(CopcError::las(format.error().message));
  format->extra_bytes = header.point_format.extra_bytes;
  format->compressed = true;

  las::LasHeader& out = s->header;
  out = std::move(header);
  out.version_major = 1;
  out.version_minor = 4;
  out.global_encoding = static_cast<std::uint16_t>(out.global_encoding | 0x10);
  out.point_format = *format;
  out.generating_software = std::string("Pakorel v") + PAKOREL_VERSION;
  out.number_of_points = 0;
  out.number_of_points_by_return = {};
  out.legacy_number_of_points = 0;
  out.legacy_number_of_points_by_return = {};
  out.start_of_first_evlr = 0;
  out.header_padding.clear();
  out.vlr_padding.clear();

  auto laszip = detail::laszip_record_for(*format);
  if (!laszip) return unexpected(CopcError::laz(laszip.error()));
  auto settings = detail::parse_laszip(*laszip);
  if (!settings) return unexpected(CopcError::las(settings.error()));
  las::Vlr laz_vlr;
  laz_vlr.user_id = "laszip encoded";
  laz_vlr.record_id = 22204;
  laz_vlr.description = "http://laszip.org";
  laz_vlr.data = std::move(*laszip);

  out.vlrs.clear();
  out.vlrs.push_back(to_vlr(CopcInfo{}.into_vlr(), false));
  out.vlrs.back().data.assign(kCopcInfoRecordSize, 0);
  out.vlrs.push_back(std::move(laz_vlr));
  for (auto& v : vlrs) out.vlrs.push_back(std::move(v));
  out.evlrs = std::move(evlrs);

  if (auto r = las::write_header_and_vlrs(s->file, out); !r) {
    return unexpected(CopcError::las(r.error().message));
  }

  // Root cube from the given bounds.
  const Vector center{(lb.min.x + lb.max.x) * 0.5, (lb.min.y + lb.max.y) * 0.5,
                      (lb.min.z + lb.max.z) * 0.5};
  double halfsize = -std::numeric_limits<double>::infinity();
  for (double d : {center.x - lb.min.x, center.y - lb.min.y, center.z - lb.min.z}) {
    if (!std::isnan(d)) halfsize = std::max(halfsize, d);
  }
  // centre +- halfsize can round to just inside the bounds; widen by the last
  // bits so that every point within the header's bounds has a place in the cube.
  const double lo[3] = {lb.min.x, lb.min.y, lb.min.z};
  const double hi[3] = {lb.max.x, lb.max.y, lb.max.z};
  const double mid[3] = {center.x, center.y, center.z};
  double magnitude = 0.0;
  for (int a = 0; a < 3; ++a) magnitude = std::max({magnitude, std::fabs(lo[a]), std::fabs(hi[a])});
  const double grain =
      std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude;
  for (int step = 0; step < 8 && std::isfinite(grain); ++step) {
    bool covers = true;
    for (int a = 0; a < 3; ++a) {
      covers = covers && !(mid[a] - halfsize > lo[a]) && !(mid[a] + halfsize < hi[a]);
    }
    if (covers) break;
    halfsize += grain;
  }
  s->root.entry.key = VoxelKey{0, 0, 0, 0};
  s->root.data = s->new_node_data(s->root.entry.key);
  s->root.bounds = Bounds{{center.x - halfsize, center.y - halfsize, center.z - halfsize},
                          {center.x + halfsize, center.y + halfsize, center.z + halfsize}};
  s->copc_info.center_x = center.x;
  s->copc_info.center_y = center.y;
  s->copc_info.center_z = center.z;
  s->copc_info.halfsize = halfsize;
  s->copc_info.gpstime_minimum = std::numeric_limits<double>::max();
  s->copc_info.gpstime_maximum = std::numeric_limits<double>::lowest();

  // LAZ stream: the chunk-table offset field, then the first chunk.
  s->laz = std::move(*settings);
  s->record_length = out.point_format.record_length();
  s->chunk_table_field = s->file.position();
  out.header_size = las::standard_header_size(4);
  out.offset_to_point_data = static_cast<std::uint32_t>(s->chunk_table_field - s->start);
  const std::uint8_t placeholder[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (auto r = s->file.write(placeholder); !r) return unexpected(CopcError::io(r.error()));
  s->chunk_start = s->file.position();
  return CopcWriter(std::move(s));
}

void CopcWriter::set_memory_budget(std::uint64_t bytes) { s_->memory_budget = bytes; }

std::optional<PointError> CopcWriter::check_point(const las::Point& point) const {
  if (!point.matches(s_->header.point_format)) {
    return PointError::attributes_do_not_match(attributes_of(s_->header.point_format));
  }
  if (outside(s_->root.bounds, point)) return PointError::not_in_bounds();
  return std::nullopt;
}

Expected<void, CopcError> CopcWriter::write(const PointSource& next, std::uint64_t n) {
  if (s_->closed) return unexpected(CopcError(CopcError::Kind::WriterClosed));
  const std::uint64_t threshold =
      static_cast<std::uint64_t>(s_->min_points_per_node + s_->max_points_per_node);
  const bool fallback_only = n < threshold;
  const std::uint64_t depth = fallback_only ? 0 : octree_max_depth(n);
  std::optional<CopcError> remembered;
  std::optional<CopcError> insertion_error;
  std::uint64_t i = 0;
  while (auto point = next()) {
    const std::uint64_t index = i++;
    if (!point->matches(s_->header.point_format)) {
      remembered = CopcError::invalid_point(
          PointError::attributes_do_not_match(attributes_of(s_->header.point_format)));
      continue;
    }
    if (outside(s_->root.bounds, *point)) {
      if (!remembered) remembered = CopcError::invalid_point(PointError::not_in_bounds());
      continue;
    }
    auto r = (fallback_only || index >= n) ? add_point_fallback(*point) : add_point(*point, depth);
    if (!r) {
      insertion_error = std::move(r.error());
      break;
    }
  }
  auto closed = close();
  if (!closed) return unexpected(closed.error());
  if (insertion_error) return unexpected(std::move(*insertion_error));
  if (remembered) return unexpected(std::move(*remembered));
  return {};
}

Expected<void, CopcError> CopcWriter::add_point(const las::Point& point, std::uint64_t depth) {
  State& s = *s_;
  if (s.batch_failed.load(std::memory_order_acquire) || s.batch_error) {
    if (auto r = s.settle(); !r) return r;
  }
  s.candidates.clear();
  if (outside(s.root.bounds, point)) return add_point_fallback(point);

  const CopcInfo& info = s.copc_info;
  const double rel[3] = {point.x - (info.center_x - info.halfsize),
                         point.y - (info.center_y - info.halfsize),
                         point.z - (info.center_z - info.halfsize)};
  const double extent = 2.0 * info.halfsize;
  // cells x rel / extent at level L is 2^L x (221 x rel / extent), exactly, while
  // the values stay far from the ends of the double range.
  const bool scaled = extent >= 0x1p-900 && extent <= 0x1p900;
  double unit[3] = {0, 0, 0};
  if (scaled) {
    for (int a = 0; a < 3; ++a) unit[a] = double{NODE_GRID_CELLS} * rel[a] / extent;
  }
  // A cell depends on the level only, not on the node.
  auto cell_at = [&](std::int32_t level, State::CandidateCell& cc) {
    const double cells =
        level == 0    ? double{ROOT_GRID_CELLS}
        : level <= 60 ? double{NODE_GRID_CELLS} * static_cast<double>(std::uint64_t{1} << level)
                      : std::ldexp(double{NODE_GRID_CELLS}, level);
    for (int a = 0; a < 3; ++a) {
      const double v = (scaled && level > 0 && level <= 60)
                           ? std::floor(unit[a] * static_cast<double>(std::uint64_t{1} << level))
                           : std::floor(cells * rel[a] / extent);
      if (std::isnan(v) || v <= 0.0) {
        cc.idx[a] = 0;
      } else if (v >= cells - 1.0) {
        cc.idx[a] = static_cast<std::uint64_t>(std::min(cells - 1.0, 1.8e19));
      } else {
        cc.idx[a] = static_cast<std::uint64_t>(v);
      }
    }
    cc.key = cell_key(level, cc.idx[0], cc.idx[1], cc.idx[2]);
  };
  // The cells of the levels the walk will pass are made, and their slots
  // prefetched, before the walk: the lookups then wait for memory alongside the
  // walk and each other, not one after another.
  constexpr std::int32_t kEarly = 24;
  const std::int32_t early =
      static_cast<std::int32_t>(std::min<std::uint64_t>(depth, kEarly - 1)) + 1;
  State::CandidateCell level_cells[kEarly];
  for (std::int32_t level = 0; level < early; ++level) {
    cell_at(level, level_cells[level]);
    s.prefetch_cell(level, level_cells[level].idx, level_cells[level].key);
  }
  s.cells.clear();
  auto add_candidate = [&](OctreeNode* c) {
    s.candidates.push_back(c);
    const std::int32_t level = c->entry.key.level;
    if (level < early) {
      s.cells.push_back(level_cells[level]);
    } else {
      cell_at(level, s.cells.emplace_back());
    }
  };

  // Depth first from the root, as a stack: the children containing the point are
  // pushed child 0 first, so child 7 is taken first. The children's cubes are
  // those split() gave them; per axis, children 0 and 7 hold the two halves.
  s.stack.clear();
  s.stack.push_back(&s.root);
  const auto depth32 = static_cast<std::int32_t>(depth);
  const double p[3] = {point.x, point.y, point.z};
  const double root_min[3] = {s.root.bounds.min.x, s.root.bounds.min.y, s.root.bounds.min.z};
  while (!s.stack.empty()) {
    OctreeNode* node = s.stack.back();
    s.stack.pop_back();
    if (node->children.empty() && node->entry.key.level < depth32) s.split(*node);
    if (!s.flushed[node->data]) add_candidate(node);
    if (node->children.empty()) continue;
    double low_min[3], mid[3], high_min[3], high_max[3];
    const VoxelKey& k = node->entry.key;
    if (k.level < 30) {
      const double side = s.side_at(k.level + 1);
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
      s.stack.push_back(&node->children[static_cast<std::size_t>(__builtin_ctz(inside))]);
    }
  }
  if (s.candidates.empty()) return add_point_fallback(point);
  OctreeNode* chosen = nullptr;
  for (std::size_t k = 0; k < s.candidates.size(); ++k) {
    if (s.take_cell(s.data_of(*s.candidates[k]), s.cells[k].idx, s.cells[k].key)) {
      chosen = s.candidates[k];
      break;
    }
  }
  if (!chosen) chosen = s.candidates.back();

  ++chosen->entry.point_count;
  s.update_counts(point);
  if (auto r = s.append_record(*chosen, point); !r) return r;
  if (s.memory_budget != 0 && s.buffered_bytes > s.memory_budget && s.buffer_count != 0) {
    return s.flush_node_buffers();
  }
  return {};
}

Expected<void, CopcError> CopcWriter::add_point_fallback(const las::Point& point) {
  State& s = *s_;
  if (s.batch_failed.load(std::memory_order_acquire) || s.batch_error) {
    if (auto r = s.settle(); !r) return r;
  }
  s.update_counts(point);
  s.stack.clear();
  s.stack.push_back(&s.root);
  OctreeNode* chosen = nullptr;
  while (!s.stack.empty()) {
    OctreeNode* node = s.stack.back();
    s.stack.pop_back();
    if (outside(node->bounds, point)) continue;
    if (node->entry.point_count < s.max_points_per_node && !s.flushed[node->data]) {
      chosen = node;
      break;
    }
    if (node->children.empty()) s.split(*node);
    for (auto& child : node->children) s.stack.push_back(&child);
  }
  if (!chosen) return unexpected(CopcError(CopcError::Kind::PointNotAdded));

  ++chosen->entry.point_count;
  if (auto r = s.append_record(*chosen, point); !r) return r;
  if (chosen->entry.point_count >= s.max_points_per_node) {
    // A node written out here must not take points again through add_point: a
    // second chunk under the same key would hide one of the two from readers.
    s.flushed[chosen->data] = 1;
    // The file is the pool's until its batch is done; should that batch have
    // failed, this node's buffer stays for the close.
    if (auto r = s.settle(); !r) return r;
    State::NodeData& d = s.data_of(*chosen);
    std::vector<std::uint8_t> buf = s.take_buffer(d);
    if (!buf.empty()) {
      auto e = s.compress_node_chunk(d.key, buf);
      if (!e) return unexpected(e.error());
      s.entries.push_back(*e);
    }
  }
  return {};
}

Expected<void, CopcError> CopcWriter::close() {
  State& s = *s_;
  if (s.closed) return unexpected(CopcError(CopcError::Kind::WriterClosed));
  if (s.header.number_of_points == 0) return unexpected(CopcError(CopcError::Kind::NoPointsAdded));
  // A flush that failed in the background is reported once the file is finished
  // with everything else.
  s.finish_batch();
  std::optional<CopcError> flush_error = std::move(s.batch_error);
  s.batch_error.reset();

  for (auto& d : s.nodes) std::vector<std::uint64_t>().swap(d.cells);
  s.root_bits = detail::WordTable();
  s.root_cells = 0;
  std::vector<detail::CellSet>().swap(s.level_cells);
  for (std::int32_t l = 0; l < State::kDenseLevels; ++l) {
    s.dense_bits[l] = detail::WordTable();
    s.dense_cells[l] = 0;
  }

  // Remaining buffers, in key order so that the same input gives the same file.
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < s.nodes.size(); ++i) {
    if (!s.nodes[i].buffer.empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const VoxelKey& x = s.nodes[a].key;
    const VoxelKey& y = s.nodes[b].key;
    return std::tie(x.level, x.x, x.y, x.z) < std::tie(y.level, y.x, y.y, y.z);
  });
  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.reserve(order.size());
  for (std::uint32_t i : order) buffers.push_back(s.take_buffer(s.nodes[i]));
  if (buffers.size() == 1) {
    auto e = s.compress_node_chunk(s.nodes[order[0]].key, buffers[0]);
    if (!e) return unexpected(e.error());
    s.entries.push_back(*e);
  } else if (!buffers.empty()) {
    s.start_batch(std::move(order), std::move(buffers));
    if (auto r = s.settle(); !r) {
      for (auto& d : s.nodes) (void)s.take_buffer(d);
      return r;
    }
  }

  // Chunk table, and its position in the field in front of the first chunk.
  const std::uint64_t table_pos = s.file.position();
  std::uint8_t field[8];
  store_le<std::int64_t>(field, static_cast<std::int64_t>(table_pos - s.start));
  if (auto r = s.file.write_at(s.chunk_table_field, field); !r) {
    return unexpected(CopcError::io(r.error()));
  }
  auto table = detail::encode_chunk_table(s.chunk_table);
  if (!table) return unexpected(CopcError::io(table.error()));
  if (auto r = s.file.write(*table); !r) return unexpected(CopcError::io(r.error()));

  // EVLRs: the hierarchy first, then the forwarded ones.
  const std::uint64_t evlr_pos = s.file.position();
  std::vector<las::Vlr> evlrs;
  evlrs.push_back(to_vlr(HierarchyPage::into_evlr(s.entries), true));
  for (const auto& v : s.header.evlrs) {
    evlrs.push_back(v);
    evlrs.back().extended = true;
  }
  if (auto r = las::write_evlrs(s.file, evlrs); !r) {
    return unexpected(CopcError::las(r.error().message));
  }
  const std::uint64_t end_pos = s.file.position();

  // Header and COPC info at the start.
  s.copc_info.spacing = 2.0 * s.copc_info.halfsize / ROOT_GRID_CELLS;
  s.copc_info.root_hier_offset = evlr_pos - s.start + las::kEvlrHeaderSize;
  s.copc_info.root_hier_size = kEntrySize * s.entries.size();
  const auto info = s.copc_info.to_bytes();
  std::copy(info.begin(), info.end(), s.header.vlrs[0].data.begin());
  las::LasHeader out = s.header;
  out.start_of_first_evlr = evlr_pos - s.start;
  out.evlrs = std::move(evlrs);
  if (auto r = s.file.seek(s.start); !r) return unexpected(CopcError::io(r.error()));
  if (auto r = las::write_header_and_vlrs(s.file, out); !r) {
    return unexpected(CopcError::las(r.error().message));
  }
  (void)end_pos;
  if (auto r = s.file.seek(s.start); !r) return unexpected(CopcError::io(r.error()));
  s.closed = true;
  if (flush_error) return unexpected(std::move(*flush_error));
  return {};
}

bool CopcWriter::closed() const { return s_->closed; }
const las::LasHeader& CopcWriter::header() const { return s_->header; }
const CopcInfo& CopcWriter::copc_info() const { return s_->copc_info; }
const std::vector<Entry>& CopcWriter::entries() const {
  s_->finish_batch();
  return s_->entries;
}
const OctreeNode& CopcWriter::root() const { return s_->root; }
std::uint64_t CopcWriter::buffered_bytes() const { return s_->buffered_bytes; }
std::uint64_t CopcWriter::memory_budget() const { return s_->memory_budget; }
std::size_t CopcWriter::occupied_cell_count() const {
  std::size_t n = s_->root_cells + s_->dense_cells[0] + s_->dense_cells[1];
  for (const auto& c : s_->level_cells) n += c.size();
  return n;
}
bool CopcWriter::is_flushed(const VoxelKey& key) const {
  for (std::size_t i = 0; i < s_->nodes.size(); ++i) {
    if (s_->nodes[i].key == key) return s_->flushed[i] != 0;
  }
  return false;
}

}  // namespace tvx::copc
