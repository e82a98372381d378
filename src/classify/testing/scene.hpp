#pragma once
// A synthetic survey with known truth for the classification's tests and
// benchmark: ground, a line of poles with crossarms, wires with catenary sag
// between them, guy wires, a service drop to a house, vegetation and a fence
// under a wire. Written as a COPC file in a projected CRS; the feature model is
// made from the same geometry and carried back to WGS84 with the projection
// layer.
//
// Each point's point_source_id holds its truth: the class code it should end
// with, or 0 for points at a junction of two features (a wire where it rests
// on a crossarm, a pole where a wire is fixed to it), which are not scored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "classify/job.hpp"
#include "common/expected.hpp"
#include "las/vlr.hpp"

namespace tvx::classify::scene {

// The class codes the tests request for each feature kind, and the codes the
// other points carry in the file.
inline constexpr std::uint8_t kPole = 20;
inline constexpr std::uint8_t kPrimary = 21;
inline constexpr std::uint8_t kSecondary = 22;
inline constexpr std::uint8_t kTelecom = 23;
inline constexpr std::uint8_t kUnderbuilt = 24;
inline constexpr std::uint8_t kGuy = 25;
inline constexpr std::uint8_t kService = 26;
inline constexpr std::uint8_t kCrossarm = 27;
inline constexpr std::uint8_t kUnclassified = 1;  // fence, and every feature point at first
inline constexpr std::uint8_t kGround = 2;
inline constexpr std::uint8_t kVegetation = 5;
inline constexpr std::uint8_t kBuilding = 6;

ClassificationCodes requested_codes();

struct Options {
  int poles = 5;
  double span = 40.0;           // metres between poles
  double ground_spacing = 0.5;  // metres between ground points
  std::uint16_t epsg = 32617;   // projected CRS of the file
  double origin_lon = -81.0;    // where the first pole stands
  double origin_lat = 40.0;
  double base_height = 250.0;  // metres
  // Overrides the CRS record: nullopt writes the EPSG table's WKT of `epsg`,
  // an empty text writes no CRS record at all.
  std::optional<std::string> wkt;
  // Records written ahead of the CRS record, as other tools leave them.
  std::vector<las::Vlr> records_before;
  std::uint32_t seed = 1;
  double scale = 0.001;  // of the stored coordinates, all three axes
};

struct ScenePoint {
  double x = 0, y = 0, z = 0;  // local metres: x along the line, z above the datum
  std::uint8_t classification = 0;
  std::uint16_t truth = 0;
};

// Calls `emit` for every point, always in the same order for the same options.
void generate(const Options& options, const std::function<void(const ScenePoint&)>& emit);

// Points that are not ground, for sizing the ground to a wanted total.
std::uint64_t feature_point_count(const Options& options);
// The ground spacing that brings the scene to about `total` points.
double ground_spacing_for(const Options& options, std::uint64_t total);

struct Written {
  std::uint64_t points = 0;
  double unit_factor = 1.0;  // file units per metre
};

// Writes the scene as a COPC file (point format 6).
Expected<Written, std::string> write_copc(const Options& options, const std::string& path);

// The feature model in WGS84 longitude, latitude and height in metres, with
// requested_codes(); the same geometry the points were made from.
Expected<ClassificationModel, std::string> model(const Options& options);

// The arguments of a classify_from_model call: {"input": request}.
std::string request_json(const ClassificationModel& model, const std::string& input_path,
                         const std::string& output_path);

}  // namespace tvx::classify::scene
