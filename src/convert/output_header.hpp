#pragma once
// The LAS header the output is written with.

#include <optional>
#include <string>

#include "common/expected.hpp"
#include "convert/bounds_scan.hpp"
#include "crs/projection.hpp"
#include "las/header.hpp"

namespace tvx::convert {

// Scale of a reprojected output's x and y, from the target's unit: 0.001 for
// metres and feet; for degrees the finest of 1e-8 (about 1 mm), 1e-7, 1e-6,
// 1e-5 with which the points' extent from floor(min) still fits the 32-bit
// integers of a LAS record.
double reprojected_xy_scale(const crs::Projection& target, const las::LasBounds& bounds);

// The bounds of the header are always the extent of the points written.
// Without reprojection: the input header with those bounds when the scanned
// points lie within its own and no CRS text is to be attached; otherwise a
// header built around the scanned bounds. With
// reprojection: a header with the target's scales, offsets at floor(min),
// bounds of the points as they will be stored on that grid, and none of the
// input's CRS records, also when there is no text to attach. The bounds stay
// the points' extent also on an axis where every point has the same
// coordinate (a single point, a flat cloud); the writer's cube is made
// separately (write_copc).
Expected<las::LasHeader, std::string> choose_output_header(
    const las::LasHeader& input, const ScanResult& scan,
    const std::optional<std::string>& output_wkt, bool reproject, double xy_scale = 0.001);

}  // namespace tvx::convert
