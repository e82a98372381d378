// Time to open a COPC file: the header, the records and the whole hierarchy with
// its checks, no point decoded. Prints the fastest and the median of the runs.
// Usage: copc_open_bench FILE.copc.laz [RUNS, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "copc/reader.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: copc_open_bench FILE.copc.laz [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> seconds;
  std::size_t entries = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reader = tvx::copc::CopcReader::open(std::string(argv[1]));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!reader) {
      std::printf("open %s: error after %.4f s: %s\n", argv[1], seconds.back(),
                  reader.error().message().c_str());
      return 1;
    }
    entries = reader->hierarchy().size();
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("open %s: %zu entries, fastest %.4f s, median %.4f s (%d runs)\n", argv[1], entries,
              seconds.front(), seconds[seconds.size() / 2], runs);
  return 0;
}
