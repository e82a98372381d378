// LAZ input while the LAZ point decoder is not linked in: the settings are
// validated so that opening behaves as it will, but points cannot be decoded.
#include "las/laz_source.hpp"

#include "laz/laz_vlr.hpp"

namespace tvx::las::detail {
namespace {

class PendingSource final : public RawPointSource {
 public:
  Expected<void, LasError> read(std::uint8_t*) override {
    return unexpected(LasError{"LAZ point decoding is not available in this build"});
  }
};

}  // namespace

Expected<std::unique_ptr<RawPointSource>, LasError> make_laz_source(const InputFile&,
                                                                    const LasHeader& header) {
  for (const auto& vlr : header.vlrs) {
    if (vlr.user_id == "laszip encoded" && vlr.record_id == 22204) {
      auto settings = laz::parse_laz_vlr(vlr.data);
      if (!settings) return unexpected(LasError{settings.error().message});
      return std::unique_ptr<RawPointSource>(new PendingSource());
    }
  }
  return unexpected(LasError{"laszip vlr not found"});
}

}  // namespace tvx::las::detail
