#pragma once
// Density clustering of the elevated points of one pole.

#include <cstdint>
#include <vector>

#include "classify/wires.hpp"

namespace tvx::classify {

// A label per point: the cluster number from 0, or -1 for noise. A point is a
// core point when at least 3 points (itself included) lie within `eps`
// (distance <= eps); a point keeps the first cluster that reaches it.
std::vector<std::int32_t> dbscan_clusters(const std::vector<Vec3>& points, double eps);

}  // namespace tvx::classify
