#include "classify/dbscan.hpp"

namespace tvx::classify {

namespace {

void neighbours(const std::vector<Vec3>& points, std::size_t i, double eps_sq,
                std::vector<std::size_t>& out) {
  out.clear();
  const Vec3& p = points[i];
  for (std::size_t j = 0; j < points.size(); ++j) {
    const double dx = p[0] - points[j][0];
    const double dy = p[1] - points[j][1];
    const double dz = p[2] - points[j][2];
    if (dx * dx + dy * dy + dz * dz <= eps_sq) out.push_back(j);
  }
}

constexpr std::size_t kMinPoints = 3;

}  // namespace

std::vector<std::int32_t> dbscan_clusters(const std::vector<Vec3>& points, double eps) {
  const std::size_t n = points.size();
  const double eps_sq = eps * eps;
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
    neighbours(points, i, eps_sq, around);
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
        neighbours(points, j, eps_sq, around);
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
