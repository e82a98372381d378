#include "classify/poles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "classify/dbscan.hpp"
#include "classify/scan.hpp"

namespace tvx::classify {

namespace {

constexpr const char* kQueryFailed = "Failed to query pole region: ";

// The XY grid that finds the poles of a run around a point: cells this many
// search margins wide; a box spanning more cells than kMaxCellsPerBox is kept
// apart and tested against every point.
constexpr double kIndexCellMargins = 8.0;
constexpr std::uint64_t kMaxCellsPerBox = 256;

std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// One pole's region query, planned before anything is read.
struct PlannedPole {
  bool reads = false;                 // false: the box can hold no point of the file
  copc::Bounds box;                   // the query box, cut to what the file's raw integers can hold
  std::array<std::int64_t, 6> raw{};  // the box in stored integers, both ends included
  std::uint64_t cost = 0;             // points in the nodes its own query would read
  double expected = 0;                // of those, the share its box covers in XY
  std::vector<Vec3> candidates;
};

// The query box of a pole in stored integers, cut to the 32-bit range every
// stored coordinate lies in. False when the box misses that range (or the
// points' extent) on some axis: then no point of the file can be inside it.
bool plan_box(const copc::Bounds& box, const las::LasBounds& extent, const FileTransform& t,
              PlannedPole& plan) {
  const double lo[3] = {box.min.x, box.min.y, box.min.z};
  const double hi[3] = {box.max.x, box.max.y, box.max.z};
  const double elo[3] = {extent.min.x, extent.min.y, extent.min.z};
  const double ehi[3] = {extent.max.x, extent.max.y, extent.max.z};
  const double scale[3] = {t.x_scale, t.y_scale, t.z_scale};
  const double offset[3] = {t.x_offset, t.y_offset, t.z_offset};
  double cut_lo[3], cut_hi[3];
  for (int a = 0; a < 3; ++a) {
    // A NaN bound: such a box has NaN corners and takes no candidate anyway.
    if (std::isnan(lo[a]) || std::isnan(hi[a])) return false;
    // Compared as stored integers, the way the query compares them: rounding
    // keeps order, so every point's integer lies between those of the
    // extent's ends.
    auto raw = [&](double v) { return saturating_round((v - offset[a]) / scale[a]); };
    std::int64_t r_lo = raw(lo[a]), r_hi = raw(hi[a]);
    std::int64_t e_lo = raw(elo[a]), e_hi = raw(ehi[a]);
    if (r_lo > r_hi) std::swap(r_lo, r_hi);
    if (e_lo > e_hi) std::swap(e_lo, e_hi);
    r_lo = std::max({r_lo, e_lo, std::int64_t{std::numeric_limits<std::int32_t>::min()}});
    r_hi = std::min({r_hi, e_hi, std::int64_t{std::numeric_limits<std::int32_t>::max()}});
    if (r_lo > r_hi) return false;
    plan.raw[a] = r_lo;
    plan.raw[a + 3] = r_hi;
    // The box handed to the reader: the stored range's ends, which the
    // reader's own rounding gives back unchanged.
    cut_lo[a] = static_cast<double>(r_lo) * scale[a] + offset[a];
    cut_hi[a] = static_cast<double>(r_hi) * scale[a] + offset[a];
    if (cut_lo[a] > cut_hi[a]) std::swap(cut_lo[a], cut_hi[a]);
  }
  plan.box.min = {cut_lo[0], cut_lo[1], cut_lo[2]};
  plan.box.max = {cut_hi[0], cut_hi[1], cut_hi[2]};
  return true;
}

// The share of a node's XY square that a box covers: the points of a survey
// spread over the ground, so this is about the share of the node's points
// the box holds.
double xy_share(const copc::Bounds& box, const copc::Bounds& cube) {
  const double w = std::min(box.max.x, cube.max.x) - std::max(box.min.x, cube.min.x);
  const double h = std::min(box.max.y, cube.max.y) - std::max(box.min.y, cube.min.y);
  const double area = (cube.max.x - cube.min.x) * (cube.max.y - cube.min.y);
  if (!(w > 0 && h > 0 && area > 0)) return 1.0;
  return std::min(1.0, w * h / area);
}

bool in_raw_box(const RawKey& k, const std::array<std::int64_t, 6>& b) {
  return k.x >= b[0] && k.y >= b[1] && k.z >= b[2] && k.x <= b[3] && k.y <= b[4] && k.z <= b[5];
}

// The points of one pole among its candidates (in the order read): those
// near its axis and the clusters of elevated points that touch the axis.
void add_pole_points(const std::vector<Vec3>& candidates, const Vec3& a, const Vec3& b,
                     const ClassifyParams& params, const FileTransform& transform,
                     PoleVoxelSet& found) {
  if (candidates.empty()) return;
  const double r = params.pole_axis_radius;
  const Corners axis = corridor_corners(a, b, r);
  const Vec3 dir = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double len_sq = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
  std::vector<bool> near_axis(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Vec3& c = candidates[i];
    near_axis[i] =
        point_in_quad(axis, c[0], c[1]) && std::sqrt(segment_distance_sq(c, a, dir, len_sq)) < r;
  }

  double zmin = std::numeric_limits<double>::max();
  for (const Vec3& c : candidates) {
    if (!std::isnan(c[2])) zmin = std::min(zmin, c[2]);
  }
  const double cut = zmin + params.min_pole_height;
  std::vector<Vec3> elevated;
  std::vector<std::size_t> elevated_index;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i][2] >= cut) {
      elevated.push_back(candidates[i]);
      elevated_index.push_back(i);
    }
  }
  if (elevated.empty()) return;

  const std::vector<std::int32_t> labels = dbscan_clusters(elevated, params.cluster_eps);
  std::int32_t top = -1;
  for (std::int32_t l : labels) top = std::max(top, l);
  // Which clusters hold a near-axis member; then all their members join.
  std::vector<bool> touches(static_cast<std::size_t>(top + 1), false);
  for (std::size_t k = 0; k < elevated.size(); ++k) {
    if (labels[k] >= 0 && near_axis[elevated_index[k]]) {
      touches[static_cast<std::size_t>(labels[k])] = true;
    }
  }
  for (std::size_t k = 0; k < elevated.size(); ++k) {
    if (labels[k] >= 0 && touches[static_cast<std::size_t>(labels[k])]) {
      near_axis[elevated_index[k]] = true;
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (near_axis[i]) {
      const Vec3& c = candidates[i];
      found.insert(raw_coordinate_key(c[0], c[1], c[2], transform));
    }
  }
}

