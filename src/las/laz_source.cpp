// LAZ input through the LAZ point decoder.
#include "las/laz_source.hpp"

#include "laz/laz_reader.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::las::detail {
namespace {

class LazSource final : public RawPointSource {
 public:
  explicit LazSource(laz::LazPointReader reader) : reader_(std::move(reader)) {}
  Expected<void, LasError> read(std::uint8_t* record) override {
    if (auto r = reader_.read(record); !r) return unexpected(LasError{r.error().message});
    return {};
  }

 private:
  laz::LazPointReader reader_;
};

}  // namespace

Expected<std::unique_ptr<RawPointSource>, LasError> make_laz_source(const InputFile& file,
                                                                    const LasHeader& header) {
  for (const auto& vlr : header.vlrs) {
    if (vlr.user_id != "laszip encoded" || vlr.record_id != 22204) continue;
    auto settings = laz::parse_laz_vlr(vlr.data);
    if (!settings) return unexpected(LasError{settings.error().message});
    if (settings->record_length() != header.point_format.record_length()) {
      return unexpected(LasError{"the laszip vlr describes records of " +
                                 std::to_string(settings->record_length()) + " bytes, the header " +
                                 std::to_string(header.point_format.record_length())});
    }
    auto reader = laz::LazPointReader::open(file, header.offset_to_point_data,
                                            header.number_of_points, *settings);
    if (!reader) return unexpected(LasError{reader.error().message});
    return std::unique_ptr<RawPointSource>(new LazSource(std::move(*reader)));
  }
  return unexpected(LasError{"laszip vlr not found"});
}

}  // namespace tvx::las::detail
