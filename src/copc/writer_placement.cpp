#include "copc/writer_placement.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "common/stream_copy.hpp"

namespace tvx::copc::detail {

namespace {

constexpr std::size_t kBatch = 1024;     // points handed over at a time
constexpr std::size_t kQueued = 8;       // batches on their way per worker, at most
constexpr std::size_t kOpenAtMost = 64;  // lanes with a batch being filled, at most

}  // namespace

Placement::Placement(CopcWriter::State& s, std::uint64_t depth, unsigned workers)
    : s_(s),
      depth_(depth),
      stride_((kHeadBytes + s.record_length + 63) / 64 * 64),
      k_(s.subtree_level),
      item_(stride_),
      lanes_(s.subtree_count()),
      open_(s.subtree_count()),
      appended_(((std::size_t{1} << (3 * k_)) - 1) / 7),
      limit_(kQueued * workers) {
  s_.make_cell_tables(depth);
  PointCells cube;
  cube.locate(s_.copc_info, 0.0, 0.0, 0.0, depth);
  scaled_ = cube.scaled;
  s_.marked_below = static_cast<std::int32_t>(depth);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->thread = std::thread([this, worker] { run(*worker); });
  }
}

Placement::~Placement() {
  try {
    settle_points();
  } catch (...) {
    // The fault was raised, or is lost with the run it ended.
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& w : workers_) w->thread.join();
  s_.marked_below = std::numeric_limits<std::int32_t>::max();
}

void Placement::prefetch(const PreparedPoint& p) {
  const std::int32_t k = k_;
  if (p.path_levels < k) return;
  if (!scaled_) return;
  ahead_.load_above(p, depth_, k);
  for (std::int32_t level = 0; level < k; ++level) {
    s_.prefetch_cell(level, ahead_.cells[level].idx, ahead_.cells[level].key);
  }
}

bool Placement::place(const PreparedPoint& p, const std::uint8_t* record) {
  const std::int32_t k = k_;
  if (p.record_failed || p.path_levels < k) return false;
  const auto depth32 = static_cast<std::int32_t>(depth_);
  PointCells& pc = s_.main.point_cells;
  if (!scaled_) return false;
  pc.load_above(p, depth_, k);
  // The subtree the path enters, and the one the point's deeper cells lie in.
  std::uint64_t at[3] = {0, 0, 0};
  for (std::int32_t level = 0; level < k; ++level) {
    const unsigned child = (p.path >> (3 * level)) & 7;
    for (int a = 0; a < 3; ++a) at[a] = 2 * at[a] + ((child >> a) & 1);
  }
  const auto sid = static_cast<std::uint32_t>(at[0] | (at[1] << k) | (at[2] << (2 * k)));
  // The cells above are on their way from memory while the rest is worked out.
  for (std::int32_t level = 0; level < k; ++level) {
    s_.prefetch_cell(level, pc.cells[level].idx, pc.cells[level].key);
  }
  const std::int32_t deepest = pc.early - 1;
  if (cell_subtree(k, deepest, pc.cells[deepest].idx) != sid || s_.marked[sid]) return false;

  // The levels above the subtree, as the walk meets them: one node each.
  Walker& m = s_.main;
  m.seq = ++s_.walks;
  OctreeNode* above[kMaxSubtreeLevel];
  std::int32_t above_level[kMaxSubtreeLevel];
  std::int32_t found = 0;
  OctreeNode* node = &s_.root;
  for (std::int32_t level = 0; level < k; ++level) {
    if (node->children.empty() && level < depth32) {
      m.ordinal = static_cast<std::uint32_t>(level);
      s_.split(*node, m);
    }
    if (!s_.flushed(node->data)) {
      above[found] = node;
      above_level[found++] = level;
    }
    node = &node->children[(p.path >> (3 * level)) & 7];
  }
  // With no node above to fall back on, the fallback may be next.
  if (found == 0) return false;

  s_.update_counts(p);
  s_.node_buffers.count_handed(s_.record_length);
  bool placed = false;
  for (std::int32_t i = 0; i < found; ++i) {
    const std::int32_t level = above_level[i];
    const CandidateCell& c = pc.cells[level];
    if (!s_.take_cell(level, c.idx, c.key)) continue;
    if (level > 0) s_.data_of(*above[i]).cells.push_back(c.key);
    ++above[i]->entry.point_count;
    s_.node_buffers.append_counted(s_.data_of(*above[i]).buffer, record, s_.record_length);
    // Only points handed out before this one can come back to a node above.
    if (outstanding_) appended_[above_index(above[i]->entry.key)].push_back(m.seq);
    placed = true;
    break;
  }
  // A subtree without leaves to split on the way down needs no walk.
  if (placed && node->entry.key.level >= depth32) return true;

  std::unique_ptr<PointBatch>& open = open_[sid];
  if (!open) {
    // Points spread over many subtrees would keep a partly filled batch for
    // each: past a few dozen, they are handed over as they are.
    if (open_lanes_.size() >= kOpenAtMost) submit_open();
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        open = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!open) {
      open = std::make_unique<PointBatch>(kBatch * stride_);
    }
    open_lanes_.push_back(sid);
  }
  PointBatch& b = *open;
  std::uint8_t* item = b.items() + b.count * stride_;
  const Head h{p, m.seq, node, above[found - 1], placed};
  std::memcpy(item_.data(), &h, kHeadBytes);
  std::memcpy(item_.data() + kHeadBytes, record, s_.record_length);
  stream_copy(item, item_.data(), stride_);
  outstanding_ = true;
  if (++b.count == kBatch) submit(sid);
  return true;
}

