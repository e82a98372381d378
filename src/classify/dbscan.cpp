#include "classify/dbscan.hpp"

#include <cmath>
#include <unordered_map>

namespace tvx::classify {

namespace {

constexpr std::size_t kMinPoints = 3;

// Beyond this many cells from the origin a coordinate's cell could be off by
// more than one through rounding; such clouds are searched point by point.
constexpr double kMaxCellIndex = 1099511627776.0;  // 2^40

bool finite(const Vec3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// The points within eps of a point, in no particular order: the clusters do
// not depend on it. A point with a coordinate that is not finite has no
// neighbour and is nobody's (every distance to it fails the test), not even
// its own.
class Neighbours {
 public:
  Neighbours(const std::vector<Vec3>& points, double eps)
      : points_(points), eps_sq_(eps * eps), cell_(2.0 * eps) {
    // Cells twice eps wide: a neighbour lies at most one cell away on each
    // axis even when the divisions below round.
    grid_ = std::isfinite(cell_) && cell_ > 0.0;
    for (std::size_t i = 0; grid_ && i < points.size(); ++i) {
      if (!finite(points[i])) continue;
      for (double c : points[i]) {
        if (!(std::fabs(c / cell_) < kMaxCellIndex)) grid_ = false;
      }
    }
    if (!grid_) return;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (finite(points[i])) cells_[cell_of(points[i])].push_back(i);
    }
  }

  void of(std::size_t i, std::vector<std::size_t>& out) const {
    out.clear();
    const Vec3& p = points_[i];
    if (!grid_) {
      for (std::size_t j = 0; j < points_.size(); ++j) take(p, j, out);
      return;
    }
    if (!finite(p)) return;
    const Cell c = cell_of(p);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          const auto it = cells_.find(Cell{c.x + dx, c.y + dy, c.z + dz});
          if (it == cells_.end()) continue;
          for (std::size_t j : it->second) take(p, j, out);
        }
      }
    }
  }

 private:
  struct Cell {
    std::int64_t x, y, z;
    bool operator==(const Cell&) const = default;
  };

  Cell cell_of(const Vec3& p) const {
    return {static_cast<std::int64_t>(std::floor(p[0] / cell_)),
            static_cast<std::int64_t>(std::floor(p[1] / cell_)),
            static_cast<std::int64_t>(std::floor(p[2] / cell_))};
  }

  struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
      return static_cast<std::size_t>(static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(c.y) * 0xC2B2AE3D27D4EB4FULL ^
                                      static_cast<std::uint64_t>(c.z) * 0x165667B19E3779F9ULL);
    }
  };

  void take(const Vec3& p, std::size_t j, std::vector<std::size_t>& out) const {
    const double dx = p[0] - points_[j][0];
    const double dy = p[1] - points_[j][1];
    const double dz = p[2] - points_[j][2];
    if (dx * dx + dy * dy + dz * dz <= eps_sq_) out.push_back(j);
  }

  const std::vector<Vec3>& points_;
  double eps_sq_;
  double cell_;
  bool grid_ = false;
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> cells_;
};

}  // namespace

std::vector<std::int32_t> dbscan_clusters(const std::vector<Vec3>& points, double eps) {
  const std::size_t n = points.size();
  const Neighbours neighbours(points, eps);
  std::vector<std::int32_t> labels(n, -1);
  std::vector<bool> visited(n, false);
  // Membership of the current seed list, instead of searching it.
  std::vector<bool> seeded(n, false);
  std::vector<std::size_t> seeds;
  std::vector<std::size_t> around;
  std::int32_t next_cluster = 0;

  for (std::size_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    visited[i] = true;
    neighbours.of(i, around);
    if (around.size() < kMinPoints) continue;

    const std::int32_t c = next_cluster;
    labels[i] = c;
    for (std::size_t s : seeds) seeded[s] = false;
    seeds.assign(around.begin(), around.end());
    for (std::size_t s : seeds) seeded[s] = true;
    for (std::size_t k = 0; k < seeds.size(); ++k) {
      const std::size_t j = seeds[k];
      if (!visited[j]) {
        visited[j] = true;
        neighbours.of(j, around);
        if (around.size() >= kMinPoints) {
          for (std::size_t m : around) {
            if (!seeded[m]) {
              seeded[m] = true;
              seeds.push_back(m);
            }
          }
        }
      }
      if (labels[j] == -1) labels[j] = c;
    }
    next_cluster = c + 1;
  }
  return labels;
}

}  // namespace tvx::classify
