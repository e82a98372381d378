#include "convert/shuffle.hpp"

#include <algorithm>
#include <cmath>

namespace tvx::convert {

SourcePoints::SourcePoints(las::LasReader reader, const ConversionSink& sink,
                           std::optional<PointTransform> transform)
    : announced_(reader.header().number_of_points), sink_(&sink) {
  const las::LasHeader header = reader.header();
  const std::size_t length = header.point_format.record_length();
  auto stage = [header, length, transform = std::move(transform)](unsigned, DecodedBlock& block) {
    block.points.reserve(block.records);
    for (std::uint64_t i = 0; i < block.records; ++i) {
      auto point = las::point_from_raw({block.raw.data() + i * length, length}, header);
      // A record of the header's length always parses; a point whose
      // transform fails is left out.
      if (point && (!transform || (*transform)(*point))) block.points.push_back(std::move(*point));
    }
    block.raw = {};
  };
  // Decoded points wait as point objects: keep a few chunks' worth in flight.
  constexpr std::uint64_t kPointsInFlight = 150000;
  blocks_ = std::make_unique<BlockReader>(std::move(reader), stage, BlockReader::default_workers(),
                                          kPointsInFlight);
}

bool SourcePoints::refill() {
  since_check_ = 0;
  if (cancelled_ || failure_) return false;
  if (sink_->is_cancelled()) {
    // Reading the rest of a large input would only delay the answer.
    cancelled_ = true;
    blocks_->stop();
    block_.points.clear();
    pos_ = 0;
    return false;
  }
  if (pos_ < block_.points.size()) return true;
  for (;;) {
    block_.points.clear();
    pos_ = 0;
    if (pending_failure_) {
      // Every point read before the failure has been handed out.
      failure_ = std::move(pending_failure_);
      blocks_->stop();
      return false;
    }
    auto block = blocks_->next();
    if (!block) return false;
    read_ += block->records;
    if (block->error) {
      pending_failure_ = read_failure(block->first + block->records + 1, announced_, *block->error);
    }
    block_ = std::move(*block);
    if (!block_.points.empty()) return true;
  }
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

void ShuffleBuffer::draw_next() {
  if (buffer_.empty()) return;
  std::uniform_int_distribution<std::size_t> pick(0, buffer_.size() - 1);
  ahead_ = pick(rng_);
  // The slot is drawn one call early, with the length it will have then, so
  // that its point is on its way from memory while the writer works.
  const auto* bytes = reinterpret_cast<const char*>(&buffer_[ahead_]);
  for (std::size_t at = 0; at < sizeof(las::Point); at += 64) __builtin_prefetch(bytes + at, 1);
}

std::optional<las::Point> ShuffleBuffer::next() {
  if (!filled_) {
    buffer_.reserve(capacity_);
    while (buffer_.size() < capacity_) {
      auto p = source_.next();
      if (!p) break;
      buffer_.push_back(std::move(*p));
    }
    filled_ = true;
    draw_next();
  }
  if (buffer_.empty()) return std::nullopt;

  ++emitted_;
  if (emitted_ - last_reported_ >= interval_) {
    last_reported_ = emitted_;
    report(*sink_, file_, write_percent(emitted_, total_), emitted_, total_, "converting",
           std::string("Writing COPC..."));
  }

  auto incoming = source_.next();
  const std::size_t j = ahead_;
  las::Point out = std::move(buffer_[j]);
  if (incoming) {
    buffer_[j] = std::move(*incoming);
  } else {
    if (j != buffer_.size() - 1) buffer_[j] = std::move(buffer_.back());
    buffer_.pop_back();
  }
  draw_next();
  return out;
}

}  // namespace tvx::convert
