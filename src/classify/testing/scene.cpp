/*
 * Generates a synthetic power line in local metre coordinates and turns it into a COPC file, a
 * matching classification model and a request for it. `build` lays out poles along the x axis with
 * crossarms, sagging wires, guys, a service drop, a house roof, a tree and a fence.
 * `generate_features` and `generate_ground` emit points, each with a stored class and a truth
 * code, where 0 marks points near junctions that are not scored. `write_copc` runs `generate`
 * twice, first for count and bounds, then to write. This depends on `generate` reseeding its
 * engine from options.seed each time, so both passes emit the same points. `model` projects the
 * same geometry to WGS84, and `request_json` serialises a model.
 */
#include "classify/testing/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "classify/params.hpp"
#include "classify/wires.hpp"
#include "copc/single_insertions.hpp"
#include "copc/writer.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"

namespace tvx::classify::scene {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPoleHeight = 12.0;
constexpr double kPoleRadius = 0.15;
constexpr double kStep = 0.05;      // feature point spacing
constexpr double kJunction = 0.35;  // points this close to a junction are not scored
constexpr double kModelStep = 2.0;  // model vertex spacing along a wire

// Both the geometry and the ground points use this surface, so poles, guys and the fence stand on
// the ground. It rises 0.01 m per metre of x, with a 0.3 m wave along y.
double ground_z(double x, double y) { return 0.01 * x + 0.3 * std::sin(y * 0.1); }

// a * (cosh(L / 2a) - 1) = sag, solved for a.
double catenary_parameter(double length, double sag) {
  // The sag falls as `a` grows, so a sag above the target means `a` is too small and `lo` rises.
  // Bisecting at the geometric mean of the range 1e-3…1e7 halves its log ratio each step, and 200
  // steps converge well past double precision. For example, length 50 and sag 0.8 give a ≈ 50² /
  // (8 · 0.8) ≈ 391.
  double lo = 1e-3, hi = 1e7;
  for (int i = 0; i < 200; ++i) {
    const double a = std::sqrt(lo * hi);
    const double s = a * (std::cosh(length / (2 * a)) - 1);
    if (s > sag)
      lo = a;
    else
      hi = a;
  }
  return std::sqrt(lo * hi);
}

// A wire hung between consecutive attachment points.
struct Wire {
  std::uint8_t code = 0;
  std::vector<Vec3> attach;
  double sag = 0;

  // The point at fraction t of span i.
  Vec3 at(std::size_t i, double t) const {
    const Vec3& p = attach[i];
    const Vec3& q = attach[i + 1];
    const double length = std::hypot(q[0] - p[0], q[1] - p[1]);
    const double a = catenary_parameter(length, sag);
    const double s = t * length;
    const double drop =
        a * (std::cosh((s - length / 2) / a) - std::cosh(length / (2 * a)));  // <= 0
    return {p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]), p[2] + t * (q[2] - p[2]) + drop};
  }
  double span_length(std::size_t i) const {
    return std::hypot(attach[i + 1][0] - attach[i][0], attach[i + 1][1] - attach[i][1]);
  }
};

struct Geometry {
  std::vector<std::array<Vec3, 2>> poles;      // base, top
  std::vector<std::array<Vec3, 2>> crossarms;  // axis ends
  std::vector<Wire> wires;                     // primary, secondary, telecom, underbuilt, service
  std::vector<std::array<Vec3, 2>> guys;       // at the pole, anchor
  std::vector<Vec3> pole_attachments;          // where wires are fixed to a pole itself
  double x_min = 0, x_max = 0;
  // Both corners share one z, so the house is a flat roof only.
  Vec3 house_min{}, house_max{};
  Vec3 tree{};
  double tree_radius = 2.5;
  double fence_x0 = 0, fence_x1 = 0, fence_y = 0;
};

