// Fuzzes CopcReader::open (header, records, the hierarchy walk) and a full point
// iteration, plus a box query, over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "common/fuzz_scratch.hpp"
#include "copc/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = tvx::fuzzing::scratch_file(data, size);
  if (!file) return 0;
  auto reader = tvx::copc::CopcReader::open(std::move(*file));
  if (!reader) {
    (void)reader.error().message();
    return 0;
  }
  // Under the sanitizers and comparison tracing every decoded point costs, and
  // the decoder's paths show within the first points of a chunk: each query
  // takes a bounded number of points, so a file with big nodes still leaves
  // time for many inputs.
  constexpr int kMaxPoints = 64;
  const auto take = [](tvx::copc::PointIter& it, int count) {
    for (int i = 0; i < count; ++i) {
      auto p = it.next();
      if (!p || !*p) break;
    }
  };
  if (auto it = reader->points(tvx::copc::LodSelection::All(), tvx::copc::BoundsSelection::All())) {
    take(*it, kMaxPoints);
  }
  // The first level's nodes, so that more than one chunk starts even when the
  // root holds many points.
  if (auto it =
          reader->points(tvx::copc::LodSelection::Level(1), tvx::copc::BoundsSelection::All())) {
    take(*it, kMaxPoints / 4);
  }
  const tvx::copc::CopcInfo& info = reader->copc_info();
  const tvx::copc::Bounds box{{info.center_x - info.halfsize / 2, info.center_y, info.center_z},
                              {info.center_x, info.center_y + info.halfsize, info.center_z + 1}};
  auto it = reader->points(tvx::copc::LodSelection::Resolution(info.spacing / 2),
                           tvx::copc::BoundsSelection::Within(box));
  // A box query decodes every point of its nodes to find the few inside, all
  // within one call: only a small selection is read.
  constexpr std::uint64_t kMaxBoxSelection = 1024;
  if (it && it->points_left() <= kMaxBoxSelection) take(*it, kMaxPoints);
  return 0;
}
