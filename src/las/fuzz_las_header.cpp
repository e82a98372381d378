// Fuzzes the header, VLR and EVLR reader and the first point reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "las/header.hpp"
#include "las/reader.hpp"

namespace {

// One in-memory file per process, rewritten for every input: nothing touches
// the disk and nothing is left behind.
int scratch_fd() {
  static const int fd = ::memfd_create("fuzz_las_header", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = scratch_fd();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  auto file = tvx::InputFile::open("/proc/self/fd/" + std::to_string(fd));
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
