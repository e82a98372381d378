#include "classify/projection.hpp"

namespace tvx::classify {

Expected<PolylineList, std::string> reproject_polylines(const ModelPolylineList& lines,
                                                        const crs::Projection& source,
                                                        const crs::Projection& target,
                                                        double unit_factor) {
  PolylineList out;
  out.reserve(lines.size());
  for (const ModelPolyline& line : lines) {
    Polyline projected;
    projected.reserve(line.size());
    for (const ModelPoint& p : line) {
      double x = p[0], y = p[1], z = p[2];
      auto moved = crs::transform_point(source, target, x, y, z);
      if (!moved) return unexpected("Projection transform failed: " + moved.error().debug());
      // The height is the model's, only turned into the file's unit; a datum
      // change must not move it.
      projected.push_back({x, y, p[2] * unit_factor});
    }
    out.push_back(std::move(projected));
  }
  return out;
}

Expected<ProjectedModel, std::string> reproject_model(const ClassificationModel& model,
                                                      const crs::Projection& source,
                                                      const crs::Projection& target,
                                                      double unit_factor) {
  ProjectedModel out;
  struct Pair {
    const ModelPolylineList* in;
    PolylineList* out;
  };
  const Pair pairs[] = {
      {&model.poles, &out.poles},
      {&model.primary_wires, &out.primary_wires},
      {&model.secondary_wires, &out.secondary_wires},
      {&model.telecom_wires, &out.telecom_wires},
      {&model.underbuilt_wires, &out.underbuilt_wires},
      {&model.guy_wires, &out.guy_wires},
      {&model.service_wires, &out.service_wires},
      {&model.crossarms, &out.crossarms},
  };
  for (const Pair& p : pairs) {
    auto list = reproject_polylines(*p.in, source, target, unit_factor);
    if (!list) return unexpected(std::move(list.error()));
    *p.out = std::move(*list);
  }
  return out;
}

}  // namespace tvx::classify
