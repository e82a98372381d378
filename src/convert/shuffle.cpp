#include "convert/shuffle.hpp"

#include <algorithm>
#include <cmath>

namespace tvx::convert {

std::optional<las::Point> SourcePoints::next() {
  while (!cancelled_) {
    auto item = reader_->next();
    if (!item) return std::nullopt;
    if (sink_->is_cancelled()) {
      // Reading the rest of a large input would only delay the answer.
      cancelled_ = true;
      reader_->stop();
      return std::nullopt;
    }
    if (!*item) continue;
    las::Point point = std::move(**item);
    if (transform_ && !(*transform_)(point)) continue;
    return point;
  }
  return std::nullopt;
}

std::uint32_t write_percent(std::uint64_t emitted, std::uint64_t total) {
  const double share = std::floor(static_cast<double>(emitted) / static_cast<double>(total) * 80.0);
  const double percent = std::min(15.0 + share, 95.0);
  return percent > 0 ? static_cast<std::uint32_t>(percent) : 0;
}

ShuffleBuffer::ShuffleBuffer(SourcePoints source, const ConversionSink& sink, std::string file,
                             std::uint64_t n)
    : file_(std::move(file)),
      source_(std::move(source)),
      sink_(&sink),
      capacity_(static_cast<std::size_t>(std::min(n, kMaxCapacity))),
      total_(n),
      interval_(std::max<std::uint64_t>(1000, n / 200)),
      rng_(std::random_device{}()) {}

std::optional<las::Point> ShuffleBuffer::next() {
  if (!filled_) {
    buffer_.reserve(capacity_);
    while (buffer_.size() < capacity_) {
      auto p = source_.next();
      if (!p) break;
      buffer_.push_back(std::move(*p));
    }
    filled_ = true;
  }
  if (buffer_.empty()) return std::nullopt;

  ++emitted_;
  if (emitted_ - last_reported_ >= interval_) {
    last_reported_ = emitted_;
    report(*sink_, file_, write_percent(emitted_, total_), emitted_, total_, "converting",
           std::string("Writing COPC..."));
  }

  auto incoming = source_.next();
  std::uniform_int_distribution<std::size_t> pick(0, buffer_.size() - 1);
  const std::size_t j = pick(rng_);
  las::Point out = std::move(buffer_[j]);
  if (incoming) {
    buffer_[j] = std::move(*incoming);
  } else {
    if (j != buffer_.size() - 1) buffer_[j] = std::move(buffer_.back());
    buffer_.pop_back();
  }
  return out;
}

}  // namespace tvx::convert
