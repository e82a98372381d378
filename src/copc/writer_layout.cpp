// File layout: what creation writes (the output header with its records, the
// root cube, the start of the LAZ stream) and what closing adds behind the chunks
// (the chunk table, the hierarchy and the forwarded EVLRs) before the header and
// the COPC info are rewritten at the start.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/little_endian.hpp"
#include "common/utf8.hpp"
#include "copc/heap_return.hpp"
#include "copc/writer_state.hpp"
#include "crs/crs_reader.hpp"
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

// Records of the input that the writer replaces with its own or drops.
constexpr std::uint16_t kCopcInfoRecordId = 1;
constexpr std::uint16_t kHierarchyRecordId = 1000;
constexpr std::uint16_t kFirstWaveformRecordId = 100;  // waveform packet descriptors
constexpr std::uint16_t kLastWaveformRecordId = 354;
constexpr std::uint16_t kWaveformDataRecordId = 65535;
constexpr std::uint16_t kLaszipRecordId = 22204;
constexpr std::uint16_t kWktRecordId = 2112;
constexpr std::uint16_t kFirstGeoTiffRecordId = 34735;  // GeoKeys, GeoDoubles, GeoAscii
constexpr std::uint16_t kLastGeoTiffRecordId = 34737;
constexpr std::uint16_t kGlobalEncodingWkt = 0x10;

// Readers find a node by descending from the root through the entries of its
// ancestors. A point on a face shared by several nodes can land in a node
// whose ancestors on that branch never took a point (its cells were taken
// higher up on another branch), so those ancestors get entries without points.
// Appended in key order after the chunks' entries, which keep theirs: a
// hierarchy with every chain whole is written as before.
void add_empty_ancestors(std::vector<Entry>& entries) {
  std::unordered_set<VoxelKey, VoxelKeyHash> present;
  for (const Entry& e : entries) present.insert(e.key);
  std::vector<VoxelKey> missing;
  for (const Entry& e : entries) {
    if (e.point_count <= 0) continue;
    for (VoxelKey k = e.key; k.level > 0;) {
      k = VoxelKey{k.level - 1, k.x >> 1, k.y >> 1, k.z >> 1};
      // Already there: its own chain is completed on its turn, or was.
      if (!present.insert(k).second) break;
      missing.push_back(k);
    }
  }
  std::sort(missing.begin(), missing.end(), [](const VoxelKey& a, const VoxelKey& b) {
    return std::tie(a.level, a.x, a.y, a.z) < std::tie(b.level, b.x, b.y, b.z);
  });
  for (const VoxelKey& k : missing) entries.push_back(Entry{k, 0, 0, 0});
}

}  // namespace

