// Fuzzes the LAS CRS reader over arbitrary record sets. Input layout, repeated
// until the bytes run out: one flag byte (bits 0-1: record id 2112, 34735,
// 34736 or 34737; bit 2: lower-case user id; bit 3: extended; bit 4: some
// other user id), a 16-bit little-endian data length, then that many bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "crs/crs_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint16_t kIds[] = {2112, 34735, 34736, 34737};
  std::vector<tvx::crs::CrsRecord> vlrs;
  std::vector<tvx::crs::CrsRecord> evlrs;
  std::size_t at = 0;
  while (at + 3 <= size && vlrs.size() + evlrs.size() < 16) {
    const std::uint8_t flags = data[at];
    std::size_t length = data[at + 1] | (data[at + 2] << 8);
    at += 3;
    if (length > size - at) length = size - at;
    tvx::crs::CrsRecord r;
    r.user_id = (flags & 0x10)   ? std::string_view("liblas")
                : (flags & 0x04) ? std::string_view("lasf_projection")
                                 : std::string_view("LASF_Projection");
    r.record_id = kIds[flags & 0x03];
    r.data = std::span<const std::uint8_t>(data + at, length);
    at += length;
    ((flags & 0x08) ? evlrs : vlrs).push_back(r);
  }
  vlrs.insert(vlrs.end(), evlrs.begin(), evlrs.end());

  const auto first = tvx::crs::read_epsg_crs(vlrs);
  const auto second = tvx::crs::read_epsg_crs(vlrs);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (!(*first == *second)) std::abort();
  } else {
    // Compared by their debug forms: a NaN among GeoTIFF doubles is never
    // equal to itself.
    if (first.error().debug() != second.error().debug()) std::abort();
    if (first.error().message().empty() || first.error().debug().empty()) std::abort();
  }
  return 0;
}
