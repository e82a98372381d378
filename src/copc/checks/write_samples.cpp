// Writes the sample COPC files into the directory given, for the outside checks.
#include <cstdio>
#include <filesystem>

#include "copc/sample_files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  for (const auto& s : tvx::copc::samples::all_samples()) {
    const auto path = (std::filesystem::path(argv[1]) / s.name).string();
    auto r = tvx::copc::samples::write_sample(s, path);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
