// Chunk batching: the raw records buffered per node, the memory-budget flush that
// writes the deepest and largest buffers out, and the coding of node buffers into
// LAZ chunks, on the pool for batches and on the insertion thread for one node.
#include <algorithm>

#include "common/cpu_budget.hpp"
#include "copc/chunk_order.hpp"
#include "copc/writer_state.hpp"

namespace tvx::copc {

void CopcWriter::State::update_counts(const PreparedPoint& p) {
  header.add_point(p.x, p.y, p.z, p.return_number);
  if (p.has_gps_time) {
    const double t = p.gps_time;
    if (t < copc_info.gpstime_minimum) copc_info.gpstime_minimum = t;
    if (t > copc_info.gpstime_maximum) copc_info.gpstime_maximum = t;
  }
}

Expected<void, CopcError> CopcWriter::State::append_record(OctreeNode& node, const PreparedPoint& p,
                                                           const std::uint8_t* record) {
  if (p.record_failed) return unexpected(record_failure(p));
  node_buffers.append(data_of(node).buffer, record, record_length);
  return {};
}

CopcError CopcWriter::State::record_failure(const PreparedPoint& p) {
  if (record_failure_message) {
    std::string message = std::move(*record_failure_message);
    record_failure_message.reset();
    return CopcError::las(std::move(message));
  }
  // Points prepared elsewhere only fail for what their values show: attributes
  // of another format, or a coordinate beyond the 32-bit grid (the other checks
  // of the record concern values that a point read from a file always fits).
  if (p.attributes_differ) {
    return CopcError::las("the point's attributes don't match the point format: " +
                          header.point_format.debug());
  }
  const double values[3] = {p.x, p.y, p.z};
  const las::Transform transforms[3] = {header.transform_x(), header.transform_y(),
                                        header.transform_z()};
  for (int a = 0; a < 3; ++a) {
    if (auto r = transforms[a].inverse(values[a]); !r) return CopcError::las(r.error().message);
  }
  return CopcError::las("the point's record could not be made");
}

detail::RecordBuffer CopcWriter::State::take_buffer(NodeData& d) {
  return node_buffers.take(d.buffer);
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

void CopcWriter::State::start_batch(std::vector<std::uint32_t> node_indices,
                                    std::vector<detail::RecordBuffer> buffers) {
  batch.nodes = std::move(node_indices);
  batch.buffers = std::move(buffers);
  batch.keys.clear();
  batch.counts.clear();
  std::vector<detail::ChunkPool::Pieces> inputs;
  for (std::size_t i = 0; i < batch.nodes.size(); ++i) {
    batch.keys.push_back(nodes[batch.nodes[i]].key);
    batch.counts.push_back(batch.buffers[i].size() / record_length);
    inputs.push_back(batch.buffers[i].pieces());
  }
  batch.error.reset();
  batch.running = true;
  if (!pool) pool = std::make_unique<detail::ChunkPool>(laz, chunk_coding_threads());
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
    // Freed here, its pieces serve the nodes that fill up next: the heap is
    // not trimmed, which would cost a page fault for every page of them again.
    batch.buffers[i] = {};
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
      node_buffers.put_back(nodes[batch.nodes[i]].buffer, std::move(batch.buffers[i]));
    }
    batch_error = std::move(batch.error);
    batch.error.reset();
  }
  batch.nodes.clear();
  batch.keys.clear();
  batch.counts.clear();
  batch.buffers.clear();
}

Expected<void, CopcError> CopcWriter::State::settle_chunks() {
  finish_batch();
  if (!batch_error) return {};
  CopcError e = std::move(*batch_error);
  batch_error.reset();
  return unexpected(std::move(e));
}

Expected<void, CopcError> CopcWriter::State::flush_node_buffers() {
  if (auto r = settle_chunks(); !r) return r;
  struct Candidate {
    std::uint32_t node;
    std::int32_t level;
    std::size_t length;
  };
  std::vector<Candidate> list;
  list.reserve(node_buffers.count());
  const std::uint32_t count = nodes.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!nodes[i].buffer.empty()) list.push_back({i, nodes[i].key.level, nodes[i].buffer.size()});
  }
  // The candidates in the order their nodes were made, whichever thread made
  // them: the sort below leaves equal candidates in an order that depends on
  // the order it is given.
  std::sort(list.begin(), list.end(), [&](const Candidate& a, const Candidate& b) {
    return nodes[a.node].rank < nodes[b.node].rank;
  });
  // sort_flush_candidates: deepest first, then largest first.
  std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    if (a.level != b.level) return a.level > b.level;
    return a.length > b.length;
  });
  // The buffers written out are known before any is compressed: taking a buffer
  // is what brings the buffered bytes down.
  const std::uint64_t half = memory_budget / 2;
  std::vector<std::uint32_t> chosen;
  std::vector<detail::RecordBuffer> taken;
  for (const Candidate& c : list) {
    if (node_buffers.bytes() <= half) break;
    detail::RecordBuffer buf = take_buffer(nodes[c.node]);
    if (buf.empty()) continue;
    chosen.push_back(c.node);
    taken.push_back(std::move(buf));
  }
  // The nodes are written out as of now: the insertion that goes on while their
  // chunks are made neither chooses them nor finds their cells taken.
  for (std::uint32_t n : chosen) flushed(n) = 1;
  release_cells_of(chosen);
  if (!chosen.empty()) start_batch(std::move(chosen), std::move(taken));
  return {};
}

Expected<void, CopcError> CopcWriter::State::write_full_node(OctreeNode& node) {
  // A node written out here must not take points again through add_point: a
  // second chunk under the same key would hide one of the two from readers.
  flushed(node.data) = 1;
  // The file is the pool's until its batch is done; should that batch have
  // failed, this node's buffer stays for the close.
  if (auto r = settle_chunks(); !r) return r;
  NodeData& d = data_of(node);
  std::vector<std::uint8_t> buf = take_buffer(d).take();
  if (buf.empty()) return {};
  auto e = compress_node_chunk(d.key, buf);
  if (!e) return unexpected(e.error());
  entries.push_back(*e);
  return {};
}

}  // namespace tvx::copc
