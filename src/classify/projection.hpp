#pragma once
// The model in the file's frame: WGS84 longitude, latitude and height in
// metres brought into the file's CRS, heights in the file's linear unit.

#include <array>
#include <string>
#include <vector>

#include "classify/job.hpp"
#include "common/expected.hpp"
#include "crs/projection.hpp"

namespace tvx::classify {

// Points [x, y, z] in the file's coordinates.
using Polyline = std::vector<std::array<double, 3>>;
using PolylineList = std::vector<Polyline>;

struct ProjectedModel {
  PolylineList poles;
  PolylineList primary_wires;
  PolylineList secondary_wires;
  PolylineList telecom_wires;
  PolylineList underbuilt_wires;
  PolylineList guy_wires;
  PolylineList service_wires;
  PolylineList crossarms;
};

// Each point from `source` to `target`; the projection layer takes geographic
// coordinates in degrees, so longitude and latitude go in as given. Heights are
// the model's, multiplied by `unit_factor`. Error: "Projection transform failed: {:?}".
Expected<PolylineList, std::string> reproject_polylines(const ModelPolylineList& lines,
                                                        const crs::Projection& source,
                                                        const crs::Projection& target,
                                                        double unit_factor);

// The eight lists in the model's order; the first failure ends it.
Expected<ProjectedModel, std::string> reproject_model(const ClassificationModel& model,
                                                      const crs::Projection& source,
                                                      const crs::Projection& target,
                                                      double unit_factor);

}  // namespace tvx::classify
