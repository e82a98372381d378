// Point preparation: the per-point work of an insertion that reads no writer
// state, done wherever the point is decoded.
#include "copc/writer_state.hpp"

namespace tvx::copc {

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
  const Bounds& b = s.root;
  out.outside = point.x > b.max.x || point.x < b.min.x || point.y > b.max.y || point.y < b.min.y ||
                point.z > b.max.z || point.z < b.min.z;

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

  auto made = las::point_to_raw(point, s.header, record);
  out.record_failed = !made;
  if (!made) return std::move(made.error().message);
  return std::nullopt;
}

}  // namespace tvx::copc
