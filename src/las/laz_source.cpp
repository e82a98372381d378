// LAZ input through the LAZ point decoder.
#include "las/laz_source.hpp"

#include "laz/laz_reader.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::las {

// Compares the length of the record the VLR's item list describes with the header's length, extra
// bytes included. For example, a format 3 header with 2 extra bytes gives 36, so settings
// describing 34-byte records are refused.
Expected<void, LasError> check_laz_record_length(std::size_t laz_record_length,
                                                 const LasHeader& header) {
  if (laz_record_length != header.point_format.record_length()) {
    return unexpected(LasError{"the laszip vlr describes records of " +
                               std::to_string(laz_record_length) + " bytes, the header " +
                               std::to_string(header.point_format.record_length())});
  }
  return {};
}

}  // namespace tvx::las

namespace tvx::las::detail {
namespace {

class LazSource final : public RawPointSource {
 public:
  LazSource(const InputFile& file, laz::LazPointReader reader)
      : file_(&file), reader_(std::move(reader)), spans_(reader_.independent_chunks()) {}
  Expected<void, LasError> read(std::uint8_t* record) override {
    if (auto r = reader_.read(record); !r) return unexpected(LasError{r.error().message});
    return {};
  }

  std::vector<PointBlock> blocks() const override {
    std::vector<PointBlock> out;
    out.reserve(spans_.size());
    std::uint64_t first = 0;
    for (const auto& span : spans_) {
      // Blocks are numbered by running point count. Spans of 50000, 50000 and 1200 points give
      // blocks starting at 0, 50000 and 100000, with indices 0, 1 and 2. decode() uses that index
      // to pick the span again.
      out.push_back({first, span.points, out.size()});
      first += span.points;
    }
    return out;
  }
  std::unique_ptr<BlockDecoder> block_decoder() const override {
    // Each decoder builds its own ChunkReader from the VLR settings. If one cannot be created, the
    // caller gets nullptr, not an error.
    auto chunk = laz::ChunkReader::create(reader_.vlr());
    if (!chunk) return nullptr;
    return std::make_unique<Chunks>(*this, std::move(*chunk));
  }

 private:
  class Chunks final : public BlockDecoder {
   public:
    Chunks(const LazSource& source, laz::ChunkReader chunk)
        : s_(source), chunk_(std::move(chunk)) {}
    Expected<void, LasError> decode(const PointBlock& block,
                                    std::vector<std::uint8_t>& out) override {
      // spans_.at throws std::out_of_range for a block index that did not come from blocks().
      auto r = laz::decode_chunk(chunk_, *s_.file_, s_.spans_.at(block.index), block.index, out);
      if (!r) return unexpected(LasError{r.error().message});
      return {};
    }

   private:
    // Holds a reference, so the LazSource, and through it the InputFile, must outlive this
    // decoder.
    const LazSource& s_;
    laz::ChunkReader chunk_;
  };

  const InputFile* file_;
  laz::LazPointReader reader_;
  std::vector<laz::ChunkSpan> spans_;
};

}  // namespace

Expected<std::unique_ptr<RawPointSource>, LasError> make_laz_source(const InputFile& file,
                                                                    const LasHeader& header) {
  for (const auto& vlr : header.vlrs) {
    // Only the first VLR with this user id and record id 22204 is used.
    if (vlr.user_id != "laszip encoded" || vlr.record_id != 22204) continue;
    auto settings = laz::parse_laz_vlr(vlr.data);
    if (!settings) return unexpected(LasError{settings.error().message});
    // The length check runs before the decoder is opened, so a mismatched header fails before the
    // reader is set up.
    if (auto ok = check_laz_record_length(settings->record_length(), header); !ok) {
      return unexpected(ok.error());
    }
    auto reader = laz::LazPointReader::open(file, header.offset_to_point_data,
                                            header.number_of_points, *settings);
    if (!reader) return unexpected(LasError{reader.error().message});
    return std::unique_ptr<RawPointSource>(new LazSource(file, std::move(*reader)));
  }
  // Also reached when the header holds no VLRs at all.
  return unexpected(LasError{"laszip vlr not found"});
}

}  // namespace tvx::las::detail
