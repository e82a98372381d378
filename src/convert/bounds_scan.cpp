#include "convert/bounds_scan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "convert/input.hpp"
#include "crs/projection.hpp"
#include "las/reader.hpp"

namespace tvx::convert {
namespace {

struct Extent {
  las::Vector3 min{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::max()};
  las::Vector3 max{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                   std::numeric_limits<double>::lowest()};

  // A NaN coordinate leaves its axis unchanged.
  void take(double x, double y, double z) {
    take_axis(min.x, max.x, x);
    take_axis(min.y, max.y, y);
    take_axis(min.z, max.z, z);
  }
  static void take_axis(double& lo, double& hi, double v) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
};

Expected<las::LasReader, std::string> open_for_scan(const std::filesystem::path& input) {
  auto file = open_input_file_boxed(input);
  if (!file) return unexpected(std::move(file.error()));
  auto reader = las::LasReader::open(std::move(file).value());
  if (!reader) return unexpected("Failed to open input: " + reader.error().message);
  return std::move(reader).value();
}

}  // namespace

std::uint64_t scan_interval(std::uint64_t total) {
  return std::max<std::uint64_t>(1000, total / 100);
}

std::uint32_t scan_percent(std::uint64_t count, std::uint64_t total) {
  const double share = std::floor(10.0 * static_cast<double>(count) / static_cast<double>(total));
  std::uint32_t whole;
  if (!(share > 0)) {
    whole = 0;
  } else if (share >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    whole = std::numeric_limits<std::uint32_t>::max();
  } else {
    whole = static_cast<std::uint32_t>(share);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull + whole, 12));
}

Expected<ScanResult, std::string> scan_bounds(const std::filesystem::path& input,
                                              const ConversionSink& sink, const std::string& file,
                                              std::uint64_t total) {
  const std::string message = "Scanning bounds...";
  report(sink, file, 2, 0, total, "converting", message);
  auto reader = open_for_scan(input);
  if (!reader) return unexpected(std::move(reader.error()));

  Extent extent;
  std::uint64_t count = 0;
  std::uint64_t last = 0;
  const std::uint64_t interval = scan_interval(total);
  while (auto item = reader->next()) {
    if (sink.is_cancelled()) return unexpected(std::string(kCancelled));
    if (!*item) continue;
    ++count;
    if (count - last >= interval) {
      report(sink, file, scan_percent(count, total), count, total, "converting", message);
      last = count;
    }
    const las::Point& p = **item;
    extent.take(p.x, p.y, p.z);
  }
  if (count == 0) return unexpected(std::string("File contains no valid points"));
  return ScanResult{{extent.min, extent.max}, count};
}

Expected<ScanResult, std::string> scan_reprojected_bounds(const std::filesystem::path& input,
                                                          const ConversionSink& sink,
                                                          const std::string& file,
                                                          std::uint64_t total,
                                                          const Reprojection& reprojection) {
  const std::string message = "Scanning reprojected bounds...";
  report(sink, file, 2, 0, total, "converting", message);
  auto reader = open_for_scan(input);
  if (!reader) return unexpected(std::move(reader.error()));
  auto transformer = crs::Transformer::create(reprojection.source, reprojection.target);
  if (!transformer) {
    return unexpected("Failed to create transformation: " + transformer.error().message);
  }

  Extent extent;
  std::uint64_t valid = 0;
  std::uint64_t skipped = 0;
  std::uint64_t last = 0;
  const std::uint64_t interval = scan_interval(total);
  while (auto item = reader->next()) {
    if (sink.is_cancelled()) return unexpected(std::string(kCancelled));
    if (!*item) continue;
    const las::Point& p = **item;
    double x = p.x, y = p.y, z = p.z;
    if (transformer->transform(x, y, z)) {
      ++valid;
      extent.take(x, y, z);
    } else {
      ++skipped;
    }
    const std::uint64_t processed = valid + skipped;
    if (processed - last >= interval) {
      report(sink, file, scan_percent(processed, total), processed, total, "converting", message);
      last = processed;
    }
  }
  if (valid == 0) return unexpected(std::string("No valid points after reprojection"));
  if (skipped > 0) {
    report(sink, file, 13, 0, 0, "converting",
           "Warning: " + std::to_string(skipped) + " points skipped (transform error)");
  }
  return ScanResult{{extent.min, extent.max}, valid};
}

}  // namespace tvx::convert
