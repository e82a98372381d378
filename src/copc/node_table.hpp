#pragma once
// The writer's per-node bookkeeping, by node index, in segments that never move:
// nodes are made by whichever thread places the point that splits their parent,
// while other threads go on reading the nodes they already know.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tvx::copc::detail {

template <class Data>
class NodeTable {
  static constexpr unsigned kShift = 12;
  static constexpr std::size_t kSegment = std::size_t{1} << kShift;
  static constexpr std::size_t kMaxSegments = std::size_t{1} << 18;

  struct Segment {
    // Read for every node of every walk: kept apart from the rest, a byte each.
    std::uint8_t flags[kSegment] = {};
    Data data[kSegment];
  };

 public:
  NodeTable() : segments_(new std::atomic<Segment*>[kMaxSegments]()) {}
  ~NodeTable() {
    for (std::size_t i = 0; i < kMaxSegments; ++i) delete segments_[i].load();
  }
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // A new entry, default-made; any thread may add at any time.
  std::uint32_t add() {
    const std::uint32_t i = size_.fetch_add(1, std::memory_order_acq_rel);
    std::atomic<Segment*>& seg = segments_[i >> kShift];
    if (seg.load(std::memory_order_acquire) == nullptr) {
      std::lock_guard lock(grow_);
      if (seg.load(std::memory_order_relaxed) == nullptr) {
        seg.store(new Segment(), std::memory_order_release);
      }
    }
    return i;
  }

  std::uint32_t size() const { return size_.load(std::memory_order_acquire); }
  Data& operator[](std::size_t i) { return segment(i).data[i & (kSegment - 1)]; }
  const Data& operator[](std::size_t i) const { return segment(i).data[i & (kSegment - 1)]; }
  // The node's "written out" flag.
  std::uint8_t& flag(std::size_t i) { return segment(i).flags[i & (kSegment - 1)]; }
  std::uint8_t flag(std::size_t i) const { return segment(i).flags[i & (kSegment - 1)]; }

  class iterator {
   public:
    iterator(NodeTable* t, std::size_t i) : t_(t), i_(i) {}
    Data& operator*() const { return (*t_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    NodeTable* t_;
    std::size_t i_;
  };
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size()); }

 private:
  Segment& segment(std::size_t i) const {
    return *segments_[i >> kShift].load(std::memory_order_acquire);
  }

  std::unique_ptr<std::atomic<Segment*>[]> segments_;
  std::atomic<std::uint32_t> size_{0};
  std::mutex grow_;
};

}  // namespace tvx::copc::detail
