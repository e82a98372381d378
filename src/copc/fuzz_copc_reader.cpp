// Fuzzes CopcReader::open (header, records, the hierarchy walk) and a full point
// iteration, plus a box query, over arbitrary bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "copc/reader.hpp"

namespace {

// One in-memory file per process, rewritten for every input.
int scratch_fd() {
  static const int fd = ::memfd_create("fuzz_copc_reader", 0);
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
  auto reader = tvx::copc::CopcReader::open(std::move(*file));
  if (!reader) {
    (void)reader.error().message();
    return 0;
  }
  // Compressed chunks can expand a lot; a bounded number of points covers the decoder.
  constexpr int kMaxPoints = 2000;
  {
    auto it = reader->points(tvx::copc::LodSelection::All(), tvx::copc::BoundsSelection::All());
    if (it) {
      for (int i = 0; i < kMaxPoints; ++i) {
        auto p = it->next();
        if (!p || !*p) break;
      }
    }
  }
  const tvx::copc::CopcInfo& info = reader->copc_info();
  const tvx::copc::Bounds box{{info.center_x - info.halfsize / 2, info.center_y, info.center_z},
                              {info.center_x, info.center_y + info.halfsize, info.center_z + 1}};
  auto it = reader->points(tvx::copc::LodSelection::Resolution(info.spacing / 2),
                           tvx::copc::BoundsSelection::Within(box));
  if (it) {
    for (int i = 0; i < kMaxPoints; ++i) {
      auto p = it->next();
      if (!p || !*p) break;
    }
  }
  return 0;
}
