#pragma once
// The pass over every input point that finds the extent of the points to be
// written, and the choice of the output header from it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "convert/crs_decision.hpp"
#include "convert/job.hpp"
#include "las/header.hpp"

namespace tvx::convert {

struct ScanResult {
  las::LasBounds bounds;
  std::uint64_t kept = 0;
};

// Points between two progress events of a scan.
std::uint64_t scan_interval(std::uint64_t total);
// 2 + floor(10 * count / total), at most 12.
std::uint32_t scan_percent(std::uint64_t count, std::uint64_t total);

// A scan that stops on the job's cancel flag fails with RunFailure::cancelled().
Expected<ScanResult, RunFailure> scan_bounds(const std::filesystem::path& input,
                                             const ConversionSink& sink, const std::string& file,
                                             std::uint64_t total);

Expected<ScanResult, RunFailure> scan_reprojected_bounds(const std::filesystem::path& input,
                                                         const ConversionSink& sink,
                                                         const std::string& file,
                                                         std::uint64_t total,
                                                         const Reprojection& reprojection);

}  // namespace tvx::convert
