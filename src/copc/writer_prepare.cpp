// Point preparation: the per-point work of an insertion that reads no writer
// state, done wherever the point is decoded.
#include <algorithm>
#include <cmath>

#include "copc/writer_state.hpp"

namespace tvx::copc {

namespace {

// The children the insertion's walk would enter from the root down to `depth`,
// with the walk's own arithmetic (a child's cube from the root's corner and the
// side of its level), for as many levels as exactly one child contains the point.
void find_path(const Bounds& root, std::uint64_t depth, double x, double y, double z,
               PreparedPoint& out) {
  const double p[3] = {x, y, z};
  const double root_min[3] = {root.min.x, root.min.y, root.min.z};
  const auto levels = static_cast<std::int32_t>(
      std::min<std::uint64_t>(depth, static_cast<std::uint64_t>(kPathLevels)));
  std::int64_t k[3] = {0, 0, 0};
  std::uint64_t path = 0;
  for (std::int32_t level = 0; level < levels; ++level) {
    const double side = (root.max.x - root.min.x) / std::ldexp(1.0, level + 1);
    unsigned child = 0;
    for (int a = 0; a < 3; ++a) {
      const auto c = static_cast<double>(2 * k[a]);
      const double low_min = root_min[a] + c * side;
      const double mid = root_min[a] + (c + 1.0) * side;
      const double high_max = root_min[a] + (c + 2.0) * side;
      const bool low = !(p[a] > mid || p[a] < low_min);
      const bool high = !(p[a] > high_max || p[a] < mid);
      if (low == high) {
        // On the face between them: the walk branches here, the path ends.
        out.path = path;
        out.path_levels = static_cast<std::uint8_t>(level);
        return;
      }
      k[a] = 2 * k[a] + (high ? 1 : 0);
      child |= (high ? 1u : 0u) << a;
    }
    path |= std::uint64_t{child} << (3 * level);
  }
  out.path = path;
  out.path_levels = static_cast<std::uint8_t>(levels);
}

}  // namespace

std::optional<std::string> PointPreparer::prepare(const las::Point& point, PreparedPoint& out,
                                                  std::uint8_t* record) const {
  const Shared& s = *shared_;
  out.x = point.x;
  out.y = point.y;
  out.z = point.z;
  out.has_gps_time = point.gps_time.has_value();
  out.gps_time = point.gps_time.value_or(0.0);
  out.return_number = point.return_number;
  out.attributes_differ = !point.matches(s.header.point_format);
  out.outside = detail::outside(s.root, point);

  detail::PointCells cells;
  cells.locate(s.info, point.x, point.y, point.z, depth_);
  cells.at(0, cells.cells[0]);
  const std::int32_t deepest = cells.early - 1;
  if (deepest > 0) cells.at(deepest, cells.cells[deepest]);
  for (int a = 0; a < 3; ++a) {
    // At most 146 and 221 x 2^23 - 1.
    out.root_cells[a] = static_cast<std::uint8_t>(cells.cells[0].idx[a]);
    out.cells[a] = static_cast<std::uint32_t>(cells.cells[deepest].idx[a]);
  }

  out.path = 0;
  out.path_levels = 0;
  if (!out.outside) find_path(s.root, depth_, point.x, point.y, point.z, out);

  auto made = las::point_to_raw(point, s.header, record);
  out.record_failed = !made;
  if (!made) return std::move(made.error().message);
  return std::nullopt;
}

}  // namespace tvx::copc
