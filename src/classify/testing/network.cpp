/*
 * Builds a classification model for an existing COPC file, with coordinates in WGS84 and heights
 * in metres. It opens the file, finds its EPSG code to build a transform to WGS84, and draws a
 * uniform sample of up to kAnchorSample points to anchor features on. It then either lays out one
 * of the hostile shapes or scatters short wires and poles. One random engine, seeded from
 * options.seed, drives the sampling and every placement, so the same file and options give the
 * same model. A transform error is only recorded in `failed` while features are built, and it
 * fails the whole result at the end.
 */
#include "classify/testing/network.hpp"

#include <cmath>
#include <random>
#include <vector>

#include "classify/params.hpp"
#include "classify/testing/scene.hpp"
#include "copc/reader.hpp"
#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"

namespace tvx::classify::scene {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Points kept from the file to anchor features on.
constexpr std::size_t kAnchorSample = 4096;

struct Anchor {
  double x, y, z;
};

}  // namespace

Expected<ClassificationModel, std::string> network_model(const std::string& copc_path,
                                                         const NetworkOptions& options) {
  auto reader = copc::CopcReader::open(copc_path);
  if (!reader) return unexpected("network: " + reader.error().message());
  const las::LasHeader header = reader->header();
  auto epsg = crs::read_epsg_crs(header);
  // Only the horizontal EPSG code is used. Heights are not transformed but rescaled by `factor`.
  if (!epsg) return unexpected("network: no EPSG code in " + copc_path);
  auto def = crs::epsg_definition(epsg->horizontal);
  if (!def) return unexpected(std::string("network: EPSG code not in the table"));
  auto file_crs = crs::Projection::from_proj4(def->proj4);
  auto wgs = crs::Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  if (!file_crs || !wgs) return unexpected(std::string("network: projection refused"));
  auto to_wgs = crs::Transformer::create(*file_crs, *wgs);
  if (!to_wgs) return unexpected("network: " + to_wgs.error().message);
  // File units per metre: lengths given in metres are multiplied by it, and file heights are
  // divided by it.
  const double factor = linear_unit_factor(header);

  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  // A uniform sample of the file's points.
  std::vector<Anchor> anchors;
  {
    auto points = reader->points(copc::LodSelection::All(), copc::BoundsSelection::All());
    if (!points) return unexpected("network: " + points.error().message());
    std::uint64_t seen = 0;
    // Reservoir sampling. The first kAnchorSample points fill the sample. After that, the point
    // reached when `seen` points have gone by replaces slot k when k, drawn from [0, seen], falls
    // below kAnchorSample. For example, the point at seen = 8191 is kept with probability
    // 4096/8192 = 1/2, and this keeps the sample uniform over the whole file.
    for (;;) {
      auto next = points->next();
      if (!next) return unexpected("network: " + next.error().message());
      // An empty optional marks the end of the points, while an error aborts the model.
      if (!next->has_value()) break;
      const Anchor a{(*next)->x, (*next)->y, (*next)->z};
      if (anchors.size() < kAnchorSample) {
        anchors.push_back(a);
      } else {
        const auto k = std::uniform_int_distribution<std::uint64_t>(0, seen)(rng);
        if (k < kAnchorSample) anchors[k] = a;
      }
      ++seen;
    }
  }
  // The `centre` lambda below indexes anchors.size() - 1, so it needs at least one anchor.
  if (anchors.empty()) return unexpected(std::string("network: the file holds no points"));

  const auto& b = header.bounds;
  // The centre and half extents come from the header's bounds, not from the sample. With spread =
  // 3 and an extent 1000 units wide, half_w is 1500, so features cover 3000 units centred on the
  // file.
  const double cx = (b.min.x + b.max.x) / 2, cy = (b.min.y + b.max.y) / 2;
  const double half_w = (b.max.x - b.min.x) / 2 * options.spread;
  const double half_h = (b.max.y - b.min.y) / 2 * options.spread;

  std::string failed;
  // Only x and y go through the transform; h starts at 0 and is discarded. The height becomes
  // metres by dividing by `factor`. A failure overwrites `failed` but still returns a point, so
  // construction carries on and the caller checks once at the end.
  auto to_model = [&](double x, double y, double z) -> ModelPoint {
    double lon = x, lat = y, h = 0;
    if (auto r = to_wgs->transform(lon, lat, h); !r) failed = r.error().message;
    return {lon, lat, z / factor};
  };
  // A feature's centre: on a sampled point, or anywhere in the spread area.
  auto centre = [&]() -> Anchor {
    // With probability options.anchored, the centre is a sampled point exactly. Otherwise x and y
    // are uniform over the spread area and z is borrowed from a random anchor. So anchored >= 1
    // always anchors, and anchored <= 0 never does.
    if (unit(rng) < options.anchored) {
      return anchors[std::uniform_int_distribution<std::size_t>(0, anchors.size() - 1)(rng)];
    }
    const Anchor& a =
        anchors[std::uniform_int_distribution<std::size_t>(0, anchors.size() - 1)(rng)];
    return {cx + (2 * unit(rng) - 1) * half_w, cy + (2 * unit(rng) - 1) * half_h, a.z};
  };

  ClassificationModel m;
  m.classes = requested_codes();
  const double mid_z = (b.min.z + b.max.z) / 2;
  // The divisor for even spacing from min to max. For n = 5 it is 4, giving fractions 0, 0.25 … 1.
  // An n of 0 or 1 gives 1, so nothing is divided by zero.
  const auto count = [](std::uint64_t n) {
    return static_cast<double>(std::max<std::uint64_t>(n, 2) - 1);
  };
  switch (options.shape) {
    case NetworkShape::Network:
      break;
    case NetworkShape::ZigZag: {
      // From the west edge to the east edge and back, a little further north
      // at each vertex: every segment crosses the whole extent.
      ModelPolyline line;
      line.reserve(options.wires);
      for (std::uint64_t i = 0; i < options.wires; ++i) {
        // For example, with wires = 3 the vertices are (min.x, min.y), (max.x, mid y) and (min.x,
        // max.y).
        const double y =
            b.min.y + (b.max.y - b.min.y) * static_cast<double>(i) / count(options.wires);
        line.push_back(to_model(i % 2 == 0 ? b.min.x : b.max.x, y, mid_z));
      }
      m.primary_wires.push_back(std::move(line));
      break;
    }
    case NetworkShape::Huddle: {
      // 10 ft in metres, turned into file units. Every vertex falls in a cube of this side centred
      // on (cx, cy, mid_z).
      const double side = 3.048 * factor;  // 10 ft
      ModelPolyline line;
      line.reserve(options.wires);
      for (std::uint64_t i = 0; i < options.wires; ++i) {
        line.push_back(to_model(cx + (unit(rng) - 0.5) * side, cy + (unit(rng) - 0.5) * side,
                                mid_z + (unit(rng) - 0.5) * side));
      }
      m.primary_wires.push_back(std::move(line));
      break;
    }
    case NetworkShape::CrossingPoles:
      // Axes from the west edge low down to the east edge high up, each a
      // little further north: every pole's box holds the whole file.
      for (std::uint64_t i = 0; i < options.poles; ++i) {
        const double y =
            b.min.y + (b.max.y - b.min.y) * static_cast<double>(i) / count(options.poles);
        // Each axis runs from (min.x, y, min.z) to (max.x, y, max.z), spanning the header's full
        // bounds.
        m.poles.push_back({to_model(b.min.x, y, b.min.z), to_model(b.max.x, y, b.max.z)});
      }
      break;
  }
  // The hostile shapes end here. Only NetworkShape::Network goes on to the scattered features
  // below.
  if (options.shape != NetworkShape::Network) {
    if (!failed.empty()) return unexpected("network: " + failed);
    return m;
  }
  // Wire i goes to list i % 7, so crossarms and guy wires are also filled with two-point lines.
  // With wires = 10, the first three lists get two lines each and the rest get one.
  ModelPolylineList* wire_lists[] = {&m.crossarms,     &m.primary_wires,    &m.secondary_wires,
                                     &m.telecom_wires, &m.underbuilt_wires, &m.guy_wires,
                                     &m.service_wires};
  // Half of the wire length, converted from metres into file units.
  const double half_length = options.wire_length * factor / 2;
  for (std::uint64_t i = 0; i < options.wires; ++i) {
    const Anchor c = centre();
    const double angle = 2 * kPi * unit(rng);
    // A little height change and a jitter across the corridor, so that some
    // anchored points fall inside and some just outside.
    const double dz = (2 * unit(rng) - 1) * 0.5 * factor;
    const double side = (2 * unit(rng) - 1) * 0.4 * factor;
    const double ux = std::cos(angle), uy = std::sin(angle);
    // (-uy, ux) is the unit normal to the wire's direction, so the centre moves sideways by up to
    // 0.4 m across the corridor.
    const double ox = c.x - uy * side, oy = c.y + ux * side;
    // The ends lie half_length either side of the shifted centre along the direction, and their
    // heights differ by 2 * dz.
    ModelPolyline line{to_model(ox - ux * half_length, oy - uy * half_length, c.z - dz),
                       to_model(ox + ux * half_length, oy + uy * half_length, c.z + dz)};
    wire_lists[i % 7]->push_back(std::move(line));
  }
  for (std::uint64_t i = 0; i < options.poles; ++i) {
    const Anchor c = centre();
    // A pole's axis is moved up to 0.3 m off its centre in x and y. It runs from 3 m below the
    // centre's height to 10 m above it.
    const double ox = (2 * unit(rng) - 1) * 0.3 * factor;
    const double oy = (2 * unit(rng) - 1) * 0.3 * factor;
    m.poles.push_back({to_model(c.x + ox, c.y + oy, c.z - 3 * factor),
                       to_model(c.x + ox, c.y + oy, c.z + 10 * factor)});
  }
  if (!failed.empty()) return unexpected("network: " + failed);
  return m;
}

}  // namespace tvx::classify::scene
