// Writes a classify_from_model request for an existing COPC file with a
// generated utility network as its model; or compares the classes of two
// classified files. Usage:
//   classify_network_tool INPUT.copc.laz REQUEST.json OUTPUT.copc.laz
//       [--wires N] [--poles N] [--spread F] [--anchored F] [--length M] [--seed S]
//       [--shape network|zigzag|huddle|crossing-poles]
//   classify_network_tool --compare A.copc.laz B.copc.laz

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "classify/testing/network.hpp"
#include "classify/testing/scene.hpp"
#include "copc/reader.hpp"

namespace {

// Every point with its class, in a canonical order: two files hold the same
// points with the same classes when these lists are equal, whichever nodes
// the points were stored in.
std::optional<std::vector<std::array<std::int64_t, 6>>> classed_points(const std::string& path) {
  // Any open or read error makes the whole list absent, and the caller counts that as a failure.
  auto reader = tvx::copc::CopcReader::open(path);
  if (!reader) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), reader.error().message().c_str());
    return std::nullopt;
  }
  const auto& h = reader->header();
  auto points = reader->points(tvx::copc::LodSelection::All(), tvx::copc::BoundsSelection::All());
  if (!points) return std::nullopt;
  std::vector<std::array<std::int64_t, 6>> out;
  for (;;) {
    auto next = points->next();
    if (!next) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), next.error().message().c_str());
      return std::nullopt;
    }
    if (!next->has_value()) break;
    const auto& p = **next;
    // Coordinates are stored as integers on the file's own grid, using that file's scale and
    // offset, so equal points compare exactly despite floating error. For example, with scale 0.01
    // and offset 1000, x = 1012.34 becomes 1234. GPS time is kept in whole microseconds, and a
    // point without one counts as time 0.
    out.push_back({std::llround((p.x - h.offset.x) / h.scale.x),
                   std::llround((p.y - h.offset.y) / h.scale.y),
                   std::llround((p.z - h.offset.z) / h.scale.z),
                   static_cast<std::int64_t>(std::llround(p.gps_time.value_or(0) * 1e6)),
                   p.intensity, p.classification});
  }
  // Sorting the arrays lexicographically gives an order that does not depend on how the points
  // were split into nodes. Duplicate records stay as repeated entries, so their counts matter too.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns 0 only when both files read and their sorted records are equal. A read failure or any
// difference returns 1.
int compare(const std::string& a, const std::string& b) {
  const auto pa = classed_points(a);
  const auto pb = classed_points(b);
  if (!pa || !pb) return 1;
  if (*pa == *pb) {
    std::printf("same %zu points, same classes\n", pa->size());
    return 0;
  }
  // When the sizes differ, the larger size is reported as the difference: 100 and 98 points report
  // 100. Only with equal sizes are the sorted lists compared position by position.
  std::size_t differ = pa->size() == pb->size() ? 0 : std::max(pa->size(), pb->size());
  if (differ == 0) {
    for (std::size_t i = 0; i < pa->size(); ++i) differ += (*pa)[i] != (*pb)[i];
  }
  std::printf("DIFFERENT: %zu and %zu points, %zu differ\n", pa->size(), pb->size(), differ);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tvx::classify;
  // The compare mode needs exactly two paths after the flag.
  if (argc == 4 && std::string(argv[1]) == "--compare") return compare(argv[2], argv[3]);
  // Generation needs three positional paths followed by flag and value pairs. An odd count of
  // extra arguments is a usage error and exits with 2.
  if (argc < 4 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr,
                 "usage: %s INPUT.copc.laz REQUEST.json OUTPUT.copc.laz [--wires N] [--poles N] "
                 "[--spread F] [--anchored F] [--length M] [--seed S] "
                 "[--shape network|zigzag|huddle|crossing-poles]\n",
                 argv[0]);
    return 2;
  }
  scene::NetworkOptions options;
  // Each flag takes the next argument as its value. The values go through strtoull, strtod or
  // strtoul with no check, so text that does not parse reads as 0.
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--wires")
      options.wires = std::strtoull(value, nullptr, 10);
    else if (flag == "--poles")
      options.poles = std::strtoull(value, nullptr, 10);
    else if (flag == "--spread")
      options.spread = std::strtod(value, nullptr);
    else if (flag == "--anchored")
      options.anchored = std::strtod(value, nullptr);
    else if (flag == "--length")
      options.wire_length = std::strtod(value, nullptr);
    else if (flag == "--shape") {
      const std::string shape = value;
      if (shape == "network")
        options.shape = scene::NetworkShape::Network;
      else if (shape == "zigzag")
        options.shape = scene::NetworkShape::ZigZag;
      else if (shape == "huddle")
        options.shape = scene::NetworkShape::Huddle;
      else if (shape == "crossing-poles")
        options.shape = scene::NetworkShape::CrossingPoles;
      else {
        std::fprintf(stderr, "unknown shape %s\n", value);
        return 2;
      }
    } else if (flag == "--seed")
      options.seed = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  auto model = scene::network_model(argv[1], options);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  // The request names argv[1] as input and argv[3] as output, and is written to argv[2]. A model
  // error has already exited with 1, so reaching here always gives exit status 0.
  std::ofstream(argv[2]) << scene::request_json(*model, argv[1], argv[3]);
  return 0;
}
