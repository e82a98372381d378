#include "convert/shuffle.hpp"

#include <algorithm>
#include <cmath>

#include "common/cpu_budget.hpp"
#include "convert/input.hpp"

namespace tvx::convert {

SourcePoints::SourcePoints(las::LasReader reader, const ConversionSink& sink,
                           std::optional<PointTransform> transform, copc::PointPreparer preparer)
    : announced_(reader.header().number_of_points),
      layout_(preparer.record_length()),
      items_(decode_ahead(std::move(reader), layout_.stride, std::move(transform),
                          std::move(preparer)),
             layout_.stride),
      sink_(&sink) {}

std::unique_ptr<readahead::BlockReader> SourcePoints::decode_ahead(
    las::LasReader reader, std::size_t stride, std::optional<PointTransform> transform,
    copc::PointPreparer preparer) {
  const las::LasHeader header = reader.header();
  const std::size_t length = header.point_format.record_length();
  auto stage = [header, length, stride, transform = std::move(transform),
                preparer = std::move(preparer)](unsigned, readahead::DecodedBlock& block) {
    block.items.resize(block.records * stride);
    std::uint64_t kept = 0;
    for (std::uint64_t i = 0; i < block.records; ++i) {
      auto point = las::point_from_raw({block.raw.data() + i * length, length}, header);
      // A record of the header's length always parses; a point whose
      // transform fails is left out.
      if (!point || (transform && !(*transform)(*point))) continue;
      std::uint8_t* item = block.items.data() + kept * stride;
      auto* prepared = new (item) copc::PreparedPoint;
      (void)preparer.prepare(*point, *prepared, item + sizeof(copc::PreparedPoint));
      ++kept;
    }
    block.item_count = kept;
    block.items.resize(kept * stride);
    block.raw.clear();  // its room serves the next block (recycled)
  };
  // Decoded points wait as prepared items: keep a few chunks' worth in flight.
  constexpr std::uint64_t kPointsInFlight = 300000;
  return std::make_unique<readahead::BlockReader>(std::move(reader), stage, decoding_threads(),
                                                  kPointsInFlight);
}

bool SourcePoints::check() {
  since_check_ = 0;
  if (cancelled_ || failure_) return false;
  if (sink_->is_cancelled()) {
    // Reading the rest of a large input would only delay the answer.
    cancelled_ = true;
    items_.stop();
    return false;
  }
  return true;
}

const std::uint8_t* SourcePoints::ended() {
  if (const auto& failure = items_.failure(); failure && !failure_) {
    failure_ = read_failure(failure->position + 1, announced_, failure->why);
  }
  return nullptr;
}

std::uint32_t write_percent(std::uint64_t emitted, std::uint64_t total) {
  const double share = std::floor(static_cast<double>(emitted) / static_cast<double>(total) * 80.0);
  const double percent = std::min(15.0 + share, 95.0);
  return percent > 0 ? static_cast<std::uint32_t>(percent) : 0;
}

ShuffleBuffer::ShuffleBuffer(SourcePoints source, const ConversionSink& sink, std::string file,
                             std::uint64_t n)
    : stride_(source.layout().stride),
      file_(std::move(file)),
      source_(std::move(source)),
      sink_(&sink),
      capacity_(static_cast<std::size_t>(std::min(n, kMaxCapacity))),
      total_(n),
      interval_(std::max<std::uint64_t>(1000, n / 200)),
      rng_(kSeed) {}

void ShuffleBuffer::draw_ahead(std::size_t length) {
  if (length == 0) return;
  ahead_ = static_cast<std::size_t>(rng_.below(length));
  const std::uint8_t* bytes = slots_.data() + ahead_ * stride_;
  for (std::size_t b = 0; b < stride_; b += 64) __builtin_prefetch(bytes + b);
}

copc::PreparedRef ShuffleBuffer::next() {
  const copc::PreparedRef drawn = draw();
  if (drawn.point != nullptr) count_emitted();
  return drawn;
}

void ShuffleBuffer::count_emitted() {
  ++emitted_;
  if (emitted_ - last_reported_ >= interval_) {
    last_reported_ = emitted_;
    report(*sink_, file_, write_percent(emitted_, total_), emitted_, total_, "converting",
           std::string("Writing COPC..."));
  }
}

copc::PreparedRef ShuffleBuffer::draw() {
  if (!filled_) {
    slots_.resize(capacity_ * stride_);
    while (size_ < capacity_) {
      const std::uint8_t* p = source_.next();
      if (!p) break;
      std::memcpy(slot(size_++), p, stride_);
    }
    slots_.resize(size_ * stride_);
    filled_ = true;
    draw_ahead(size_);
  } else if (handed_out_) {
    // The writer is done with the slot handed out last: it takes the point read
    // then, or the last point once the source has ended.
    if (incoming_) {
      std::memcpy(slot(given_), incoming_, stride_);
    } else {
      if (given_ != size_ - 1) std::memcpy(slot(given_), slot(size_ - 1), stride_);
      --size_;
    }
    handed_out_ = false;
  }
  if (size_ == 0) {
    exhausted_ = true;
    // The writer closes next, coding its largest nodes: the window's room is
    // better given to that.
    slots_ = {};
    return {};
  }
  ++drawn_;

  incoming_ = source_.next();
  given_ = ahead_;
  handed_out_ = true;
  // Whether a point came decides the length at the next call.
  draw_ahead(incoming_ ? size_ : size_ - 1);
  return readahead::ItemLayout::ref(slot(given_));
}

}  // namespace tvx::convert
