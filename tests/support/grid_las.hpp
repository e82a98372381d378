#pragma once
// A LAS file of n points on a grid, quick to write and slow enough to convert
// that a signal or a closing window lands while the COPC file is being written.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "las/writer.hpp"

namespace tvx::testing {

inline void write_grid_las(const std::filesystem::path& path, std::uint64_t n) {
  tvx::las::LasHeader h;
  h.version_minor = 2;
  h.point_format = tvx::las::PointFormat::from_id(1).value();
  h.scale = {0.01, 0.01, 0.01};
  auto w = tvx::las::LasWriter::create(path.string(), h);
  ASSERT_TRUE(w);
  for (std::uint64_t i = 0; i < n; ++i) {
    tvx::las::Point p;
    p.x = 1000.0 + static_cast<double>(i % 1000) * 0.1;
    p.y = 2000.0 + static_cast<double>(i / 1000) * 0.1;
    p.z = static_cast<double>(i % 7);
    p.gps_time = static_cast<double>(i);
    p.return_number = p.number_of_returns = 1;
    ASSERT_TRUE(w->write(p));
  }
  ASSERT_TRUE(w->close());
}

}  // namespace tvx::testing
