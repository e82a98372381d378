/*
 * Adapts the laz library to the narrow bridge interface. LazSettings keeps a parsed laszip record
 * behind its Impl pointer, and every other function reads that record to build a decoder or
 * compressor, report the layout and record length, or write chunk tables. Decoder and Compressor
 * forward to laz::RecordDecoder and laz::LayeredChunkEncoder, and every laz error is passed on as
 * its message string.
 */
#include "copc/laz_bridge.hpp"

#include "laz/chunk_compressor.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_vlr.hpp"
#include "laz/record_decoder.hpp"

namespace tvx::copc::detail {

struct LazSettings::Impl {
  laz::LazVlr vlr;
};

LazSettings::LazSettings() : impl(std::make_unique<Impl>()) {}
// Copying builds a fresh Impl from the other's record, so two copies never share one Impl.
LazSettings::LazSettings(const LazSettings& o) : impl(std::make_unique<Impl>(*o.impl)) {}
LazSettings& LazSettings::operator=(const LazSettings& o) {
  if (this != &o) impl = std::make_unique<Impl>(*o.impl);
  return *this;
}
LazSettings::LazSettings(LazSettings&&) noexcept = default;
LazSettings& LazSettings::operator=(LazSettings&&) noexcept = default;
LazSettings::~LazSettings() = default;

Expected<LazSettings, std::string> parse_laszip(std::span<const std::uint8_t> data) {
  auto vlr = laz::parse_laz_vlr(data);
  if (!vlr) return unexpected(vlr.error().message);
  LazSettings s;
  s.impl->vlr = std::move(*vlr);
  return s;
}

Expected<std::vector<std::uint8_t>, std::string> laszip_record_for(const las::PointFormat& format) {
  // kVariableChunkSize lets chunks hold different point counts, which is why encode_chunk_table
  // writes each chunk's point count as well as its byte count.
  auto vlr = laz::layered_laz_vlr(format.id, format.extra_bytes, laz::kVariableChunkSize);
  if (!vlr) return unexpected(vlr.error().message);
  return vlr->serialize();
}

bool is_layered(const LazSettings& settings) {
  return settings.impl->vlr.compressor == laz::kCompressorLayeredChunked;
}

std::size_t point_size(const LazSettings& settings) { return settings.impl->vlr.record_length(); }

namespace {

class Decoder final : public ChunkDecoder {
 public:
  explicit Decoder(std::unique_ptr<laz::RecordDecoder> d) : d_(std::move(d)) {}
  Expected<void, std::string> start_chunk(std::span<const std::uint8_t> chunk,
                                          std::uint64_t point_count) override {
    auto r = d_->start_chunk(chunk, point_count);
    if (!r) return unexpected(r.error().message);
    return {};
  }
  Expected<void, std::string> decode(std::uint8_t* record) override {
    auto r = d_->decode(record);
    if (!r) return unexpected(r.error().message);
    return {};
  }

 private:
  std::unique_ptr<laz::RecordDecoder> d_;
};

}  // namespace

Expected<std::unique_ptr<ChunkDecoder>, std::string> ChunkDecoder::create(
    const LazSettings& settings) {
  auto d = laz::RecordDecoder::create(settings.impl->vlr);
  if (!d) return unexpected(d.error().message);
  return std::unique_ptr<ChunkDecoder>(std::make_unique<Decoder>(std::move(*d)));
}

Expected<std::vector<std::uint8_t>, std::string> compress_chunk(
    const LazSettings& settings, std::span<const std::uint8_t> records) {
  auto r =
      laz::compress_chunk(settings.impl->vlr.items, records, settings.impl->vlr.record_length());
  if (!r) return unexpected(r.error().message);
  return std::move(*r);
}

namespace {

class Compressor final : public ChunkCompressor {
 public:
  explicit Compressor(std::unique_ptr<laz::LayeredChunkEncoder> e) : e_(std::move(e)) {}
  Expected<std::vector<std::uint8_t>, std::string> compress(
      std::span<const std::uint8_t> records) override {
    const std::size_t len = e_->record_length();
    // The len > 0 test keeps a zero record length from looping forever. The size test stops before
    // a partial record: 100 bytes with len 30 adds records at 0, 30 and 60 and ignores the last
    // 10.
    for (std::size_t pos = 0; len > 0 && records.size() - pos >= len; pos += len) {
      if (auto r = add(records.data() + pos); !r) {
        // Start the next chunk afresh.
        (void)e_->finish();
        return unexpected(r.error());
      }
    }
    return finish();
  }
  Expected<void, std::string> add(const std::uint8_t* record) override {
    if (auto r = e_->add(record); !r) return unexpected(r.error().message);
    return {};
  }
  Expected<std::vector<std::uint8_t>, std::string> finish() override {
    auto r = e_->finish();
    if (!r) return unexpected(r.error().message);
    return std::move(*r);
  }

 private:
  std::unique_ptr<laz::LayeredChunkEncoder> e_;
};

}  // namespace

Expected<std::unique_ptr<ChunkCompressor>, std::string> ChunkCompressor::create(
    const LazSettings& settings) {
  auto e = laz::LayeredChunkEncoder::create(settings.impl->vlr.items);
  if (!e) return unexpected(e.error().message);
  // The encoder's record length comes from the items, while the settings' length is what callers
  // slice records by. A mismatch is refused here, before any record is cut at the wrong stride.
  if ((*e)->record_length() != settings.impl->vlr.record_length()) {
    return unexpected(std::string("record length does not match the LAZ items"));
  }
  return std::unique_ptr<ChunkCompressor>(std::make_unique<Compressor>(std::move(*e)));
}

Expected<std::vector<std::uint8_t>, std::string> encode_chunk_table(
    std::span<const ChunkInfo> chunks) {
  std::vector<laz::ChunkEntry> entries;
  entries.reserve(chunks.size());
  // Only each chunk's point count and byte count are copied into the laz entries.
  for (const auto& c : chunks) entries.push_back(laz::ChunkEntry{c.point_count, c.byte_count});
  return laz::encode_chunk_table(entries, true);
}

}  // namespace tvx::copc::detail
