/*
 * Test helpers: a per-name file path under the build directory, and a header and a point built to
 * match a given point format.
 */
#pragma once
// Helpers shared by the COPC tests: headers and points in memory, temporary paths.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "las/header.hpp"
#include "las/point.hpp"

namespace tvx::copc::testing {

inline std::string temp_path(const std::string& name) {
  // The directory is created when missing, so each call returns a usable path.
  const auto dir = std::filesystem::path(TVX_BINARY_DIR) / "copc_test_files";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

inline las::LasHeader make_header(std::uint8_t format_id, std::uint16_t extra_bytes,
                                  las::LasBounds bounds) {
  las::LasHeader h;
  h.version_major = 1;
  h.version_minor = 4;
  h.point_format = las::PointFormat::from_id(format_id).value();
  h.point_format.extra_bytes = extra_bytes;
  h.scale = {0.01, 0.01, 0.01};
  // With a scale of 0.01 and a zero offset, coordinates are stored as whole hundredths.
  h.offset = {0, 0, 0};
  h.bounds = bounds;
  return h;
}

inline las::Point make_point(const las::PointFormat& f, double x, double y, double z,
                             double gps = 0) {
  las::Point p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.return_number = 1;
  p.number_of_returns = 1;
  p.intensity = 7;
  if (f.has_gps_time) p.gps_time = gps;
  if (f.has_color) p.color = las::Color{1, 2, 3};
  if (f.has_nir) p.nir = 4;
  if (f.has_waveform) p.waveform = las::Waveform{};
  // One 0x5A byte for each extra byte the format declares.
  p.extra_bytes.assign(f.extra_bytes, 0x5A);
  return p;
}

}  // namespace tvx::copc::testing