void Placement::submit(std::uint32_t sid) {
  stream_fence();
  Lane& lane = lanes_[sid];
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return in_flight_ < limit_; });
    lane.pending.push_back(std::move(open_[sid]));
    ++in_flight_;
    if (!lane.scheduled) {
      lane.scheduled = true;
      ready_.push_back(sid);
      wake = true;
    }
  }
  if (wake) work_.notify_one();
}

void Placement::submit_open() {
  for (const std::uint32_t sid : open_lanes_) {
    if (open_[sid]) submit(sid);
  }
  open_lanes_.clear();
}

void Placement::run(Worker& w) {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !ready_.empty(); });
    if (ready_.empty()) return;
    Lane& lane = lanes_[ready_.front()];
    ready_.pop_front();
    ++busy_;
    work_lane(w, lane, lock);
    lane.scheduled = false;
    --busy_;
    done_.notify_all();
  }
}

void Placement::work_lane(Worker& w, Lane& lane, std::unique_lock<std::mutex>& lock) {
  // The lane's batches as they come, while it has any: the subtree's nodes and
  // cells are this worker's until it lets the lane go.
  while (!lane.pending.empty()) {
    std::unique_ptr<PointBatch> b = std::move(lane.pending.front());
    lane.pending.pop_front();
    lock.unlock();
    try {
      const std::size_t count = b->count;
      const std::uint8_t* items = b->items();
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* item = items + i * stride_;
        Head h;
        std::memcpy(static_cast<void*>(&h), item, kHeadBytes);
        place_in_subtree(w, h, item + kHeadBytes);
      }
    } catch (...) {
      std::lock_guard fault(mutex_);
      if (!fault_) fault_ = std::current_exception();
    }
    b->count = 0;
    lock.lock();
    spare_.push_back(std::move(b));
    --in_flight_;
    done_.notify_all();
  }
}

void Placement::place_in_subtree(Worker& w, const Head& h, const std::uint8_t* record) {
  Walker& walker = w.walker;
  walker.seq = h.seq;
  walker.ordinal = static_cast<std::uint32_t>(k_);
  s_.collect_candidates(walker, h.point, depth_, *h.subtree, k_);
  if (h.walk_only) return;
  if (walker.candidates.empty()) {
    const Bounced b{h.seq, h.above};
    w.entry.resize(sizeof b + s_.record_length);
    std::memcpy(w.entry.data(), &b, sizeof b);
    std::memcpy(w.entry.data() + sizeof b, record, s_.record_length);
    w.bounced.append(w.entry.data(), w.entry.size());
    return;
  }
  OctreeNode* chosen = s_.choose_candidate(walker);
  ++chosen->entry.point_count;
  w.node_buffers.append_counted(s_.data_of(*chosen).buffer, record, s_.record_length);
}

std::size_t Placement::above_index(const VoxelKey& k) {
  const auto level = static_cast<unsigned>(k.level);
  const std::size_t before = ((std::size_t{1} << (3 * level)) - 1) / 7;
  return before + static_cast<std::size_t>(k.x) + (static_cast<std::size_t>(k.y) << level) +
         (static_cast<std::size_t>(k.z) << (2 * level));
}

void Placement::join_bounced() {
  struct Ref {
    std::size_t node;  // above_index
    std::uint64_t seq;
    const std::uint8_t* record;
    OctreeNode* target;
  };
  const std::size_t length = s_.record_length;
  const std::size_t entry = sizeof(Bounced) + length;
  std::size_t count = 0;
  for (const auto& w : workers_) count += w->bounced.size() / entry;
  std::vector<Ref> refs;
  refs.reserve(count);
  for (const auto& w : workers_) {
    for (const auto piece : w->bounced.pieces()) {
      for (std::size_t at = 0; at + entry <= piece.size(); at += entry) {
        Bounced b;
        std::memcpy(&b, piece.data() + at, sizeof b);
        refs.push_back(
            {above_index(b.node->entry.key), b.seq, piece.data() + at + sizeof b, b.node});
      }
    }
  }
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    return a.node != b.node ? a.node < b.node : a.seq < b.seq;
  });
  // Per node, its last records (those this thread gave while points were out)
  // and the ones that came back merge by stream position.
  for (std::size_t first = 0; first < refs.size();) {
    std::size_t end = first;
    while (end < refs.size() && refs[end].node == refs[first].node) ++end;
    OctreeNode& node = *refs[first].target;
    const std::vector<std::uint64_t>& given = appended_[refs[first].node];
    // Only the records given while points were out, at the buffer's end,
    // are merged again.
    s_.node_buffers.rewrite_tail_counted(
        s_.data_of(node).buffer, given.size() * length,
        [&](std::span<const std::uint8_t> tail, const auto& append) {
          std::size_t g = 0;
          for (std::size_t r = first; r < end; ++r) {
            for (; g < given.size() && given[g] < refs[r].seq; ++g) {
              append(tail.data() + g * length, length);
            }
            append(refs[r].record, length);
          }
          for (; g < given.size(); ++g) append(tail.data() + g * length, length);
        });
    node.entry.point_count += static_cast<std::int32_t>(end - first);
    first = end;
  }
  // Their room is let go: a flush that bounced many points would otherwise
  // hold it for the rest of the run.
  for (auto& w : workers_) {
    w->bounced.clear();
  }
  for (auto& given : appended_) given.clear();
}

void Placement::settle_points() {
  if (!outstanding_) return;
  outstanding_ = false;
  submit_open();
  std::exception_ptr fault;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return in_flight_ == 0 && busy_ == 0; });
    fault = std::exchange(fault_, nullptr);
  }
  for (auto& w : workers_) {
    s_.node_buffers.merge(w->node_buffers);
  }
  join_bounced();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace tvx::copc::detail
