#pragma once
// Placing points side by side. A point's cells below kSubtreeLevel lie in the
// one node of that level containing it (when exactly one does), so points of
// different subtrees meet only in the levels above: the writer's thread settles
// those for each point in stream order, and a point whose cells there are all
// taken goes, in order, to the worker that owns its subtree, which walks the
// subtree, takes its cells and appends its record. Records for the nodes above
// wait, tagged with their stream position, and join their buffers in that order
// whenever the placement is settled (before a flush, a point placed alone, the
// close). Whatever is left (points on the faces between subtrees, cells outside
// the point's subtree, the fallback) is placed alone, as a single thread would.

#include <condition_variable>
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
  // Threads to place with besides the writer's, on this machine: none on one core.
  static unsigned default_workers();

  Placement(CopcWriter::State& s, std::uint64_t depth, unsigned workers);
  // Settles (without raising a worker's fault) and stops the workers.
  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // Places the point, or hands it to a worker, counting it in the header and
  // in the buffered bytes; false (nothing done) when it must be placed alone.
  bool place(const PreparedPoint& p, const std::uint8_t* record);
  // Waits until every point handed out is placed and the waiting records have
  // joined their buffers: the writer's state is then what placing every point so
  // far on this thread gives. A worker's fault is raised here.
  void settle();

 private:
  struct Head {
    std::uint64_t seq;
    OctreeNode* subtree;
    OctreeNode* above;  // the last unflushed node above it containing the point
    // Placed above already: the walk in the subtree only splits its leaves,
    // as a walk does whichever node takes the point.
    bool walk_only;
    PreparedPoint point;
  };
  struct Batch {
    std::vector<std::uint8_t> items;
    std::size_t count = 0;
  };
  // Records for nodes above the subtrees, in stream order per list.
  struct Waiting {
    struct Item {
      std::uint64_t seq;
      OctreeNode* node;
      bool counted;  // point_count already raised
    };
    std::vector<Item> items;
    std::vector<std::uint8_t> records;
  };
  struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable work;  // a batch came, or stop
    std::condition_variable idle;  // a batch was done
    std::deque<std::unique_ptr<Batch>> queue;
    std::vector<std::unique_ptr<Batch>> spare;
    bool busy = false;
    bool stop = false;
    std::exception_ptr fault;
    // The worker's own, read by the writer's thread once settled.
    Walker walker;
    Waiting waiting;
    std::size_t buffers_started = 0;
    // Filled by the writer's thread.
    std::unique_ptr<Batch> open;
  };

  void run(Worker& w);
  void place_in_subtree(Worker& w, const Head& h, const std::uint8_t* record);
  void submit(Worker& w);
  void join_waiting();

  CopcWriter::State& s_;
  std::uint64_t depth_;
  std::size_t stride_;
  std::vector<std::unique_ptr<Worker>> workers_;
  Waiting waiting_;  // the writer thread's own
  bool outstanding_ = false;
};

}  // namespace tvx::copc::detail
