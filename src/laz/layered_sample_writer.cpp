// Writes whole LAZ files whose chunks come from our layered encoder, for the
// outside decoder check (layered_lazperf_check.mjs). Usage: OUT_DIR.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "laz/layered_test_util.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string out_dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  const struct {
    const char* las;
    uint32_t chunk_size;
    const char* out;
  } samples[] = {
      {"laz-layered/rand6-las14.las", 5000, "rand6-chunk5000.laz"},
      {"laz-layered/rand7-eb2-las14.las", 3000, "rand7-eb2-chunk3000.laz"},
      {"laz-layered/rand8-eb2-las14.las", 2500, "rand8-eb2-chunk2500.laz"},
      // 1000 points in chunks of 333: the last chunk holds a single point.
      {"laz-layered/test1_4.las", 333, "test1_4-chunk333.laz"},
  };
  for (const auto& s : samples) {
    const auto las = tvx::laz::testing::slurp(tvx::laz::testing::fixture(s.las));
    const auto records = tvx::laz::testing::las_records(las);
    if (records.empty()) {
      std::fprintf(stderr, "cannot read %s\n", s.las);
      return 1;
    }
    const auto laz = tvx::laz::testing::write_laz(las, records, s.chunk_size);
    std::ofstream f(out_dir + "/" + s.out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(laz.data()), static_cast<std::streamsize>(laz.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", s.out);
      return 1;
    }
    std::printf("%s %s\n", s.out, s.las);
  }
  return 0;
}
