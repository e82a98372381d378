#pragma once
// Helpers of the conversion tests: a sink that records events and can cancel
// on a chosen event, small synthetic LAS inputs, and temporary paths.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"
#include "convert/job.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/writer.hpp"

namespace tvx::convert::testing {

using tvx::testing::fixture;
using tvx::testing::TempDir;

struct Event {
  std::uint32_t percent;
  std::uint64_t processed;
  std::uint64_t total;
  std::string status;
  std::string message;
};

// Records every report; cancels when `cancel_when` first says so (checked on
// each report) or when cancel() is called: is_cancelled() answers it, and the
// run's stop keeps the run from saving its output.
class RecordingSink final : public ConversionSink {
 public:
  std::function<bool(const ConversionProgress&)> cancel_when;
  // The cancel is answered to one look only, as the command's registry entry
  // can be cleared by another run of the same input right after.
  bool read_once = false;

  void report_conversion(ConversionProgress p) const override {
    std::lock_guard lock(mutex_);
    if (!fired_ && cancel_when && cancel_when(p)) {
      fired_ = true;
      cancel();
    }
    events_.push_back(
        {p.percent, p.points_processed, p.total_points, p.status, p.message.value_or("<null>")});
  }
  bool is_cancelled() const override {
    ++checks_;
    return read_once ? cancelled_.exchange(false) : cancelled_.load();
  }
  RunStop& run_stop() const override { return stop_; }
  void cancel() const {
    cancelled_ = true;
    (void)stop_.stop();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::uint64_t checks() const { return checks_; }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Event> events_;
  mutable bool fired_ = false;
  mutable std::atomic<bool> cancelled_{false};
  mutable std::atomic<std::uint64_t> checks_{0};
  mutable RunStop stop_;
};

// A plain LAS file of `format` whose points come from `make(i)`.
inline void write_las(const std::filesystem::path& path, std::uint8_t format, std::uint64_t n,
                      const std::function<void(std::uint64_t, las::Point&)>& make,
                      las::Vector3 scale = {0.01, 0.01, 0.01}, las::Vector3 offset = {0, 0, 0},
                      std::vector<las::Vlr> vlrs = {}) {
  las::LasHeader h;
  h.version_major = 1;
  h.version_minor = format > 5 ? 4 : 2;
  h.point_format = las::PointFormat::from_id(format).value();
  h.scale = scale;
  h.offset = offset;
  h.vlrs = std::move(vlrs);
  auto w = las::LasWriter::create(path.string(), h);
  ASSERT_TRUE(w) << w.error().message;
  for (std::uint64_t i = 0; i < n; ++i) {
    las::Point p;
    p.return_number = 1;
    p.number_of_returns = 1;
    if (h.point_format.has_gps_time) p.gps_time = static_cast<double>(i);
    if (h.point_format.has_color) p.color = las::Color{1, 2, 3};
    make(i, p);
    ASSERT_TRUE(w->write(p));
  }
  ASSERT_TRUE(w->close());
}

// A grid of points on the file's scale: x, y over a square, z from i.
inline void grid_point(std::uint64_t i, las::Point& p) {
  p.x = 1000.0 + static_cast<double>(i % 97) * 0.5;
  p.y = 2000.0 + static_cast<double>((i / 97) % 89) * 0.25;
  p.z = static_cast<double>(i % 13) * 0.1;
  p.intensity = static_cast<std::uint16_t>(i);
}

// CRS options with the three codes the page sends (each may be absent).
inline CrsOptions crs_codes(std::optional<std::uint16_t> source,
                            std::optional<std::uint16_t> target,
                            std::optional<std::uint16_t> vertical) {
  CrsOptions o;
  o.source_epsg = source;
  o.target_epsg = target;
  o.vertical_epsg = vertical;
  return o;
}

}  // namespace tvx::convert::testing
