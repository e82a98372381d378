// Fuzzes the header, VLR and EVLR reader and the first point reads.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "las/header.hpp"
#include "las/reader.hpp"

namespace {

std::string scratch_path() {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("fuzz_las_header_" + std::to_string(::getpid()) + ".las"))
                                      .string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_path();
  {
    auto out = tvx::OutputFile::create(path);
    if (!out) return 0;
    if (!out->write({data, size})) return 0;
  }
  auto file = tvx::InputFile::open(path);
  if (!file) return 0;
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
