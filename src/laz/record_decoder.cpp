/*
 * Turns a LAZ record description into a decoder that yields one chunk's records at a time. create
 * accepts only coder 0 and a non-empty item list, then picks by compressor: the point-wise decoder
 * for compressors 1 and 2, or a wrapper around a layered chunk decoder. Callers must call
 * start_chunk before decode. Each decode uses up one of the chunk's point count and fails once
 * none are left.
 */
#include "laz/record_decoder.hpp"

#include <cstring>
#include <vector>

#include "laz/arithmetic_decoder.hpp"
#include "laz/layered_decoder.hpp"
#include "laz/pointwise_items.hpp"

namespace tvx::laz {

namespace {

// Compressors 1 and 2: the first record of a chunk is stored raw, the rest
// follow in one arithmetic stream.
class PointwiseRecordDecoder final : public RecordDecoder {
 public:
  // Each item's offset is the running sum of the sizes before it: items of 20 and 8 bytes get
  // offsets 0 and 20, and record_length_ 28. If the item factory rejects any item, the whole make
  // fails.
  static Expected<std::unique_ptr<RecordDecoder>, LazError> make(const LazVlr& vlr) {
    auto d = std::unique_ptr<PointwiseRecordDecoder>(new PointwiseRecordDecoder());
    size_t offset = 0;
    for (const auto& item : vlr.items) {
      auto item_decoder = make_pointwise_item_decoder(item);
      if (!item_decoder) return unexpected(item_decoder.error());
      d->items_.push_back(std::move(*item_decoder));
      d->offsets_.push_back(offset);
      offset += item.size;
    }
    d->record_length_ = offset;
    return std::unique_ptr<RecordDecoder>(std::move(d));
  }

  Expected<void, LazError> start_chunk(std::span<const uint8_t> chunk_bytes,
                                       uint64_t point_count) override {
    // Only the span is kept, so the chunk's bytes must outlive decoding. Resetting first_ makes
    // the next decode take the record raw.
    chunk_ = chunk_bytes;
    left_ = point_count;
    first_ = true;
    return {};
  }

  Expected<void, LazError> decode(uint8_t* record) override {
    if (left_ == 0) return unexpected(LazError{"the chunk holds no more points"});
    if (first_) {
      if (chunk_.size() < record_length_) {
        return unexpected(LazError{"the chunk ends inside its first point"});
      }
      std::memcpy(record, chunk_.data(), record_length_);
      // The item decoders are seeded from the raw first record, since later records are predicted
      // from it. The arithmetic stream starts right after that record.
      for (size_t i = 0; i < items_.size(); ++i) items_[i]->init(record + offsets_[i]);
      dec_.init(chunk_.subspan(record_length_));
      first_ = false;
    } else {
      for (size_t i = 0; i < items_.size(); ++i) items_[i]->read(dec_, record + offsets_[i]);
      // Overrun is checked once all items are read. Zeroing left_ makes any later decode fail with
      // "no more points" instead of reading on.
      if (dec_.overrun()) {
        left_ = 0;
        return unexpected(LazError{"the compressed data ended before the chunk's last point"});
      }
    }
    --left_;
    return {};
  }

  // Before the first record nothing is counted. After it, the count is the raw record plus the
  // stream position, e.g. 28 + position.
  uint64_t bytes_used() const override { return first_ ? 0 : record_length_ + dec_.position(); }

 private:
  PointwiseRecordDecoder() = default;
  std::vector<std::unique_ptr<PointwiseItemDecoder>> items_;
  std::vector<size_t> offsets_;
  size_t record_length_ = 0;
  ArithmeticDecoder dec_;
  std::span<const uint8_t> chunk_;
  uint64_t left_ = 0;
  bool first_ = true;
};

class LayeredRecordDecoder final : public RecordDecoder {
 public:
  explicit LayeredRecordDecoder(std::unique_ptr<LayeredChunkDecoder> d) : d_(std::move(d)) {}
  Expected<void, LazError> start_chunk(std::span<const uint8_t> chunk_bytes,
                                       uint64_t point_count) override {
    left_ = point_count;
    return d_->start_chunk(chunk_bytes);
  }
  Expected<void, LazError> decode(uint8_t* record) override {
    if (left_ == 0) return unexpected(LazError{"the chunk holds no more points"});
    // The count drops before the layered decode, so a failed decode still uses up a point.
    --left_;
    return d_->decode(record);
  }

 private:
  std::unique_ptr<LayeredChunkDecoder> d_;
  uint64_t left_ = 0;
};

}  // namespace

Expected<std::unique_ptr<RecordDecoder>, LazError> RecordDecoder::create(const LazVlr& vlr) {
  if (vlr.coder != 0) {
    return unexpected(LazError{"coder " + std::to_string(vlr.coder) + " not supported"});
  }
  if (vlr.items.empty()) return unexpected(LazError{"laszip record lists no items"});
  switch (vlr.compressor) {
    case kCompressorPointwise:
    case kCompressorPointwiseChunked:
      return PointwiseRecordDecoder::make(vlr);
    case kCompressorLayeredChunked: {
      auto d = LayeredChunkDecoder::create(vlr.items);
      if (!d) return unexpected(d.error());
      return std::unique_ptr<RecordDecoder>(new LayeredRecordDecoder(std::move(*d)));
    }
    // Uncompressed point data is refused here rather than falling through to default.
    case kCompressorNone:
      return unexpected(LazError{"compressor 0: the points are not compressed"});
    default:
      return unexpected(
          LazError{"compressor " + std::to_string(vlr.compressor) + " not supported"});
  }
}

}  // namespace tvx::laz
