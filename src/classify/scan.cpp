#include "classify/scan.hpp"

#include <algorithm>
#include <limits>

namespace tvx::classify {

namespace {

// Points between two looks at the cancel flag.
constexpr std::uint64_t kCancelCheckPoints = 4096;

}  // namespace

std::string damaged_input_message(std::uint64_t read, std::uint64_t total, const std::string& why) {
  return "Failed to read input points: " + std::to_string(read) + " of " + std::to_string(total) +
         " points could be read: " + why;
}

Expected<PointScan, ScanFailure> scan_points(copc::CopcReader& reader,
                                             const ClassificationSink& sink) {
  const std::uint64_t total = reader.header().number_of_points;
  auto damaged = [total](std::uint64_t read, const std::string& why) {
    return unexpected(
        ScanFailure{ScanFailure::Kind::Damaged, damaged_input_message(read, total, why)});
  };
  auto points = reader.points(copc::LodSelection::All(), copc::BoundsSelection::All());
  if (!points) return damaged(0, points.error().message());

  PointScan scan;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  scan.extent = {{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
  for (;;) {
    if (scan.points % kCancelCheckPoints == 0 && scan.points != 0 && sink.is_cancelled()) {
      return unexpected(ScanFailure{ScanFailure::Kind::Cancelled, {}});
    }
    auto next = points->next();
    if (!next) return damaged(scan.points, next.error().message());
    if (!next->has_value()) break;
    const las::Point& p = **next;
    auto& lo = scan.extent.min;
    auto& hi = scan.extent.max;
    lo.x = std::min(lo.x, p.x);
    lo.y = std::min(lo.y, p.y);
    lo.z = std::min(lo.z, p.z);
    hi.x = std::max(hi.x, p.x);
    hi.y = std::max(hi.y, p.y);
    hi.z = std::max(hi.z, p.z);
    ++scan.points;
  }
  if (scan.points != total) {
    // Every node was read without error, so the nodes the hierarchy reaches
    // hold another number of points than the header announces.
    return damaged(scan.points, "the file's hierarchy reaches " + std::to_string(scan.points) +
                                    " points, its header announces " + std::to_string(total));
  }
  return scan;
}

}  // namespace tvx::classify
