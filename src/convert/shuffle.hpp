#pragma once
// The points of the write step: read from the input, optionally transformed,
// and handed out in a random order through a window of up to 100,000 points.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "convert/job.hpp"
#include "convert/prefetch.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"

namespace tvx::convert {

// Changes a point in place; false when it cannot be transformed.
using PointTransform = std::function<bool(las::Point&)>;

class SourcePoints {
 public:
  // The reader's points are decoded ahead on a thread of their own.
  SourcePoints(las::LasReader reader, const ConversionSink& sink,
               std::optional<PointTransform> transform)
      : reader_(std::make_unique<PointPrefetcher>(std::move(reader))),
        sink_(&sink),
        transform_(std::move(transform)) {}

  // The next usable point. Unreadable points and points whose transform
  // fails are skipped. Once the job is cancelled the source ends at once:
  // nothing more of the input is read.
  std::optional<las::Point> next();

  bool cancelled() const { return cancelled_; }

 private:
  std::unique_ptr<PointPrefetcher> reader_;
  const ConversionSink* sink_;
  std::optional<PointTransform> transform_;
  bool cancelled_ = false;
};

class ShuffleBuffer {
 public:
  static constexpr std::uint64_t kMaxCapacity = 100000;

  ShuffleBuffer(SourcePoints source, const ConversionSink& sink, std::string file, std::uint64_t n);

  std::optional<las::Point> next();

  std::uint64_t emitted() const { return emitted_; }
  std::uint64_t interval() const { return interval_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::vector<las::Point> buffer_;
  std::string file_;
  SourcePoints source_;
  const ConversionSink* sink_;
  std::size_t capacity_;
  std::uint64_t emitted_ = 0;
  std::uint64_t total_;
  std::uint64_t interval_;
  std::uint64_t last_reported_ = 0;
  bool filled_ = false;
  std::mt19937_64 rng_;
};

// min(15 + floor(emitted / total * 80), 95)
std::uint32_t write_percent(std::uint64_t emitted, std::uint64_t total);

}  // namespace tvx::convert