// Runs one query, handing each point's position on until `take` answers
// false.
Expected<void, std::string> read_query(copc::CopcReader& reader, const copc::BoundsSelection& where,
                                       const ClassificationSink& sink,
                                       const std::function<bool(const Position&)>& take) {
  auto read = read_positions(reader, where, sink, take);
  if (read) return {};
  if (read.error().kind == ReadFailure::Kind::Cancelled) {
    return unexpected(std::string(kCancelled));
  }
  return unexpected(kQueryFailed + read.error().why);
}

struct CellHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const noexcept {
    const auto a = static_cast<std::uint64_t>(c.first);
    const auto b = static_cast<std::uint64_t>(c.second);
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL));
  }
};

// One read of the whole file for a run of poles: each point goes to the
// candidates of every pole whose box and search rectangle hold it. A pole's
// candidates come in the order its own query would yield them: both read the
// nodes by ascending offset and each node's records in order. Answers false,
// with the candidates cleared, when the run's candidate lists came to take
// room for more than `most` points together: the read stops there.
Expected<bool, std::string> read_run_at_once(copc::CopcReader& reader,
                                             std::vector<PlannedPole*>& run,
                                             const std::vector<Corners>& search,
                                             const FileTransform& transform, double cell,
                                             std::uint64_t most, const ClassificationSink& sink) {
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint32_t>, CellHash>
      cells;
  std::vector<std::uint32_t> everywhere;
  auto cell_of = [cell](double v) { return saturating_round(std::floor(v / cell)); };
  for (std::uint32_t i = 0; i < run.size(); ++i) {
    const copc::Bounds& b = run[i]->box;
    const std::int64_t x0 = cell_of(b.min.x), x1 = cell_of(b.max.x);
    const std::int64_t y0 = cell_of(b.min.y), y1 = cell_of(b.max.y);
    const double span = (std::floor(b.max.x / cell) - std::floor(b.min.x / cell) + 1) *
                        (std::floor(b.max.y / cell) - std::floor(b.min.y / cell) + 1);
    if (!(span <= static_cast<double>(kMaxCellsPerBox))) {
      everywhere.push_back(i);
      continue;
    }
    for (std::int64_t x = x0; x <= x1; ++x) {
      for (std::int64_t y = y0; y <= y1; ++y) cells[{x, y}].push_back(i);
    }
  }
  // The room the candidate lists have taken, in points.
  std::uint64_t held = 0;
  auto offer = [&](std::uint32_t i, const Position& p, const RawKey& key) {
    PlannedPole& pole = *run[i];
    if (in_raw_box(key, pole.raw) && point_in_quad(search[i], p.x, p.y)) {
      const std::size_t room = pole.candidates.capacity();
      pole.candidates.push_back({p.x, p.y, p.z});
      held += pole.candidates.capacity() - room;
    }
  };
  auto read = read_query(reader, copc::BoundsSelection::All(), sink, [&](const Position& p) {
    const RawKey key = raw_coordinate_key(p.x, p.y, p.z, transform);
    if (auto it = cells.find({cell_of(p.x), cell_of(p.y)}); it != cells.end()) {
      for (std::uint32_t i : it->second) offer(i, p, key);
    }
    for (std::uint32_t i : everywhere) offer(i, p, key);
    return held <= most;
  });
  if (!read) return unexpected(std::move(read.error()));
  if (held <= most) return true;
  for (PlannedPole* pole : run) std::vector<Vec3>().swap(pole->candidates);
  return false;
}

}  // namespace

