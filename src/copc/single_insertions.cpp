/*
 * Inserts single points into a CopcWriter by reaching into its state. Each point is prepared by
 * the writer's own preparer into its scratch record, then placed through the same insert or
 * fallback path that write uses.
 */
#include "copc/single_insertions.hpp"

#include "copc/writer_state.hpp"

namespace tvx::copc {

struct SingleInsertions {
  static Expected<void, CopcError> add_point(CopcWriter& w, const las::Point& point,
                                             std::uint64_t depth) {
    const PreparedPoint& p = w.prepare_own(point, depth);
    return w.insert(p, w.s_->scratch_record.data(), depth);
  }

  static Expected<void, CopcError> add_point_fallback(CopcWriter& w, const las::Point& point) {
    // The fallback needs no cells: any depth serves.
    const std::uint64_t depth =
        w.s_->own_preparer_depth == ~std::uint64_t{0} ? 0 : w.s_->own_preparer_depth;
    const PreparedPoint& p = w.prepare_own(point, depth);
    return w.insert_fallback(p, w.s_->scratch_record.data());
  }

  static bool is_flushed(const CopcWriter& w, const VoxelKey& key) {
    const CopcWriter::State& s = *w.s_;
    // Linear search over the nodes. A key with no node yet counts as not flushed.
    for (std::uint32_t i = 0; i < s.nodes.size(); ++i) {
      if (s.nodes[i].key == key) return s.nodes.flag(i) != 0;
    }
    return false;
  }
};

Expected<void, CopcError> add_point(CopcWriter& writer, const las::Point& point,
                                    std::uint64_t depth) {
  return SingleInsertions::add_point(writer, point, depth);
}

Expected<void, CopcError> add_point_fallback(CopcWriter& writer, const las::Point& point) {
  return SingleInsertions::add_point_fallback(writer, point);
}

bool is_flushed(const CopcWriter& writer, const VoxelKey& key) {
  return SingleInsertions::is_flushed(writer, key);
}

}  // namespace tvx::copc
