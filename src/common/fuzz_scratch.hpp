#pragma once
// The fuzz targets' input as a file: readers that want a file get one kept in
// memory and rewritten for every input, so nothing touches the disk and nothing
// is left behind.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/file.hpp"

namespace tvx::fuzzing {

// The bytes as a file open for reading; nothing when they cannot be stored.
inline std::optional<InputFile> scratch_file(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("tvx_fuzz_scratch", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return std::nullopt;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  auto file = InputFile::open("/proc/self/fd/" + std::to_string(fd));
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace tvx::fuzzing
