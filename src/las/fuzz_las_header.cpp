// Fuzzes the header, VLR and EVLR reader and the first point reads.
#include <cstddef>
#include <cstdint>

#include "common/fuzz_scratch.hpp"
#include "las/header.hpp"
#include "las/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = tvx::fuzzing::scratch_file(data, size);
  if (!file) return 0;
  // Each mode reads through a fresh BufferedReader and re-serialises any header it accepts. The
  // file is moved into LasReader only afterwards, which then reads at most 64 items.
  for (auto mode : {tvx::las::EvlrMode::Strict, tvx::las::EvlrMode::Lenient}) {
    tvx::BufferedReader reader(*file);
    auto header = tvx::las::read_header(reader, mode);
    if (header) {
      auto bytes = tvx::las::serialize_header(*header);
      (void)bytes;
    }
  }
  auto las = tvx::las::LasReader::open(std::move(*file));
  if (las) {
    for (int i = 0; i < 64; ++i) {
      auto item = las->next();
      if (!item) break;
    }
  }
  return 0;
}
