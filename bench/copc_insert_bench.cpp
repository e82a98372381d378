// Insertion cost of the COPC writer alone on real-shaped points: a LAZ/LAS input
// (for instance a tile made by convert_bench_input) is read into memory and
// shuffled, then written once through add_point in a caller's loop, once
// through CopcWriter::write and once through CopcWriter::write_prepared with the
// points made ready beforehand (as the conversion's decoding threads do), each
// under the 128 MiB budget; prints seconds per phase and nanoseconds per point.
// Usage: copc_insert_bench INPUT.laz [OUTPUT_DIR [MODES]]
//   MODES: which of the three to run, as digits (default "012").
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "copc/single_insertions.hpp"
#include "copc/writer.hpp"
#include "las/reader.hpp"

using namespace tvx;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread: the insertion's own cost, whatever the chunk
// coding threads and the rest of a shared machine do meanwhile.
double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the whole process: the threads placing points and coding chunks too.
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Points made ready beforehand, handed out in order.
class Prepared : public copc::PreparedSource {
 public:
  Prepared(const copc::PointPreparer& preparer, const std::vector<las::Point>& points)
      : length_(preparer.record_length()),
        points_(points.size()),
        records_(points.size() * length_) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      (void)preparer.prepare(points[i], points_[i], records_.data() + i * length_);
    }
  }
  copc::PreparedRef next() override {
    if (at_ == points_.size()) return {};
    const std::size_t i = at_++;
    return {&points_[i], records_.data() + i * length_};
  }

 private:
  std::size_t length_;
  std::vector<copc::PreparedPoint> points_;
  std::vector<std::uint8_t> records_;
  std::size_t at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: copc_insert_bench INPUT.laz [OUTPUT_DIR]\n");
    return 1;
  }
  const std::string dir = argc > 2 ? argv[2] : ".";
  const std::string modes = argc > 3 ? argv[3] : "012";
  auto reader = las::LasReader::open(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().message.c_str());
    return 1;
  }
  const las::LasHeader header = reader->header();
  std::vector<las::Point> points;
  points.reserve(header.number_of_points);  // no peak from regrowing
  while (auto p = reader->next()) {
    if (*p) points.push_back(std::move(**p));
  }
  std::mt19937_64 rng(7);
  std::shuffle(points.begin(), points.end(), rng);
  const std::uint64_t n = points.size();
  std::printf("%llu points, peak RSS with them loaded %.0f MiB\n",
              static_cast<unsigned long long>(n), peak_rss_mib());

  const char* const names[] = {"add_point loop:", "CopcWriter::write:", "write_prepared:"};
  for (int mode = 0; mode < 3; ++mode) {
    if (modes.find(static_cast<char>('0' + mode)) == std::string::npos) continue;
    const std::string path = dir + "/insert_" + std::to_string(mode) + ".copc.laz";
    auto file = OutputFile::create(path);
    if (!file) return 1;
    auto w = copc::CopcWriter::create(std::move(*file), header);
    if (!w) {
      std::fprintf(stderr, "%s\n", w.error().message().c_str());
      return 1;
    }
    w->set_memory_budget(134'217'728);
    std::unique_ptr<Prepared> prepared;
    if (mode == 2) prepared = std::make_unique<Prepared>(w->preparer(n), points);
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_s();
    const double p0 = process_cpu_s();
    Expected<void, copc::CopcError> r;
    double insert_s = 0;  // the loop alone; write() closes inside
    if (mode == 0) {
      const std::uint64_t depth = copc::octree_max_depth(n);
      for (const auto& p : points) {
        if (w->check_point(p)) continue;
        if (r = add_point(*w, p, depth); !r) break;
      }
      insert_s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (r) r = w->close();
    } else if (mode == 2) {
      r = w->write_prepared(*prepared, n);
    } else {
      std::size_t i = 0;
      r = w->write(
          [&]() -> std::optional<las::Point> {
            if (i == points.size()) return std::nullopt;
            return points[i++];
          },
          n);
    }
    const double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu_s = thread_cpu_s() - c0;
    const double process_s = process_cpu_s() - p0;
    if (!r) std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::printf(
        "%-20s wall %.2f s (insertion alone %.2f s), inserting thread CPU %.2f s = %.0f ns per "
        "point\n",
        names[mode], total_s, insert_s, cpu_s, cpu_s * 1e9 / static_cast<double>(n));
    std::printf("%-20s process CPU %.2f s (%.0f %% of wall), peak RSS so far %.0f MiB\n", "",
                process_s, 100.0 * process_s / total_s, peak_rss_mib());
  }
  return 0;
}