// Poles stand every o.span metres along y = 0, with bases on ground_z and tops kPoleHeight above.
Geometry build(const Options& o) {
  Geometry g;
  Wire primary_a{kPrimary, {}, 0.8}, primary_b{kPrimary, {}, 0.8}, secondary{kSecondary, {}, 0.8};
  Wire telecom{kTelecom, {}, 0.5}, underbuilt{kUnderbuilt, {}, 0.6};
  for (int i = 0; i < o.poles; ++i) {
    const double px = i * o.span;
    const double base = ground_z(px, 0);
    const double top = base + kPoleHeight;
    g.poles.push_back({{{px, 0, base}, {px, 0, top}}});
    // The crossarm lies 0.5 m below the pole top, 2.6 m long across the line and offset 0.2 m in
    // x. The primaries sit 7 cm above it at y = ±1.1, and the secondary at y = 0.6.
    const double zc = top - 0.5;
    // Bolted to the pole's face, across the line.
    g.crossarms.push_back({{{px + 0.2, -1.3, zc}, {px + 0.2, 1.3, zc}}});
    primary_a.attach.push_back({px + 0.2, -1.1, zc + 0.07});
    primary_b.attach.push_back({px + 0.2, 1.1, zc + 0.07});
    secondary.attach.push_back({px + 0.2, 0.6, zc + 0.07});
    telecom.attach.push_back({px, -0.45, base + 6.0});
    underbuilt.attach.push_back({px, 0.45, base + 7.5});
    // These points sit on the pole surface at the telecom and underbuilt heights. Pole points near
    // them, like points near guy and service fixings, get truth 0.
    g.pole_attachments.push_back({px, -0.15, base + 6.0});
    g.pole_attachments.push_back({px, 0.15, base + 7.5});
  }
  // A wire needs two attachments to form a span, so with fewer than two poles only the service
  // wire is added.
  if (o.poles >= 2) {
    g.wires = {primary_a, primary_b, secondary, telecom, underbuilt};
  }
  // Guy wires hold the two ends of the line.
  if (o.poles >= 1) {
    const auto& first = g.poles.front();
    // Each guy is fixed 0.8 m below the pole top on the outer face and anchored on the ground 7 m
    // farther out along x.
    const double zf = first[1][2] - 0.8;
    g.guys.push_back({{{first[0][0] - kPoleRadius, 0, zf},
                       {first[0][0] - 7.0, 0, ground_z(first[0][0] - 7.0, 0)}}});
    g.pole_attachments.push_back(g.guys.back()[0]);
  }
  if (o.poles >= 2) {
    const auto& last = g.poles.back();
    const double zl = last[1][2] - 0.8;
    g.guys.push_back({{{last[0][0] + kPoleRadius, 0, zl},
                       {last[0][0] + 7.0, 0, ground_z(last[0][0] + 7.0, 0)}}});
    g.pole_attachments.push_back(g.guys.back()[0]);
  }
  // A service drop from the third pole (or the first) to a house.
  const auto& sp = g.poles[std::min<std::size_t>(2, g.poles.size() - 1)];
  const double sx = sp[0][0];
  // The drop runs from 8.5 m up the pole to 4.5 m above ground at y = 14, the roof's near edge,
  // with the roof 0.5 m higher.
  Wire service{kService, {{sx, 0.2, sp[0][2] + 8.5}, {sx, 14.0, ground_z(sx, 14.0) + 4.5}}, 0.3};
  g.wires.push_back(service);
  g.pole_attachments.push_back(service.attach[0]);
  g.house_min = {sx - 4, 14.0, ground_z(sx, 14.0) + 5.0};
  g.house_max = {sx + 4, 20.0, ground_z(sx, 14.0) + 5.0};
  // A tree beside the line, its crown well clear of the wires.
  const double tx = (g.poles.size() >= 2 ? 0.5 * o.span : 0.0) + 0.3 * o.span;
  g.tree = {tx, -5.0, ground_z(tx, -5.0) + 6.0};
  // A fence straight under a primary wire.
  g.fence_x0 = 5;
  // The fence runs along y = 1.1, under the primary wire at that y. It ends 5 m short of the last
  // pole, clamped to 6…35. For example, 4 poles 40 m apart give 115, clamped to 35, and one pole
  // gives 6.
  g.fence_x1 = std::min(35.0, std::max(6.0, (o.poles - 1) * o.span - 5));
  g.fence_y = 1.1;
  g.x_min = -15;
  // The ground area extends 15 m beyond the end poles.
  g.x_max = std::max(0, o.poles - 1) * o.span + 15;
  return g;
}

