#pragma once
// The LAS header the output is written with.

#include <optional>
#include <string>

#include "common/expected.hpp"
#include "convert/bounds_scan.hpp"
#include "crs/projection.hpp"
#include "las/header.hpp"

namespace tvx::convert {

// Scale of a reprojected output's x and y: fine enough for the target's unit
// (1e-7 degrees is about 1 cm; 0.001 of a metre or foot is 1 mm).
double reprojected_xy_scale(const crs::Projection& target);

// Without reprojection: the input header when the scanned points lie within
// its bounds (so the root cube built from it holds every point) and no CRS
// text is to be attached; otherwise a header with the scanned bounds. With
// reprojection: a header with the target's scales, offsets at floor(min), and
// bounds of the points as they will be stored on that grid. An axis on
// which every point has the same coordinate (a single point, a flat cloud)
// gets half a grid step on either side: the writer needs a cube with volume.
Expected<las::LasHeader, std::string> choose_output_header(
    const las::LasHeader& input, const ScanResult& scan,
    const std::optional<std::string>& output_wkt, bool reproject, double xy_scale = 0.001);

}  // namespace tvx::convert
