#include "las/reader.hpp"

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
  PlainSource(const InputFile& file, std::uint64_t start, std::uint16_t record_length)
      : reader_(file, kPointBufferSize), length_(record_length) {
    reader_.seek(start);
  }
  Expected<void, LasError> read(std::uint8_t* record) override {
    const std::uint64_t pos = reader_.position();
    if (auto r = reader_.read_exact({record, length_}); !r) {
      // Keep the position in step with the records, so a later read that
      // succeeds still gives the record of its own position.
      reader_.seek(pos + length_);
      return unexpected(LasError{r.error()});
    }
    return {};
  }

 private:
  BufferedReader reader_;
  std::uint16_t length_;
};

}  // namespace

struct LasReader::State {
  InputFile file;
  LasHeader header;
  std::unique_ptr<RawPointSource> source;
  std::vector<std::uint8_t> record;
  std::uint64_t position = 0;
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
    state->source = std::make_unique<PlainSource>(state->file, h.offset_to_point_data,
                                                  h.point_format.record_length());
  }
  state->record.resize(h.point_format.record_length());
  return LasReader(std::move(state));
}

const LasHeader& LasReader::header() const { return state_->header; }

std::uint64_t LasReader::position() const { return state_->position; }

Expected<bool, LasError> LasReader::read_raw(std::uint8_t* record) {
  State& s = *state_;
  if (s.position >= s.header.number_of_points) return false;
  ++s.position;
  if (auto r = s.source->read(record); !r) return unexpected(r.error());
  return true;
}

std::optional<Expected<Point, LasError>> LasReader::next() {
  State& s = *state_;
  auto got = read_raw(s.record.data());
  if (!got) return Expected<Point, LasError>(unexpected(got.error()));
  if (!*got) return std::nullopt;
  return point_from_raw(s.record, s.header);
}

}  // namespace tvx::las