double distance_to(const Vec3& p, const Vec3& a, const Vec3& b) {
  const Vec3 v{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  // The segment is passed as its start, its direction and the direction's squared length.
  return std::sqrt(segment_distance_sq(p, a, v, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
}
double distance_to(const Vec3& p, const Vec3& a) {
  return std::sqrt((p[0] - a[0]) * (p[0] - a[0]) + (p[1] - a[1]) * (p[1] - a[1]) +
                   (p[2] - a[2]) * (p[2] - a[2]));
}

// Each point carries `cls`, the class it is written with, and `truth`, the class expected after
// classification. Points are emitted in a fixed order and draw from `rng` in that order, which the
// two passes of write_copc depend on.
void generate_features(const Geometry& g, std::mt19937& rng,
                       const std::function<void(const ScenePoint&)>& emit) {
  std::uniform_real_distribution<double> jitter(-0.01, 0.01);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto put = [&](double x, double y, double z, std::uint8_t cls, std::uint16_t truth) {
    emit(ScenePoint{x, y, z, cls, truth});
  };

  // Poles: rings of points on the cylinder.
  for (std::size_t i = 0; i < g.poles.size(); ++i) {
    const auto& [base, top] = g.poles[i];
    // round(2π · 0.15 / 0.05) = 19 points per ring, with rings every 5 cm. Each ring turns 0.37
    // rad further, so the points do not line up in columns.
    const int around = static_cast<int>(std::round(2 * kPi * kPoleRadius / kStep));
    for (int k = 0; base[2] + k * kStep <= top[2]; ++k) {
      const double z = base[2] + k * kStep;
      for (int j = 0; j < around; ++j) {
        const double a = 2 * kPi * j / around + 0.37 * k;
        const double r = kPoleRadius + jitter(rng);
        const Vec3 p{base[0] + r * std::cos(a), base[1] + r * std::sin(a), z};
        std::uint16_t truth = kPole;
        // Each pole has its own crossarm at the same index. Pole points within kJunction of that
        // crossarm or of any fixing get truth 0.
        if (distance_to(p, g.crossarms[i][0], g.crossarms[i][1]) < kJunction) truth = 0;
        for (const Vec3& at : g.pole_attachments) {
          if (distance_to(p, at) < kJunction) truth = 0;
        }
        put(p[0], p[1], p[2], kUnclassified, truth);
      }
    }
  }
  // Crossarms: a 0.1 m square section.
  for (const auto& arm : g.crossarms) {
    // The 1e-9 tolerance keeps the last step at the far end despite accumulated rounding.
    for (double y = arm[0][1]; y <= arm[1][1] + 1e-9; y += kStep) {
      for (int j = 0; j < 8; ++j) {
        static constexpr double kSection[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0},
                                                  {1, 1},   {0, 1},  {-1, 1}, {-1, 0}};
        put(arm[0][0] + 0.05 * kSection[j][0] + jitter(rng) * 0.5, y,
            arm[0][2] + 0.05 * kSection[j][1] + jitter(rng) * 0.5, kUnclassified, kCrossarm);
      }
    }
  }
  // Wires.
  for (const Wire& w : g.wires) {
    for (std::size_t i = 0; i + 1 < w.attach.size(); ++i) {
      // steps = floor(span / kStep), and s runs from 0 to steps inclusive, so both attachment
      // points get a wire point.
      const int steps = static_cast<int>(w.span_length(i) / kStep);
      for (int s = 0; s <= steps; ++s) {
        const Vec3 c = w.at(i, static_cast<double>(s) / steps);
        const Vec3 p{c[0] + jitter(rng), c[1] + jitter(rng), c[2] + jitter(rng)};
        std::uint16_t truth = w.code;
        for (const auto& arm : g.crossarms) {
          // Wire points near any crossarm are left unscored.
          if (distance_to(p, arm[0], arm[1]) < kJunction) truth = 0;
        }
        put(p[0], p[1], p[2], kUnclassified, truth);
      }
    }
  }
  // Guy wires, taut.
  for (const auto& guy : g.guys) {
    const double length = distance_to(guy[0], guy[1]);
    const int steps = static_cast<int>(length / kStep);
    for (int s = 0; s <= steps; ++s) {
      const double t = static_cast<double>(s) / steps;
      put(guy[0][0] + t * (guy[1][0] - guy[0][0]) + jitter(rng),
          guy[0][1] + t * (guy[1][1] - guy[0][1]) + jitter(rng),
          guy[0][2] + t * (guy[1][2] - guy[0][2]) + jitter(rng), kUnclassified, kGuy);
    }
  }
  // The house roof.
  for (double x = g.house_min[0]; x <= g.house_max[0]; x += 0.25) {
    for (double y = g.house_min[1]; y <= g.house_max[1]; y += 0.25) {
      put(x, y, g.house_min[2] + jitter(rng), kBuilding, kBuilding);
    }
  }
  // The tree crown: points in a sphere.
  for (int i = 0; i < 2500; ++i) {
    // u is the cosine of a uniform polar angle, and r grows with the cube root of a uniform draw.
    // Together they spread points uniformly through the sphere's volume.
    const double u = 2 * unit(rng) - 1, a = 2 * kPi * unit(rng);
    const double r = g.tree_radius * std::cbrt(unit(rng));
    const double s = std::sqrt(1 - u * u);
    put(g.tree[0] + r * s * std::cos(a), g.tree[1] + r * s * std::sin(a), g.tree[2] + r * u,
        kVegetation, kVegetation);
  }
  // The fence: a mesh 1.2 m high.
  for (double x = g.fence_x0; x <= g.fence_x1; x += 0.1) {
    for (double h = 0.0; h <= 1.2 + 1e-9; h += 0.1) {
      // The fence keeps unclassified as its truth, so a correct run must leave it unclassified
      // even under the wire.
      put(x, g.fence_y + jitter(rng), ground_z(x, g.fence_y) + h, kUnclassified, kUnclassified);
    }
  }
}

void generate_ground(const Options& o, const Geometry& g, std::mt19937& rng,
                     const std::function<void(const ScenePoint&)>& emit) {
  const double step = o.ground_spacing;
  std::uniform_real_distribution<double> jitter(-0.25 * step, 0.25 * step);
  // A grid of `step` spacing over x_min…x_max and y = -20…20. Each point is moved up to a quarter
  // step in x and y, with height noise of ±0.05 step.
  for (double x = g.x_min; x <= g.x_max; x += step) {
    for (double y = -20.0; y <= 20.0; y += step) {
      const double px = x + jitter(rng), py = y + jitter(rng);
      emit(ScenePoint{px, py, ground_z(px, py) + 0.2 * jitter(rng), kGround, kGround});
    }
  }
}

struct Frame {
  double ox = 0, oy = 0;  // file coordinates of the local origin
  double factor = 1.0;    // file units per metre
  double base = 0.0;      // metres
};

// An explicit WKT takes precedence over the table. An unknown EPSG code with no WKT gives an empty
// string, and then no projection record is written.
std::string wkt_of(const Options& o) {
  if (o.wkt) return *o.wkt;
  auto def = crs::epsg_definition(o.epsg);
  return def ? def->wkt : std::string();
}

// `factor` comes from a header holding only the WKT record, as `write_copc` writes it. Without an
// EPSG definition the origin is fixed. Otherwise origin_lon and origin_lat are projected into the
// file's CRS and rounded to whole units.
Expected<Frame, std::string> frame_of(const Options& o) {
  Frame f;
  f.base = o.base_height;
  las::LasHeader h;
  const std::string wkt = wkt_of(o);
  if (!wkt.empty()) {
    las::Vlr v;
    v.user_id = "LASF_Projection";
    v.record_id = 2112;
    v.data.assign(wkt.begin(), wkt.end());
    h.vlrs.push_back(v);
  }
  f.factor = linear_unit_factor(h);
  auto def = crs::epsg_definition(o.epsg);
  if (!def) {
    f.ox = 500000;
    f.oy = 4400000;
    return f;
  }
  auto wgs = crs::Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto target = crs::Projection::from_proj4(def->proj4);
  if (!wgs || !target) return unexpected(std::string("scene: projection refused"));
  double x = o.origin_lon, y = o.origin_lat, z = 0;
  auto moved = crs::transform_point(*wgs, *target, x, y, z);
  if (!moved) return unexpected("scene: " + moved.error().debug());
  f.ox = std::round(x);
  f.oy = std::round(y);
  return f;
}

}  // namespace

// Maps every class of the model to the scene's own codes, the same ones used as truth values.
ClassificationCodes requested_codes() {
  ClassificationCodes c;
  c.poles = kPole;
  c.primary_wires = kPrimary;
  c.secondary_wires = kSecondary;
  c.telecom_wires = kTelecom;
  c.underbuilt_wires = kUnderbuilt;
  c.guy_wires = kGuy;
  c.service_wires = kService;
  c.crossarms = kCrossarm;
  return c;
}

// Features are emitted before ground, from one engine reseeded on every call, so repeated calls
// emit identical sequences.
void generate(const Options& options, const std::function<void(const ScenePoint&)>& emit) {
  const Geometry g = build(options);
  std::mt19937 rng(options.seed);
  generate_features(g, rng, emit);
  generate_ground(options, g, rng, emit);
}

// Runs only the feature pass with a counting callback. Ground points are not generated.
std::uint64_t feature_point_count(const Options& options) {
  const Geometry g = build(options);
  std::mt19937 rng(options.seed);
  std::uint64_t n = 0;
  generate_features(g, rng, [&n](const ScenePoint&) { ++n; });
  return n;
}

// The ground area is (x_max - x_min) × 40 m, since y runs from -20 to 20. The spacing is sqrt(area
// / ground points), with at least 1000 ground points. For example, an x range of 150, total 100000
// and 40000 features give sqrt(6000 / 60000) ≈ 0.32 m.
double ground_spacing_for(const Options& options, std::uint64_t total) {
  const Geometry g = build(options);
  const double features = static_cast<double>(feature_point_count(options));
  const double ground = std::max(1000.0, static_cast<double>(total) - features);
  return std::sqrt((g.x_max - g.x_min) * 40.0 / ground);
}

Expected<Written, std::string> write_copc(const Options& options, const std::string& path) {
  auto frame = frame_of(options);
  if (!frame) return unexpected(std::move(frame.error()));
  const Frame f = *frame;
  const Vec3 offset{f.ox, f.oy, std::round(f.base * f.factor)};
  const double scale = options.scale;
  // On the file's grid already, so the header's bounds hold the points as
  // they read back.
  auto to_file = [&f, &offset, scale](const ScenePoint& p) {
    const Vec3 q{f.ox + p.x * f.factor, f.oy + p.y * f.factor, (f.base + p.z) * f.factor};
    Vec3 out;
    for (int a = 0; a < 3; ++a) out[a] = offset[a] + std::round((q[a] - offset[a]) / scale) * scale;
    return out;
  };

  // First pass: count and bounds.
  std::uint64_t n = 0;
  // The bounds start inverted, so the first `include` sets both corners.
  las::LasBounds bounds{
      {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
       std::numeric_limits<double>::max()},
      {std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
       std::numeric_limits<double>::lowest()}};
  generate(options, [&](const ScenePoint& p) {
    const Vec3 q = to_file(p);
    ++n;
    bounds.include(q[0], q[1], q[2]);
  });

  las::LasHeader header;
  header.version_major = 1;
  header.version_minor = 4;
  header.point_format = las::PointFormat::from_id(6).value();
  header.scale = {scale, scale, scale};
  header.offset = {offset[0], offset[1], offset[2]};
  header.bounds = bounds;
  // Any caller-supplied records come before the WKT record.
  header.vlrs = options.records_before;
  const std::string wkt = wkt_of(options);
  if (!wkt.empty()) {
    las::Vlr v;
    v.user_id = "LASF_Projection";
    v.record_id = 2112;
    v.data.assign(wkt.begin(), wkt.end());
    header.vlrs.push_back(v);
  }

  auto out = OutputFile::create(path);
  if (!out) return unexpected("scene: " + out.error());
  auto writer = copc::CopcWriter::create(std::move(out).value(), header);
  if (!writer) return unexpected("scene: " + writer.error().message());
  writer->set_memory_budget(copc::CopcWriter::kPipelineMemoryBudget);
  const std::uint64_t depth = copc::octree_max_depth(n);
  std::uint64_t i = 0;
  std::optional<std::string> failed;
  generate(options, [&](const ScenePoint& sp) {
    // The callback cannot stop `generate`, so after the first failure the remaining points are
    // skipped.
    if (failed) return;
    const Vec3 q = to_file(sp);
    las::Point p;
    p.x = q[0];
    p.y = q[1];
    p.z = q[2];
    p.classification = sp.classification;
    // The truth code travels in point_source_id, so a classified file can be scored against it.
    p.point_source_id = sp.truth;
    p.return_number = 1;
    p.number_of_returns = 1;
    p.intensity = 100;
    // GPS time rises by 1e-4 per point in emission order, giving each point a distinct time.
    p.gps_time = static_cast<double>(i) * 1e-4;
    auto added =
        (n >= 8448 && i < n) ? add_point(*writer, p, depth) : add_point_fallback(*writer, p);
    if (!added) failed = added.error().message();
    ++i;
  });
  if (failed) return unexpected("scene: " + *failed);
  auto closed = writer->close();
  if (!closed) return unexpected("scene: " + closed.error().message());
  return Written{n, f.factor};
}

Expected<ClassificationModel, std::string> model(const Options& options) {
  auto frame = frame_of(options);
  if (!frame) return unexpected(std::move(frame.error()));
  const Frame f = *frame;
  auto def = crs::epsg_definition(options.epsg);
  if (!def) return unexpected(std::string("scene: no definition for the model"));
  auto wgs = crs::Projection::from_proj4("+proj=longlat +datum=WGS84 +no_defs");
  auto file_crs = crs::Projection::from_proj4(def->proj4);
  if (!wgs || !file_crs) return unexpected(std::string("scene: projection refused"));

  std::optional<std::string> failed;
  auto to_wgs84 = [&](const Vec3& p) -> ModelPoint {
    // Only x and y are projected. The height stays in metres as base_height plus the local z.
    double x = f.ox + p[0] * f.factor, y = f.oy + p[1] * f.factor, z = 0;
    auto moved = crs::transform_point(*file_crs, *wgs, x, y, z);
    if (!moved) failed = moved.error().debug();
    return {x, y, f.base + p[2]};
  };
  const Geometry g = build(options);
  ClassificationModel m;
  m.classes = requested_codes();
  for (const auto& pole : g.poles) m.poles.push_back({to_wgs84(pole[0]), to_wgs84(pole[1])});
  for (const auto& arm : g.crossarms) {
    m.crossarms.push_back({to_wgs84(arm[0]), to_wgs84(arm[1])});
  }
  for (const auto& guy : g.guys) m.guy_wires.push_back({to_wgs84(guy[0]), to_wgs84(guy[1])});
  for (const Wire& w : g.wires) {
    ModelPolyline line;
    for (std::size_t i = 0; i + 1 < w.attach.size(); ++i) {
      // Each span gets vertices at most kModelStep apart along the catenary, excluding its end,
      // which the next span's t = 0 supplies. The final attachment is added after the loop. For
      // example, a 50 m span gives 25 vertices.
      const int steps = std::max(1, static_cast<int>(std::ceil(w.span_length(i) / kModelStep)));
      for (int s = 0; s < steps; ++s) line.push_back(to_wgs84(w.at(i, double(s) / steps)));
    }
    line.push_back(to_wgs84(w.attach.back()));
    ModelPolylineList* list = nullptr;
    switch (w.code) {
      case kPrimary:
        list = &m.primary_wires;
        break;
      case kSecondary:
        list = &m.secondary_wires;
        break;
      case kTelecom:
        list = &m.telecom_wires;
        break;
      case kUnderbuilt:
        list = &m.underbuilt_wires;
        break;
      // Service wires land here, and so does any code without its own case.
      default:
        list = &m.service_wires;
        break;
    }
    list->push_back(std::move(line));
  }
  if (failed) return unexpected("scene: " + *failed);
  return m;
}

std::string request_json(const ClassificationModel& m, const std::string& input_path,
                         const std::string& output_path) {
  auto lines = [](const ModelPolylineList& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& line : list) {
      nlohmann::json l = nlohmann::json::array();
      for (const auto& p : line) l.push_back({p[0], p[1], p[2]});
      out.push_back(l);
    }
    return out;
  };
  nlohmann::json j;
  j["inputPath"] = input_path;
  j["outputPath"] = output_path;
  j["poles"] = lines(m.poles);
  j["primaryWires"] = lines(m.primary_wires);
  j["secondaryWires"] = lines(m.secondary_wires);
  j["telecomWires"] = lines(m.telecom_wires);
  j["underbuiltWires"] = lines(m.underbuilt_wires);
  j["guyWires"] = lines(m.guy_wires);
  j["serviceWires"] = lines(m.service_wires);
  j["crossarms"] = lines(m.crossarms);
  const auto& c = m.classes;
  j["classes"] = {{"poles", c.poles},
                  {"primaryWires", c.primary_wires},
                  {"secondaryWires", c.secondary_wires},
                  {"telecomWires", c.telecom_wires},
                  {"underbuiltWires", c.underbuilt_wires},
                  {"guyWires", c.guy_wires},
                  {"serviceWires", c.service_wires},
                  {"crossarms", c.crossarms}};
  nlohmann::json args;
  args["input"] = std::move(j);
  // The JSON is compact. The strict handler makes nlohmann throw on strings that are not valid
  // UTF-8.
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace tvx::classify::scene