RawKey raw_coordinate_key(double x, double y, double z, const FileTransform& t) {
  return {saturating_round((x - t.x_offset) / t.x_scale),
          saturating_round((y - t.y_offset) / t.y_scale),
          saturating_round((z - t.z_offset) / t.z_scale)};
}

Expected<PoleVoxelSet, std::string> classify_poles(
    copc::CopcReader& reader, const PolylineList& poles, const ClassifyParams& params,
    const FileTransform& transform, const las::LasBounds& extent, const ClassificationSink& sink,
    const PoleRunBudget& budget) {
  PoleVoxelSet found;
  const double m = params.pole_search_margin;
  const std::uint64_t file_points = reader.header().number_of_points;
  auto levels = copc::level_range(copc::LodSelection::All(), reader.copc_info().spacing);
  if (!levels) return unexpected(kQueryFailed + levels.error().message());

  // Plan every pole's query first: most poles of a network lie far from one
  // file and are passed over without reading anything.
  std::vector<PlannedPole> plans(poles.size());
  for (std::size_t i = 0; i < poles.size(); ++i) {
    PlannedPole& plan = plans[i];
    const Polyline& pole = poles[i];
    if (pole.size() < 2) continue;
    const Vec3& a = pole[0];
    const Vec3& b = pole[1];
    copc::Bounds box;
    box.min = {std::fmin(a[0], b[0]) - m, std::fmin(a[1], b[1]) - m, std::fmin(a[2], b[2]) - m};
    box.max = {std::fmax(a[0], b[0]) + m, std::fmax(a[1], b[1]) + m, std::fmax(a[2], b[2]) + m};
    plan.reads = plan_box(box, extent, transform, plan);
    if (!plan.reads) continue;
    for (const copc::SelectedNode& node : copc::select_nodes(
             reader.hierarchy(), reader.copc_info(), levels->first, levels->second, plan.box)) {
      const auto count = static_cast<std::uint64_t>(node.entry.point_count);
      plan.cost += count;
      plan.expected += static_cast<double>(count) * xy_share(plan.box, node.cube);
    }
  }

  std::vector<PlannedPole*> run;
  std::vector<Corners> search;
  std::size_t next_pole = 0;  // the next pole to finish, in list order
  // Finishes the poles up to `end`; with `read`, their candidates are there
  // already, otherwise each pole runs its own region query.
  auto finish_until = [&](std::size_t end, bool read) -> Expected<void, std::string> {
    for (; next_pole < end; ++next_pole) {
      if (sink.is_cancelled()) return unexpected(std::string(kCancelled));
      PlannedPole& plan = plans[next_pole];
      if (!plan.reads) continue;
      const Polyline& pole = poles[next_pole];
      if (!read && plan.cost != 0) {
        const Corners corners = corridor_corners(pole[0], pole[1], m);
        auto queried = read_query(reader, copc::BoundsSelection::Within(plan.box), sink,
                                  [&](const Position& p) {
                                    if (point_in_quad(corners, p.x, p.y)) {
                                      plan.candidates.push_back({p.x, p.y, p.z});
                                    }
                                    return true;
                                  });
        if (!queried) return queried;
      }
      add_pole_points(plan.candidates, pole[0], pole[1], params, transform, found);
      // Its room too: assigning an empty list would keep it until the phase
      // ends, for every pole.
      std::vector<Vec3>().swap(plan.candidates);
    }
    return {};
  };

  // Runs of consecutive poles: read once for the whole run when that reads
  // fewer points than the run's own queries together would.
  std::size_t start = 0;
  // How many times more candidates than expected the runs are planned for (as
  // the last shared read found, at least 1), and how many poles a run may take.
  double underestimate = 1.0;
  std::size_t most_poles = plans.size();
  while (start < plans.size()) {
    std::size_t end = start;
    std::uint64_t cost = 0;
    double expected = 0;
    while (
        end < plans.size() &&
        (end == start || (end - start < most_poles &&
                          (expected + plans[end].expected) * underestimate <= budget.expected))) {
      cost += plans[end].cost;
      expected += plans[end].expected;
      ++end;
    }
    if (cost > file_points) {
      // The first pole's cancellation check comes before the read.
      if (sink.is_cancelled()) return unexpected(std::string(kCancelled));
      run.clear();
      search.clear();
      for (std::size_t i = start; i < end; ++i) {
        if (!plans[i].reads || plans[i].cost == 0) continue;
        run.push_back(&plans[i]);
        search.push_back(corridor_corners(poles[i][0], poles[i][1], m));
      }
      double cell = std::fabs(kIndexCellMargins * m);
      if (!std::isnormal(cell) || !std::isfinite(cell)) cell = 1.0;
      auto read = read_run_at_once(reader, run, search, transform, cell, budget.room, sink);
      if (!read) return unexpected(std::move(read.error()));
      if (!*read) {
        // The run's points lie denser in its boxes than their nodes' spread
        // said: it is planned again for twice as many, with at most half as
        // many poles, so that it soon fits (a single pole reads alone).
        underestimate *= 2;
        most_poles = std::max<std::size_t>(1, (end - start) / 2);
        continue;
      }
      // Neighbouring poles meet much the same points: the next runs are
      // planned with what this one found.
      double held = 0;
      for (const PlannedPole* pole : run) held += static_cast<double>(pole->candidates.size());
      if (expected > 0) underestimate = std::max(1.0, held / expected);
      auto done = finish_until(end, true);
      if (!done) return unexpected(std::move(done.error()));
    } else {
      auto done = finish_until(end, false);
      if (!done) return unexpected(std::move(done.error()));
    }
    start = end;
    most_poles = plans.size();
  }
  return found;
}

}  // namespace tvx::classify
