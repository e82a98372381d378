#pragma once
// A large utility network laid over an existing COPC file, for measuring the
// classification with models of ordinary network size and for checking that
// its indexes assign the same classes as a plain scan of every feature.
//
// Wires are short two-point polylines and poles two-point axes. A share of
// them is anchored on points of the file (so that corridors and pole axes
// catch points); the rest is spread uniformly over an area `spread` times the
// file's XY extent, centred on it, as a network reaching far beyond one tile.
//
// The other shapes are hostile models, for measuring the memory a model's
// shape can make the classification take, apart from its size in the request.

#include <cstdint>
#include <string>

#include "classify/job.hpp"
#include "common/expected.hpp"

namespace tvx::classify::scene {

enum class NetworkShape {
  Network,        // `wires` short wires and `poles` poles, as above
  ZigZag,         // one primary wire of `wires` vertices, each segment crossing the extent
  Huddle,         // one primary wire of `wires` vertices inside 10 ft around the centre
  CrossingPoles,  // `poles` poles whose axes cross the whole extent
};

struct NetworkOptions {
  NetworkShape shape = NetworkShape::Network;
  std::uint64_t wires = 0;
  std::uint64_t poles = 0;
  double wire_length = 30.0;  // metres
  double spread = 1.0;        // covered area, as a multiple of the file's XY extent
  double anchored = 0.5;      // share of features placed on points of the file
  std::uint32_t seed = 1;
};

// The network in WGS84 longitude, latitude and height in metres, spread
// across the wire classes, with requested_codes().
Expected<ClassificationModel, std::string> network_model(const std::string& copc_path,
                                                         const NetworkOptions& options);

}  // namespace tvx::classify::scene
