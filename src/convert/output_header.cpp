#include "convert/output_header.hpp"

#include <algorithm>
#include <cmath>

#include "crs/resolve.hpp"

namespace tvx::convert {
namespace {

// A comparison with NaN fails, so a NaN bound never keeps the input header.
bool within(const las::LasBounds& inner, const las::LasBounds& outer) {
  return inner.min.x >= outer.min.x && inner.min.y >= outer.min.y && inner.min.z >= outer.min.z &&
         inner.max.x <= outer.max.x && inner.max.y <= outer.max.y && inner.max.z <= outer.max.z;
}

// Where a coordinate lands once stored on the transform's grid. Rounding is
// monotonic, so the grid positions of min and max bound every stored point.
double on_grid(const las::Transform& t, double v) {
  auto raw = t.inverse(v);
  return raw ? t.direct(*raw) : v;
}

bool all_normal(const las::LasBounds& b) {
  return std::isnormal(b.max.x - b.min.x) && std::isnormal(b.max.y - b.min.y) &&
         std::isnormal(b.max.z - b.min.z);
}

}  // namespace

double reprojected_xy_scale(const crs::Projection& target, const las::LasBounds& bounds) {
  if (!target.is_geographic()) return 0.001;
  const double span =
      std::max(bounds.max.x - std::floor(bounds.min.x), bounds.max.y - std::floor(bounds.min.y));
  for (double scale : {1e-8, 1e-7, 1e-6}) {
    if (span / scale < 2147483647.0) return scale;
  }
  return 1e-5;
}

Expected<las::LasHeader, std::string> choose_output_header(
    const las::LasHeader& input, const ScanResult& scan,
    const std::optional<std::string>& output_wkt, bool reproject, double xy_scale) {
  if (reproject) {
    const las::LasBounds& b = scan.bounds;
    crs::AxisTransforms t{{xy_scale, std::floor(b.min.x)},
                          {xy_scale, std::floor(b.min.y)},
                          {0.001, std::floor(b.min.z)}};
    las::LasBounds stored{{on_grid(t.x, b.min.x), on_grid(t.y, b.min.y), on_grid(t.z, b.min.z)},
                          {on_grid(t.x, b.max.x), on_grid(t.y, b.max.y), on_grid(t.z, b.max.z)}};
    // The input's records name the system the points were in before.
    return crs::build_output_header(input, stored, t, output_wkt, crs::InputCrs::Dropped);
  }
  if (!output_wkt && within(scan.bounds, input.bounds) && all_normal(input.bounds) &&
      all_normal(scan.bounds)) {
    // Everything of the input's header but its bounds, which may be looser
    // than the points: readers check the header against the points it holds.
    las::LasHeader kept = input;
    kept.bounds = scan.bounds;
    return kept;
  }
  return crs::build_output_header(input, scan.bounds, std::nullopt, output_wkt);
}

}  // namespace tvx::convert
