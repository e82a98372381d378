#pragma once
// Placing points side by side. A point's cells below the subtree level lie in
// the one node of that level containing it (when exactly one does), so points of
// different subtrees meet only in the levels above: the writer's thread settles
// those for each point in stream order, and a point whose cells there are all
// taken goes, in order, to its subtree's lane; a free worker takes the lane,
// walks the subtree for each of its points, takes their cells and appends their
// records. The nodes above take records from the writer's thread, in stream
// order; the rare point that finds every node of its subtree written out goes to
// the last node above when the placement is settled (before a flush, a point
// placed alone, the close), at its place in the stream. Whatever is left
// (points on the faces between subtrees, cells outside the point's subtree, the
// fallback) is placed alone, as a single thread would.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "copc/writer_state.hpp"

namespace tvx::copc::detail {

class Placement {
 public:
  Placement(CopcWriter::State& s, std::uint64_t depth, unsigned workers);
  // Settles (without raising a worker's fault) and stops the workers.
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // Starts fetching the cells place() will probe for `p`, a few points ahead.
  void prefetch(const PreparedPoint& p);
  // Places the point, or hands it to a worker, counting it in the header and
  // in the buffered bytes; false when it must be placed alone (nodes above it
  // may have been split by then, as placing it alone would split them first).
  bool place(const PreparedPoint& p, const std::uint8_t* record);
  // Waits until every point handed out is placed: the writer's state is then
  // what placing every point so far on this thread gives. A worker's fault is
  // raised here.
  void settle_points();

 private:
  struct Head {
    PreparedPoint point;
    std::uint64_t seq;
    OctreeNode* subtree;
    OctreeNode* above;  // the last unflushed node above it containing the point
    // Placed above already: the walk in the subtree only splits its leaves,
    // as a walk does whichever node takes the point.
    bool walk_only;
  };
  // An item is a Head's bytes up to its end, then the record; items fill
  // whole cache lines, so that the streamed copies of points bound for
  // different lanes never leave a line half written.
  static constexpr std::size_t kHeadBytes = offsetof(Head, walk_only) + 1;
  // On a cache line of its own: the writer's thread fills one batch while
  // workers read others.
  struct alignas(64) PointBatch {
    explicit PointBatch(std::size_t bytes) : storage(bytes + 63) {}
    std::uint8_t* items() {
      const auto at = reinterpret_cast<std::uintptr_t>(storage.data());
      return storage.data() + ((64 - at % 64) % 64);
    }
    std::vector<std::uint8_t> storage;
    std::size_t count = 0;
  };
  // A subtree's points on their way: batches in stream order, taken by
  // whichever worker is free, one worker at a time. A stream that lingers in a
  // few subtrees (points stored in flight order, say) is shared out all the
  // same, as long as more than one subtree has work.
  // Under mutex_. The batch the writer's thread fills for the lane is kept
  // apart (open_), off the lines the workers write.
  struct alignas(64) Lane {
    std::deque<std::unique_ptr<PointBatch>> pending;
    bool scheduled = false;  // in ready_ or being worked
  };
  struct Bounced {
    std::uint64_t seq;
    OctreeNode* node;
  };
  struct Worker {
    std::thread thread;
    // The worker's own, read by the writer's thread once settled.
    Walker walker;
    // The buffers it started, counted in the writer's once settled.
    NodeBuffers node_buffers;
    // Points that found every node of their subtree written out: the last
    // node above takes them, at their place in the stream. Each is a Bounced
    // followed by its record.
    PieceList<std::uint8_t, 1024> bounced;
    std::vector<std::uint8_t> entry;  // one being made
  };

  void run(Worker& w);
  void work_lane(Worker& w, Lane& lane, std::unique_lock<std::mutex>& lock);
  void place_in_subtree(Worker& w, const Head& h, const std::uint8_t* record);
  void submit(std::uint32_t lane);
  // Hands every open batch over, full or not.
  void submit_open();
  // The nodes above the subtrees, numbered level by level.
  static std::size_t above_index(const VoxelKey& k);
  void join_bounced();

  CopcWriter::State& s_;
  std::uint64_t depth_;
  std::size_t stride_;
  std::int32_t k_;       // the subtree level
  bool scaled_ = false;  // cells follow from the deepest by shifting (PointCells::scaled)
  std::vector<std::uint8_t> item_;  // an item made whole before it is streamed out
  PointCells ahead_;                // the cells of a point ahead
  std::vector<Lane> lanes_;
  std::vector<std::unique_ptr<PointBatch>> open_;  // per lane, the batch being filled
  std::vector<std::uint32_t> open_lanes_;          // lanes with an open batch
  std::vector<std::unique_ptr<Worker>> workers_;
  bool outstanding_ = false;
  // For each node above, the stream positions of the records this thread gave
  // it while points were out (they end its buffer).
  std::vector<std::vector<std::uint64_t>> appended_;

  std::mutex mutex_;
  std::condition_variable work_;  // a lane is ready, or stop
  std::condition_variable done_;  // a batch was done, or a worker went idle
  std::deque<std::uint32_t> ready_;
  std::size_t in_flight_ = 0;  // batches handed over and not yet placed
  std::size_t limit_ = 0;      // in_flight_ at most
  unsigned busy_ = 0;          // workers working a lane
  bool stop_ = false;
  std::vector<std::unique_ptr<PointBatch>> spare_;
  std::exception_ptr fault_;
};

}  // namespace tvx::copc::detail
