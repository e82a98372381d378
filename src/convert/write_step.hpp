#pragma once
// The step that writes the COPC file from a second pass over the input.

#include <cstdint>
#include <memory>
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

inline constexpr std::uint64_t kWriterMemoryBudget = 134217728;  // 128 MiB

Expected<void, std::string> write_copc(InputFile input, las::LasHeader header, std::uint64_t n,
                                       OutputFile output, const ProgressSink& sink,
                                       const std::string& file,
                                       std::optional<PointTransform> transform);

// Transforms points from the reprojection's source to its target and puts
// the result on the output header's grid, so that where the writer places a
// point is where a reader finds it. Owns its own PROJ transformer.
class ReprojectPoint {
 public:
  static Expected<ReprojectPoint, std::string> create(const Reprojection& reprojection,
                                                      const las::LasHeader& output_header);
  bool operator()(las::Point& point);

 private:
  ReprojectPoint(std::shared_ptr<crs::Transformer> t, las::Transform x, las::Transform y,
                 las::Transform z)
      : transformer_(std::move(t)), x_(x), y_(y), z_(z) {}
  std::shared_ptr<crs::Transformer> transformer_;
  las::Transform x_, y_, z_;
};

// One point, with a transformer made for the call.
bool reproject_point_call_once(const Reprojection& reprojection, las::Point& point);

}  // namespace tvx::convert
