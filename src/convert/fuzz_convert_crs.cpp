// Fuzzes the output CRS decision over arbitrary CRS records of an input file.
// Input layout: one option byte (bit 0: targetEpsg 32617, bit 1: sourceEpsg
// 26916, bit 2: verticalEpsg 5703, bit 3: verticalWkt EGM2008 height), then records
// until the bytes run out: one flag byte (bits 0-1: record id 2112, 34735,
// 34736 or 34737; bit 2: extended), a 16-bit little-endian length, the data.
// Checks: no crash; the file's WKT is valid UTF-8 without trailing NULs; a
// compound text names both parts in its first quotes and is one PROJ reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convert/crs_decision.hpp"
#include "crs/resolve.hpp"
#include "crs/wkt_reading.hpp"

namespace {

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::uint16_t kIds[] = {2112, 34735, 34736, 34737};
  tvx::convert::CrsOptions options;
  if (data[0] & 1) options.target_epsg = 32617;
  if (data[0] & 2) options.source_epsg = 26916;
  if (data[0] & 4) options.vertical_epsg = 5703;
  if (data[0] & 8) options.vertical_wkt = std::string(tvx::crs::VERTICAL_CRS_TABLE[0].wkt);

  tvx::las::LasHeader header;
  std::size_t at = 1;
  while (at + 3 <= size && header.vlrs.size() + header.evlrs.size() < 16) {
    const std::uint8_t flags = data[at];
    std::size_t length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    if (length > size - at) length = size - at;
    tvx::las::Vlr v;
    v.user_id = "LASF_Projection";
    v.record_id = kIds[flags & 3];
    v.extended = (flags & 4) != 0;
    v.data.assign(data + at, data + at + length);
    at += length;
    (v.extended ? header.evlrs : header.vlrs).push_back(std::move(v));
  }

  if (auto wkt = tvx::convert::find_file_wkt(header)) {
    if (!valid_utf8(*wkt) || (!wkt->empty() && wkt->back() == '\0')) std::abort();
  }
  auto decision = tvx::convert::decide_output_crs(options, header);
  if (!decision) {
    if (!options.target_epsg || options.source_epsg) std::abort();
    return 0;
  }
  if (decision->reproject && decision->target_epsg != 32617) std::abort();
  if (decision->output_wkt && options.vertical_epsg &&
      decision->output_wkt->rfind("COMPD_CS[\"", 0) == 0 &&
      decision->output_wkt->find(" + ") == std::string::npos) {
    std::abort();
  }
  if (decision->output_wkt && decision->output_wkt->rfind("COMPD_CS[", 0) == 0 &&
      !tvx::crs::proj_reads_wkt(*decision->output_wkt)) {
    std::abort();
  }
  return 0;
}
