#include "copc/writer.hpp"

#include "common/cpu_budget.hpp"
#include "copc/writer_placement.hpp"
#include "copc/writer_state.hpp"

namespace tvx::copc {

namespace {

FormatAttributes attributes_of(const las::PointFormat& f) {
  return FormatAttributes{f.has_gps_time, f.has_color,   f.is_extended, f.has_waveform,
                          f.has_nir,      f.extra_bytes, f.compressed};
}

constexpr std::uint64_t kFallbackOnly = ~std::uint64_t{0};
// Inputs of this many points and more are placed side by side.
constexpr std::uint64_t kPlacedSideBySide = 65536;
// After a point that must be placed alone, this many more are.
constexpr std::uint32_t kPlacedAlone = 1024;
// The cells a point will probe above the subtrees are fetched this many points
// before it is placed.
constexpr std::size_t kPrefetchAhead = 8;

// The depth write() inserts n points with, or kFallbackOnly when they all go
// through the fallback.
std::uint64_t insertion_depth(std::uint64_t n, std::int32_t min_points, std::int32_t max_points) {
  const auto threshold = static_cast<std::uint64_t>(min_points + max_points);
  return n < threshold ? kFallbackOnly : octree_max_depth(n);
}

}  // namespace

CopcWriter::CopcWriter(std::unique_ptr<State> state) : s_(std::move(state)) {}
CopcWriter::CopcWriter(CopcWriter&&) noexcept = default;
CopcWriter& CopcWriter::operator=(CopcWriter&& other) noexcept {
  if (this != &other) {
    if (s_ && !s_->closed && !s_->close_failure) (void)close();
    s_ = std::move(other.s_);
  }
  return *this;
}
CopcWriter::~CopcWriter() {
  // After a failed close the file stays as the failure left it.
  if (s_ && !s_->closed && !s_->close_failure) (void)close();
}

Expected<CopcWriter, CopcError> CopcWriter::create(OutputFile file, las::LasHeader header) {
  const las::LasBounds cube = header.bounds;
  return create(std::move(file), std::move(header), cube);
}

Expected<CopcWriter, CopcError> CopcWriter::create(OutputFile file, las::LasHeader header,
                                                   const las::LasBounds& cube) {
  auto s = std::make_unique<State>();
  s->file = std::move(file);
  s->start = s->file.position();

  State::ForwardedRecords records = State::forward_records(header);
  State::add_crs_record(header, records);

  const las::LasBounds& lb = cube;
  if (!std::isnormal(lb.max.x - lb.min.x) || !std::isnormal(lb.max.y - lb.min.y) ||
      !std::isnormal(lb.max.z - lb.min.z)) {
    return unexpected(CopcError::invalid_bounds(
        Bounds{{lb.min.x, lb.min.y, lb.min.z}, {lb.max.x, lb.max.y, lb.max.z}}));
  }
  auto format = State::output_format(header.point_format);
  if (!format) return unexpected(format.error());

  if (auto r = s->write_header_and_vlrs(std::move(header), *format, std::move(records)); !r) {
    return unexpected(r.error());
  }
  s->set_root_cube(cube);
  s->data_bounds = cube;
  if (auto r = s->start_laz_stream(); !r) return unexpected(r.error());
  return CopcWriter(std::move(s));
}

void CopcWriter::set_memory_budget(std::uint64_t bytes) { s_->memory_budget = bytes; }

std::optional<PointError> CopcWriter::check_point(const las::Point& point) const {
  if (!point.matches(s_->header.point_format)) {
    return PointError::attributes_do_not_match(attributes_of(s_->header.point_format));
  }
  if (detail::outside(s_->root.bounds, point)) return PointError::not_in_bounds();
  return std::nullopt;
}

Expected<void, CopcError> CopcWriter::write(const PointSource& next, std::uint64_t n) {
  // The same loop as for points prepared elsewhere, each point prepared here as
  // it is taken.
  class PreparedHere final : public PreparedSource {
   public:
    PreparedHere(const PointSource& next, PointPreparer preparer)
        : next_(next), preparer_(std::move(preparer)), record_(preparer_.record_length()) {}
    PreparedRef next() override {
      auto point = next_();
      if (!point) return {};
      (void)preparer_.prepare(*point, prepared_, record_.data());
      return {&prepared_, record_.data()};
    }

   private:
    const PointSource& next_;
    PointPreparer preparer_;
    PreparedPoint prepared_;
    std::vector<std::uint8_t> record_;
  };
  // A closed writer takes no point from the source.
  if (s_->closed) return unexpected(CopcError(CopcError::Kind::WriterClosed));
  PreparedHere source(next, preparer(n));
  return write_prepared(source, n);
}

PointPreparer CopcWriter::preparer(std::uint64_t n) const {
  const std::uint64_t depth = insertion_depth(n, s_->min_points_per_node, s_->max_points_per_node);
  PointPreparer p;
  p.shared_ = std::make_shared<const PointPreparer::Shared>(
      PointPreparer::Shared{s_->header, s_->copc_info, s_->root.bounds});
  p.record_length_ = s_->record_length;
  p.depth_ = depth == kFallbackOnly ? 0 : depth;
  return p;
}

Expected<void, CopcError> CopcWriter::write_prepared(PreparedSource& source, std::uint64_t n) {
  State& s = *s_;
  if (s.closed) return unexpected(CopcError(CopcError::Kind::WriterClosed));
  const std::uint64_t found = insertion_depth(n, s.min_points_per_node, s.max_points_per_node);
  const bool fallback_only = found == kFallbackOnly;
  const std::uint64_t depth = fallback_only ? 0 : found;
  std::optional<CopcError> remembered;
  std::optional<CopcError> insertion_error;
  // Large inputs are placed by several threads, each point as this thread
  // alone would place it.
  std::unique_ptr<detail::Placement> placement;
  const unsigned workers = placement_threads();
  if (!fallback_only && n >= kPlacedSideBySide && workers > 0 && s.walks == 0 &&
      depth >= static_cast<std::uint64_t>(kMinSubtreeLevel) &&
      depth < static_cast<std::uint64_t>(kEarlyLevels - 1)) {
    // No cell is taken yet: the cell sets can still be laid out for it.
    s.subtree_level =
        std::min<std::int32_t>(subtree_level_for(depth), static_cast<std::int32_t>(depth));
    placement = std::make_unique<detail::Placement>(s, depth, workers);
  }
  // Points to place alone still: after one that must be, the next few are too,
  // so that inputs with many such points do not settle the workers at each.
  std::uint32_t alone = 0;
  // When most points so far had to be placed alone (flat data, where points lie
  // on the faces between subtrees), the workers add only hand-overs: the rest
  // of the input is placed on this thread, which places every point alike.
  std::uint64_t placed_alone = 0;
  std::uint64_t i = 0;
  for (;;) {
    const PreparedRef ref = source.next();
    if (ref.point == nullptr) break;
    const PreparedPoint& point = *ref.point;
    const std::uint64_t index = i++;
    if (point.attributes_differ) {
      remembered = CopcError::invalid_point(
          PointError::attributes_do_not_match(attributes_of(s.header.point_format)));
      continue;
    }
    if (point.outside) {
      if (!remembered) remembered = CopcError::invalid_point(PointError::not_in_bounds());
      continue;
    }
    const bool by_cells = !fallback_only && index < n;
    if (placement) {
      if (const PreparedPoint* ahead = source.peek(kPrefetchAhead)) placement->prefetch(*ahead);
      if (by_cells && alone == 0 && !s.chunks_need_settling() &&
          placement->place(point, ref.record)) {
        if (s.memory_budget == 0 || s.node_buffers.bytes() <= s.memory_budget) continue;
        placement->settle_points();
        if (s.node_buffers.count() == 0) continue;
        if (auto r = s.flush_node_buffers(); !r) {
          insertion_error = std::move(r.error());
          break;
        }
        continue;
      }
      placement->settle_points();
      alone = alone == 0 ? kPlacedAlone : alone - 1;
      if (++placed_alone * 2 > index && index >= kPlacedSideBySide) placement.reset();
    }
    auto r = by_cells ? insert(point, ref.record, depth) : insert_fallback(point, ref.record);
    if (!r) {
      insertion_error = std::move(r.error());
      break;
    }
  }
  placement.reset();
  auto closed = close();
  if (!closed) return unexpected(closed.error());
  if (insertion_error) return unexpected(std::move(*insertion_error));
  if (remembered) return unexpected(std::move(*remembered));
  return {};
}

const PreparedPoint& CopcWriter::prepare_own(const las::Point& point, std::uint64_t depth) {
  State& s = *s_;
  if (s.own_preparer_depth != depth) {
    s.own_preparer = preparer(0);
    s.own_preparer.depth_ = depth;
    s.own_preparer_depth = depth;
    s.scratch_record.resize(s.record_length);
  }
  s.record_failure_message =
      s.own_preparer.prepare(point, s.scratch_point, s.scratch_record.data());
  return s.scratch_point;
}

Expected<void, CopcError> CopcWriter::insert(const PreparedPoint& point, const std::uint8_t* record,
                                             std::uint64_t depth) {
  State& s = *s_;
  if (s.chunks_need_settling()) {
    if (auto r = s.settle_chunks(); !r) return r;
  }
  if (point.outside) return insert_fallback(point, record);
  s.main.seq = ++s.walks;
  s.main.ordinal = 0;
  s.collect_candidates(point, depth);
  if (s.main.candidates.empty()) return insert_fallback(point, record);
  OctreeNode* chosen = s.choose_candidate(s.main);

  ++chosen->entry.point_count;
  s.update_counts(point);
  if (auto r = s.append_record(*chosen, point, record); !r) return r;
  if (s.memory_budget != 0 && s.node_buffers.bytes() > s.memory_budget &&
      s.node_buffers.count() != 0) {
    return s.flush_node_buffers();
  }
  return {};
}

Expected<void, CopcError> CopcWriter::insert_fallback(const PreparedPoint& point,
                                                      const std::uint8_t* record) {
  State& s = *s_;
  if (s.chunks_need_settling()) {
    if (auto r = s.settle_chunks(); !r) return r;
  }
  s.update_counts(point);
  s.main.seq = ++s.walks;
  s.main.ordinal = 0;
  OctreeNode* chosen = s.fallback_node(point);
  if (!chosen) return unexpected(CopcError(CopcError::Kind::PointNotAdded));

  ++chosen->entry.point_count;
  if (auto r = s.append_record(*chosen, point, record); !r) return r;
  if (chosen->entry.point_count >= s.max_points_per_node) return s.write_full_node(*chosen);
  return {};
}

Expected<void, CopcError> CopcWriter::close() {
  State& s = *s_;
  if (s.closed) return unexpected(CopcError(CopcError::Kind::WriterClosed));
  if (s.close_failure) return unexpected(*s.close_failure);
  if (s.header.number_of_points == 0) return unexpected(CopcError(CopcError::Kind::NoPointsAdded));
  // A flush that failed in the background is reported once the file is finished
  // with everything else.
  s.finish_batch();
  std::optional<CopcError> flush_error = std::move(s.batch_error);
  s.batch_error.reset();
  s.release_cells_all();

  // From here on a failure leaves an incomplete file, and nothing more is
  // written to it: a chunk table and header behind a lost chunk would make it
  // look whole.
  auto failed = [&](CopcError e) -> Expected<void, CopcError> {
    s.close_failure = e;
    return unexpected(std::move(e));
  };
  if (auto r = s.write_remaining_chunks(); !r) return failed(r.error());
  if (auto r = s.write_chunk_table(); !r) return failed(r.error());
  std::vector<las::Vlr> evlrs;
  auto evlr_pos = s.write_hierarchy_and_evlrs(evlrs);
  if (!evlr_pos) return failed(evlr_pos.error());
  if (auto r = s.rewrite_header(*evlr_pos, std::move(evlrs)); !r) return failed(r.error());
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
std::uint64_t CopcWriter::buffered_bytes() const { return s_->node_buffers.bytes(); }
std::uint64_t CopcWriter::memory_budget() const { return s_->memory_budget; }
std::size_t CopcWriter::occupied_cell_count() const { return s_->occupied_cell_count(); }

}  // namespace tvx::copc
