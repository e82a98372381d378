/*
 * Brings model polylines into the file's coordinates: each point's x and y go through a
 * transformer from `source` to `target`, while z is the model's own height multiplied by
 * `unit_factor`. The transformer is built lazily at the first point and, for a whole model, shared
 * by all eight lists, so a model without points never creates one and creation happens at most
 * once per call. The first failure, either in creating the transformer or in transforming a point,
 * ends the work with an error text.
 */
#include "classify/projection.hpp"

#include <optional>

namespace tvx::classify {

namespace {

std::string transform_failed(const crs::ProjError& error) {
  return "Projection transform failed: " + error.debug();
}

// Made at the first point: a model without points needs none.
struct LazyTransformer {
  const crs::Projection& source;
  const crs::Projection& target;
  std::optional<crs::Transformer> made;

  // If creation fails, `made` stays empty and the error is returned, so nothing half-built is
  // kept.
  Expected<void, crs::ProjError> transform(double& x, double& y, double& z) {
    if (!made) {
      auto t = crs::Transformer::create(source, target);
      if (!t) return unexpected(std::move(t.error()));
      made.emplace(std::move(t).value());
    }
    return made->transform(x, y, z);
  }
};

Expected<PolylineList, std::string> reproject_with(const ModelPolylineList& lines,
                                                   LazyTransformer& transformer,
                                                   double unit_factor) {
  PolylineList out;
  out.reserve(lines.size());
  for (const ModelPolyline& line : lines) {
    Polyline projected;
    projected.reserve(line.size());
    for (const ModelPoint& p : line) {
      double x = p[0], y = p[1], z = p[2];
      auto moved = transformer.transform(x, y, z);
      // One failing point ends the whole list, and the points already projected are dropped with
      // it.
      if (!moved) return unexpected(transform_failed(moved.error()));
      // The height is the model's, only turned into the file's unit; a datum
      // change must not move it.
      projected.push_back({x, y, p[2] * unit_factor});
    }
    out.push_back(std::move(projected));
  }
  return out;
}

}  // namespace

Expected<PolylineList, std::string> reproject_polylines(const ModelPolylineList& lines,
                                                        const crs::Projection& source,
                                                        const crs::Projection& target,
                                                        double unit_factor) {
  LazyTransformer transformer{source, target, std::nullopt};
  return reproject_with(lines, transformer, unit_factor);
}

Expected<ProjectedModel, std::string> reproject_model(const ClassificationModel& model,
                                                      const crs::Projection& source,
                                                      const crs::Projection& target,
                                                      double unit_factor) {
  ProjectedModel out;
  // Each pair ties an input list to its output field, so one loop covers all eight lists.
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
  // One transformer for the whole model: setting one up costs far more than
  // a point.
  LazyTransformer transformer{source, target, std::nullopt};
  // A failing list returns at once: later lists are not reprojected and the partly filled `out` is
  // discarded.
  for (const Pair& p : pairs) {
    auto list = reproject_with(*p.in, transformer, unit_factor);
    if (!list) return unexpected(std::move(list.error()));
    *p.out = std::move(*list);
  }
  return out;
}

}  // namespace tvx::classify