std::vector<std::uint8_t> fix_vert_datum(std::span<const std::uint8_t> data) {
  const std::vector<std::uint8_t> unchanged(data.begin(), data.end());
  if (!is_valid_utf8(data)) return unchanged;
  std::string text(data.begin(), data.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const std::string datum_tag = "VERT_DATUM[";
  const auto datum = text.find(datum_tag);
  if (datum == std::string::npos) return unchanged;
  const auto pair = text.find("\",", datum + datum_tag.size());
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

CopcWriter::State::ForwardedRecords CopcWriter::State::forward_records(
    const las::LasHeader& given) {
  ForwardedRecords out;
  std::vector<las::Vlr> wkt_from_evlrs;
  auto forward = [&](const las::Vlr& v, bool from_evlrs) {
    const std::string id = ascii_lower(v.user_id);
    const std::uint16_t rid = v.record_id;
    if (id == "copc" && (rid == kCopcInfoRecordId || rid == kHierarchyRecordId)) return;
    if (id == "lasf_spec" && ((rid >= kFirstWaveformRecordId && rid <= kLastWaveformRecordId) ||
                              rid == kWaveformDataRecordId)) {
      return;
    }
    if (id == "laszip encoded" && rid == kLaszipRecordId) return;
    if (id == "lasf_projection" && rid == kWktRecordId) {
      las::Vlr w = v;
      w.data = fix_vert_datum(v.data);
      w.extended = false;
      (from_evlrs ? wkt_from_evlrs : out.vlrs).push_back(std::move(w));
      out.has_wkt = true;
      return;
    }
    if (id == "lasf_projection" && rid >= kFirstGeoTiffRecordId && rid <= kLastGeoTiffRecordId) {
      return;
    }
    (from_evlrs ? out.evlrs : out.vlrs).push_back(v);
  };
  for (const auto& v : given.vlrs) forward(v, false);
  for (const auto& v : given.evlrs) forward(v, true);
  for (auto& w : wkt_from_evlrs) out.vlrs.push_back(std::move(w));
  return out;
}

void CopcWriter::State::add_crs_record(const las::LasHeader& given, ForwardedRecords& records) {
  if (records.has_wkt) return;
  auto crs = crs::read_epsg_crs(given);
  if (!crs) return;
  auto def = crs::epsg_definition(crs->horizontal);
  if (!def) return;
  las::Vlr w;
  w.user_id = "LASF_Projection";
  w.record_id = kWktRecordId;
  w.data.assign(def->wkt.begin(), def->wkt.end());
  records.vlrs.push_back(std::move(w));
}

Expected<las::PointFormat, CopcError> CopcWriter::State::output_format(
    const las::PointFormat& given) {
  std::uint8_t id = given.id;
  if (id == 1) id = 6;
  if (id == 3) id = 7;
  if (id != 6 && id != 7 && id != 8) {
    return unexpected(
        CopcError::las("invalid point format: point format " + std::to_string(given.id)));
  }
  auto format = las::PointFormat::from_id(id);
  if (!format) return unexpected(CopcError::las(format.error().message));
  format->extra_bytes = given.extra_bytes;
  format->compressed = true;
  return *format;
}

Expected<void, CopcError> CopcWriter::State::write_header_and_vlrs(las::LasHeader given,
                                                                   const las::PointFormat& format,
                                                                   ForwardedRecords records) {
  las::LasHeader& out = header;
  out = std::move(given);
  out.version_major = 1;
  out.version_minor = 4;
  out.global_encoding = static_cast<std::uint16_t>(out.global_encoding | kGlobalEncodingWkt);
  out.point_format = format;
  out.generating_software = std::string("Pakorel v") + PAKOREL_VERSION;
  out.number_of_points = 0;
  out.number_of_points_by_return = {};
  out.legacy_number_of_points = 0;
  out.legacy_number_of_points_by_return = {};
  out.start_of_first_evlr = 0;
  out.header_padding.clear();
  out.vlr_padding.clear();

  auto laszip = detail::laszip_record_for(format);
  if (!laszip) return unexpected(CopcError::laz(laszip.error()));
  auto settings = detail::parse_laszip(*laszip);
  if (!settings) return unexpected(CopcError::las(settings.error()));
  laz = std::move(*settings);
  las::Vlr laz_vlr;
  laz_vlr.user_id = "laszip encoded";
  laz_vlr.record_id = kLaszipRecordId;
  laz_vlr.description = "http://laszip.org";
  laz_vlr.data = std::move(*laszip);

  // The COPC info goes first, zero-filled until the close knows its values.
  out.vlrs.clear();
  out.vlrs.push_back(to_vlr(CopcInfo{}.into_vlr(), false));
  out.vlrs.back().data.assign(kCopcInfoRecordSize, 0);
  out.vlrs.push_back(std::move(laz_vlr));
  for (auto& v : records.vlrs) out.vlrs.push_back(std::move(v));
  out.evlrs = std::move(records.evlrs);

  if (auto r = las::write_header_and_vlrs(file, out); !r) {
    return unexpected(CopcError::las(r.error().message));
  }
  return {};
}

void CopcWriter::State::set_root_cube(const las::LasBounds& lb) {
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
  constexpr int kMaxWidenings = 8;
  for (int step = 0; step < kMaxWidenings && std::isfinite(grain); ++step) {
    bool covers = true;
    for (int a = 0; a < 3; ++a) {
      covers = covers && !(mid[a] - halfsize > lo[a]) && !(mid[a] + halfsize < hi[a]);
    }
    if (covers) break;
    halfsize += grain;
  }
  root.entry.key = VoxelKey{0, 0, 0, 0};
  root.data = new_node_data(root.entry.key);
  root.bounds = Bounds{{center.x - halfsize, center.y - halfsize, center.z - halfsize},
                       {center.x + halfsize, center.y + halfsize, center.z + halfsize}};
  copc_info.center_x = center.x;
  copc_info.center_y = center.y;
  copc_info.center_z = center.z;
  copc_info.halfsize = halfsize;
  copc_info.gpstime_minimum = std::numeric_limits<double>::max();
  copc_info.gpstime_maximum = std::numeric_limits<double>::lowest();
}

Expected<void, CopcError> CopcWriter::State::start_laz_stream() {
  // The chunk-table offset field, -1 until the close, then the first chunk.
  record_length = header.point_format.record_length();
  chunk_table_field = file.position();
  header.header_size = las::standard_header_size(4);
  header.offset_to_point_data = static_cast<std::uint32_t>(chunk_table_field - start);
  const std::uint8_t placeholder[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (auto r = file.write(placeholder); !r) return unexpected(CopcError::io(r.error()));
  chunk_start = file.position();
  return {};
}

Expected<void, CopcError> CopcWriter::State::write_remaining_chunks() {
  // In key order so that the same input gives the same file.
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].buffer.empty()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const VoxelKey& x = nodes[a].key;
    const VoxelKey& y = nodes[b].key;
    return std::tie(x.level, x.x, x.y, x.z) < std::tie(y.level, y.x, y.y, y.z);
  });
  std::vector<detail::RecordBuffer> buffers;
  buffers.reserve(order.size());
  for (std::uint32_t i : order) buffers.push_back(take_buffer(nodes[i]));
  // The last chunks are the largest (the upper nodes, which the flushes leave
  // to the end) and their coding takes the most room: whatever the heap holds
  // free from the run goes back first, once.
  detail::return_free_heap();
  if (buffers.size() == 1) {
    std::vector<std::uint8_t> records = buffers[0].take();
    auto e = compress_node_chunk(nodes[order[0]].key, records);
    if (!e) return unexpected(e.error());
    entries.push_back(*e);
  } else if (!buffers.empty()) {
    start_batch(std::move(order), std::move(buffers));
    if (auto r = settle_chunks(); !r) {
      for (auto& d : nodes) (void)take_buffer(d);
      return r;
    }
  }
  return {};
}

