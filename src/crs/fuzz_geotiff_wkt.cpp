// Fuzzes the translation of GeoTIFF keys into WKT over key sets built from the
// input, so that most inputs reach the translation instead of the directory
// checks. Input layout, repeated until the bytes run out: one byte picking a
// key from the table below, one byte of form (low two bits: 0 SHORT, 1
// DOUBLEs, 2 text), then the value: a 16-bit little-endian SHORT; a count
// (0 to 15, low four bits of a byte) of 64-bit little-endian doubles; or a
// length byte (0 to 63) and that many bytes of text.
// Checks: no crash; a WKT that comes out is read by PROJ and holds no
// number that is not finite.

#include <proj.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crs/geotiff_wkt.hpp"

namespace {

constexpr std::uint16_t kKeys[] = {
    1024, 1025, 1026, 2048, 2049, 2050, 2051, 2052, 2053, 2054, 2055, 2056, 2057, 2058, 2059, 2060,
    2061, 2062, 3072, 3073, 3074, 3075, 3076, 3077, 3078, 3079, 3080, 3081, 3082, 3083, 3084, 3085,
    3086, 3087, 3088, 3089, 3090, 3091, 3092, 3093, 3094, 3095, 3096, 4096, 4099, 5120};

tvx::las::Vlr record(std::uint16_t id, std::vector<std::uint8_t> data) {
  tvx::las::Vlr v;
  v.user_id = "LASF_Projection";
  v.record_id = id;
  v.data = std::move(data);
  return v;
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

bool has_non_finite_number(std::string wkt) {
  std::transform(wkt.begin(), wkt.end(), wkt.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* bad : {",nan", ",-nan", ",inf", ",-inf"}) {
    if (wkt.find(bad) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> doubles;
  std::vector<std::uint8_t> ascii;
  unsigned count = 0;
  std::size_t at = 0;
  while (at + 2 <= size && count < 64) {
    const std::uint16_t id = kKeys[data[at] % std::size(kKeys)];
    const unsigned form = data[at + 1] & 3;
    at += 2;
    if (form == 0) {
      if (at + 2 > size) break;
      for (unsigned v : {unsigned{id}, 0u, 1u, unsigned(data[at] | (data[at + 1] << 8))}) {
        put16(entries, v);
      }
      at += 2;
    } else if (form == 1) {
      if (at + 1 > size) break;
      const std::size_t n = std::min<std::size_t>(data[at] & 15, (size - at - 1) / 8);
      ++at;
      for (unsigned v : {unsigned{id}, 34736u, unsigned(n), unsigned(doubles.size() / 8)}) {
        put16(entries, v);
      }
      doubles.insert(doubles.end(), data + at, data + at + 8 * n);
      at += 8 * n;
    } else {
      if (at + 1 > size) break;
      const std::size_t n = std::min<std::size_t>(data[at] & 63, size - at - 1);
      ++at;
      for (unsigned v : {unsigned{id}, 34737u, unsigned(n), unsigned(ascii.size())}) {
        put16(entries, v);
      }
      ascii.insert(ascii.end(), data + at, data + at + n);
      at += n;
    }
    ++count;
  }
  std::vector<std::uint8_t> directory;
  for (unsigned v : {1u, 1u, 0u, count}) put16(directory, v);
  directory.insert(directory.end(), entries.begin(), entries.end());

  tvx::las::LasHeader header;
  header.vlrs.push_back(record(34735, std::move(directory)));
  header.vlrs.push_back(record(34736, std::move(doubles)));
  header.vlrs.push_back(record(34737, std::move(ascii)));

  auto wkt = tvx::crs::geotiff_keys_wkt(header);
  if (!wkt) {
    if (wkt.error().empty()) std::abort();
    return 0;
  }
  if (has_non_finite_number(*wkt)) std::abort();
  PJ_CONTEXT* ctx = proj_context_create();
  proj_log_level(ctx, PJ_LOG_NONE);
  PJ* crs = proj_create(ctx, wkt->c_str());
  const bool read = crs != nullptr;
  proj_destroy(crs);
  proj_context_destroy(ctx);
  if (!read) std::abort();
  return 0;
}
