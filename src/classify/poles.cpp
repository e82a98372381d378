#include "classify/poles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "classify/dbscan.hpp"

namespace tvx::classify {

namespace {

std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

RawKey raw_coordinate_key(double x, double y, double z, const FileTransform& t) {
  return {saturating_round((x - t.x_offset) / t.x_scale),
          saturating_round((y - t.y_offset) / t.y_scale),
          saturating_round((z - t.z_offset) / t.z_scale)};
}

Expected<PoleVoxelSet, std::string> classify_poles(copc::CopcReader& reader,
                                                   const PolylineList& poles,
                                                   const ClassifyParams& params,
                                                   const FileTransform& transform,
                                                   const ClassificationSink& sink) {
  PoleVoxelSet found;
  const double m = params.pole_search_margin;
  const double r = params.pole_axis_radius;

  std::vector<Vec3> candidates;
  std::vector<bool> near_axis;
  std::vector<Vec3> elevated;
  std::vector<std::size_t> elevated_index;

  for (const Polyline& pole : poles) {
    if (sink.is_cancelled()) return unexpected(std::string("Classification cancelled"));
    if (pole.size() < 2) continue;
    const Vec3& a = pole[0];
    const Vec3& b = pole[1];

    copc::Bounds box;
    box.min = {std::fmin(a[0], b[0]) - m, std::fmin(a[1], b[1]) - m, std::fmin(a[2], b[2]) - m};
    box.max = {std::fmax(a[0], b[0]) + m, std::fmax(a[1], b[1]) + m, std::fmax(a[2], b[2]) + m};
    auto query = reader.points(copc::LodSelection::All(), copc::BoundsSelection::Within(box));
    if (!query) return unexpected("Failed to query pole region: " + query.error().message());

    const Corners search = corridor_corners(a, b, m);
    candidates.clear();
    for (;;) {
      auto next = query->next();
      if (!next) return unexpected("Failed to query pole region: " + next.error().message());
      if (!next->has_value()) break;
      const las::Point& p = **next;
      if (point_in_quad(search, p.x, p.y)) candidates.push_back({p.x, p.y, p.z});
    }
    if (candidates.empty()) continue;

    const Corners axis = corridor_corners(a, b, r);
    const Vec3 dir = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double len_sq = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
    near_axis.assign(candidates.size(), false);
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
    elevated.clear();
    elevated_index.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i][2] >= cut) {
        elevated.push_back(candidates[i]);
        elevated_index.push_back(i);
      }
    }
    if (elevated.empty()) continue;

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
  return found;
}

}  // namespace tvx::classify