Expected<void, CopcError> CopcWriter::State::write_chunk_table() {
  const std::uint64_t table_pos = file.position();
  std::uint8_t field[8];
  store_le<std::int64_t>(field, static_cast<std::int64_t>(table_pos - start));
  if (auto r = file.write_at(chunk_table_field, field); !r) {
    return unexpected(CopcError::io(r.error()));
  }
  auto table = detail::encode_chunk_table(chunk_table);
  if (!table) return unexpected(CopcError::io(table.error()));
  if (auto r = file.write(*table); !r) return unexpected(CopcError::io(r.error()));
  return {};
}

Expected<std::uint64_t, CopcError> CopcWriter::State::write_hierarchy_and_evlrs(
    std::vector<las::Vlr>& evlrs) {
  const std::uint64_t evlr_pos = file.position();
  add_empty_ancestors(entries);
  evlrs.push_back(to_vlr(HierarchyPage::into_evlr(entries), true));
  for (const auto& v : header.evlrs) {
    evlrs.push_back(v);
    evlrs.back().extended = true;
  }
  if (auto r = las::write_evlrs(file, evlrs); !r) {
    return unexpected(CopcError::las(r.error().message));
  }
  return evlr_pos;
}

Expected<void, CopcError> CopcWriter::State::rewrite_header(std::uint64_t evlr_pos,
                                                            std::vector<las::Vlr> evlrs) {
  copc_info.spacing = 2.0 * copc_info.halfsize / ROOT_GRID_CELLS;
  copc_info.root_hier_offset = evlr_pos - start + las::kEvlrHeaderSize;
  copc_info.root_hier_size = kEntrySize * entries.size();
  const auto info = copc_info.to_bytes();
  std::copy(info.begin(), info.end(), header.vlrs[0].data.begin());
  las::LasHeader out = header;
  out.start_of_first_evlr = evlr_pos - start;
  out.evlrs = std::move(evlrs);
  if (auto r = file.seek(start); !r) return unexpected(CopcError::io(r.error()));
  if (auto r = las::write_header_and_vlrs(file, out); !r) {
    return unexpected(CopcError::las(r.error().message));
  }
  if (auto r = file.seek(start); !r) return unexpected(CopcError::io(r.error()));
  return {};
}

}  // namespace tvx::copc
