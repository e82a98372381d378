#pragma once
// The step that writes the COPC file from a second pass over the input.

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "convert/crs_decision.hpp"
#include "convert/job.hpp"
#include "convert/shuffle.hpp"
#include "crs/projection.hpp"
#include "las/header.hpp"

namespace tvx::convert {

// Succeeds only when every point of the input reached the writer and the
// writer finished the file. A cancel that reached the step fails it with
// RunFailure::cancelled(), whatever the job's flag reads afterwards: the file
// then holds part of the points and must never be taken for the result.
Expected<void, RunFailure> write_copc(InputFile input, las::LasHeader header, std::uint64_t n,
                                      OutputFile output, const ConversionSink& sink,
                                      const std::string& file,
                                      std::optional<PointTransform> transform);

// The grid a reprojected output stores its coordinates on.
struct OutputGrid {
  las::Transform x, y, z;
};

// Transforms the point from the reprojection's source to its target and puts
// the result on the output grid, so that where the writer places a point is
// where a reader finds it. False (point unchanged) when PROJ fails.
bool reproject_point(crs::Transformer& transformer, const OutputGrid& grid, las::Point& point);

// reproject_point as the write step's transform, with a PROJ transformer of
// its own.
Expected<PointTransform, std::string> reprojecting_transform(const Reprojection& reprojection,
                                                             const las::LasHeader& output_header);

}  // namespace tvx::convert
