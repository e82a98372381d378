// Writes the synthetic survey as a COPC file and a classify_from_model request
// for it. Usage:
//   classify_scene_tool SCENE.copc.laz REQUEST.json OUTPUT.copc.laz
//                       [--points N] [--poles P] [--epsg CODE]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "classify/testing/scene.hpp"

// Parses the three paths and any flag pairs, writes the synthetic scene as a COPC file, builds its
// feature model from the same options, and writes a classify_from_model request reading the scene
// and naming the third path as output. It prints the number of points written. Exits 2 on bad
// usage, 1 when writing or modelling fails.
int main(int argc, char** argv) {
  using namespace tvx::classify;
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s SCENE.copc.laz REQUEST.json OUTPUT.copc.laz [--points N] "
                 "[--poles P] [--epsg CODE]\n",
                 argv[0]);
    return 2;
  }
  scene::Options options;
  unsigned long long points = 0;
  // Flags are read as name-value pairs from argv[4]; a trailing flag with no value is ignored.
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--points")
      points = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--poles")
      options.poles = std::atoi(argv[i + 1]);
    else if (flag == "--epsg")
      options.epsg = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // With EPSG 3735 the first pole is placed at a different longitude and latitude.
  if (options.epsg == 3735) {
    options.origin_lon = -82.5;
    options.origin_lat = 39.5;
  }
  // A --points of 0, or text strtoull cannot parse, keeps the default ground spacing.
  if (points > 0) options.ground_spacing = scene::ground_spacing_for(options, points);

  auto written = scene::write_copc(options, argv[1]);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  auto model = scene::model(options);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  // The stream's failure to open or write is not checked.
  std::ofstream(argv[2]) << scene::request_json(*model, argv[1], argv[3]);
  std::printf("%llu\n", static_cast<unsigned long long>(written->points));
  return 0;
}
