/*
 * Opens a LAS or LAZ file by reading the header through a small buffer. It then picks a record
 * source: the LAZ decoder for compressed formats, PlainSource otherwise. Points come out in
 * sequence through next() and read_raw(), which share one record buffer, a position counter and a
 * failure flag. They can also be read in parallel through blocks() and block decoders, which read
 * by file offset; blocks() returns the list only before the first sequential read. PlainSource
 * bounds the header's point count by what the file's size can hold, so an inflated count fails at
 * the first missing record.
 */
#include "las/reader.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "las/laz_source.hpp"

namespace tvx::las {
namespace {

// The header block, the records and the LAZ chunk table are read through a
// small buffer: opening a file never reads point records it does not need.
constexpr std::size_t kHeaderBufferSize = 8192;
// Uncompressed point records stream through a larger one.
constexpr std::size_t kPointBufferSize = 65536;

// Uncompressed records, read one after another from the point data offset.
class PlainSource final : public RawPointSource {
 public:
  // The capacity is computed from the file size: 10000 bytes, a start of 375 and 20-byte records
  // give 481 records. It is 0 when the start is at or past the end, or when the length is 0, which
  // also avoids a division by zero.
  PlainSource(const InputFile& file, std::uint64_t start, std::uint16_t record_length,
              std::uint64_t count)
      : file_(&file),
        start_(start),
        count_(count),
        reader_(file, kPointBufferSize),
        length_(record_length),
        // What the file can hold bounds what a header may claim.
        capacity_(file.size() > start && record_length > 0 ? (file.size() - start) / record_length
                                                           : 0) {
    reader_.seek(start);
  }
  Expected<void, LasError> read(std::uint8_t* record) override {
    // Once capacity is reached, every further read fails with the same message.
    if (read_ >= capacity_) {
      return unexpected(
          LasError{"the file ends after " + std::to_string(capacity_) + " point records"});
    }
    if (auto r = reader_.read_exact({record, length_}); !r) return unexpected(LasError{r.error()});
    ++read_;
    return {};
  }

  std::vector<PointBlock> blocks() const override {
    // Past what the file can hold only the one failing point is listed.
    const std::uint64_t listed = std::min(count_, capacity_ + 1);
    std::vector<PointBlock> out;
    // 70000 listed points give blocks of 32768, 32768 and 4464 records, with indices 0, 1 and 2.
    for (std::uint64_t first = 0; first < listed; first += kBlockRecords) {
      out.push_back({first, std::min(kBlockRecords, listed - first), out.size()});
    }
    return out;
  }
  std::unique_ptr<BlockDecoder> block_decoder() const override {
    return std::make_unique<Blocks>(*this);
  }

 private:
  static constexpr std::uint64_t kBlockRecords = 32768;

  class Blocks final : public BlockDecoder {
   public:
    explicit Blocks(const PlainSource& source) : s_(source) {}
    Expected<void, LasError> decode(const PointBlock& block,
                                    std::vector<std::uint8_t>& out) override {
      // Counts the block's records that lie inside the file; a block starting past the capacity
      // gets 0.
      const std::uint64_t present =
          block.first >= s_.capacity_ ? 0 : std::min(block.count, s_.capacity_ - block.first);
      out.resize(present * s_.length_);
      const std::uint64_t at = s_.start_ + block.first * s_.length_;
      std::size_t got = 0;
      // read_some may return fewer bytes than asked, so the loop repeats at absolute offsets until
      // the buffer is full.
      while (got < out.size()) {
        auto n = s_.file_->read_some(at + got, std::span(out).subspan(got));
        if (!n || *n == 0) {
          // Cut short while being read: the records that did arrive stand.
          out.resize(got / s_.length_ * s_.length_);
          return unexpected(LasError{n ? std::string("failed to fill whole buffer") : n.error()});
        }
        got += *n;
      }
      // The records that do exist have been decoded; the block still fails because it was meant to
      // hold more.
      if (present < block.count) {
        return unexpected(
            LasError{"the file ends after " + std::to_string(s_.capacity_) + " point records"});
      }
      return {};
    }

   private:
    const PlainSource& s_;
  };

  const InputFile* file_;
  std::uint64_t start_;
  std::uint64_t count_;
  BufferedReader reader_;
  std::uint16_t length_;
  std::uint64_t capacity_;
  std::uint64_t read_ = 0;
};

}  // namespace

// The state lives on the heap, so moving a LasReader leaves the file's address unchanged. The
// sources hold that address.
struct LasReader::State {
  InputFile file;
  LasHeader header;
  std::unique_ptr<RawPointSource> source;
  std::vector<std::uint8_t> record;
  std::uint64_t position = 0;
  bool failed = false;
};

LasReader::LasReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
LasReader::LasReader(LasReader&&) noexcept = default;
LasReader& LasReader::operator=(LasReader&&) noexcept = default;
LasReader::~LasReader() = default;

Expected<LasReader, LasError> LasReader::open(const std::string& path) {
  auto file = InputFile::open(path);
  if (!file) return unexpected(LasError{file.error()});
  return open(std::move(*file));
}

Expected<LasReader, LasError> LasReader::open(InputFile file) {
  auto state = std::make_unique<State>();
  state->file = std::move(file);
  {
    // This buffered reader is scoped to the header and is destroyed before a source is built.
    BufferedReader reader(state->file, kHeaderBufferSize);
    auto header = read_header(reader);
    if (!header) return unexpected(header.error());
    state->header = std::move(*header);
  }
  const LasHeader& h = state->header;
  if (h.point_format.compressed) {
    auto source = detail::make_laz_source(state->file, h);
    if (!source) return unexpected(source.error());
    state->source = std::move(*source);
  } else {
    state->source = std::make_unique<PlainSource>(
        state->file, h.offset_to_point_data, h.point_format.record_length(), h.number_of_points);
  }
  // One buffer, sized to the record length, is reused by every next() call.
  state->record.resize(h.point_format.record_length());
  return LasReader(std::move(state));
}

const LasHeader& LasReader::header() const { return state_->header; }

std::uint64_t LasReader::position() const { return state_->position; }

Expected<bool, LasError> LasReader::read_raw(std::uint8_t* record) {
  State& s = *state_;
  // The count comes from the header, not the source. After a failure, every call returns false.
  if (s.failed || s.position >= s.header.number_of_points) return false;
  // Position is incremented before the read, so after a failure it names the failed point, counted
  // from 1.
  ++s.position;
  if (auto r = s.source->read(record); !r) {
    s.failed = true;
    return unexpected(r.error());
  }
  return true;
}

std::vector<PointBlock> LasReader::blocks() const {
  // Once a sequential read has happened, the block list is empty.
  if (state_->position != 0) return {};
  return state_->source->blocks();
}

std::unique_ptr<BlockDecoder> LasReader::block_decoder() const {
  return state_->source->block_decoder();
}

std::optional<Expected<Point, LasError>> LasReader::next() {
  State& s = *state_;
  auto got = read_raw(s.record.data());
  if (!got) return Expected<Point, LasError>(unexpected(got.error()));
  if (!*got) return std::nullopt;
  // Parses from the shared record buffer; the Point owns copies of the extra bytes.
  return point_from_raw(s.record, s.header);
}

}  // namespace tvx::las
