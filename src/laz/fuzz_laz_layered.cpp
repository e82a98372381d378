// Fuzzes the layered chunk decoder directly. Input: one selector byte (bits
// 0-2: point format 6-10, bits 3-4: extra bytes 0-3), then the chunk bytes.
// Decodes up to 200 records or until the decoder reports an error; any
// crash, out-of-bounds read or hang is a finding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "laz/layered_decoder.hpp"
#include "laz/laz_vlr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto format = static_cast<uint8_t>(6 + (data[0] & 7) % 5);
  const auto extra = static_cast<uint16_t>((data[0] >> 3) & 3);
  auto vlr = tvx::laz::layered_laz_vlr(format, extra, 50000);
  if (!vlr) return 0;
  auto dec = tvx::laz::LayeredChunkDecoder::create(vlr->items);
  if (!dec) __builtin_trap();
  // An exact-size copy so that any read past the chunk is caught.
  const std::vector<uint8_t> chunk(data + 1, data + size);
  if (!(*dec)->start_chunk(chunk)) return 0;
  std::vector<uint8_t> record((*dec)->record_length());
  for (int i = 0; i < 200; ++i) {
    if (!(*dec)->decode(record.data())) break;
  }
  return 0;
}
