#pragma once
// The distances of a classification and the file frame they are measured in.

#include <cstdint>

#include "las/header.hpp"

namespace tvx::classify {

// Every distance in the file's linear unit.
struct ClassifyParams {
  double pole_axis_radius = 0.2;
  double wire_radius = 0.3;
  double crossarm_radius = 0.3;
  double guy_wire_radius = 0.2;
  double pole_search_margin = 0.5;
  double cluster_eps = 0.2;
  double min_pole_height = 1.0;

  // The metre values above, each times `unit_factor` (file units per metre).
  static ClassifyParams scaled(double unit_factor);
};

// Scale and offset of each axis: coordinate = raw * scale + offset.
struct FileTransform {
  double x_scale = 1.0;
  double x_offset = 0.0;
  double y_scale = 1.0;
  double y_offset = 0.0;
  double z_scale = 1.0;
  double z_offset = 0.0;

  static FileTransform of(const las::LasHeader& header);
};

// File units in one metre, from the last UNIT directly inside the PROJCS
// element of the header's first usable WKT record (LASF_Projection 2112); 1.0
// when there is none or it cannot be read.
double linear_unit_factor(const las::LasHeader& header);

}  // namespace tvx::classify
