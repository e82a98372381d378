#pragma once
// The records that cross the page boundary: progress payloads sent to the page
// and argument records read from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "common/expected.hpp"

namespace tvx::app {

// Payload of "conversion-progress"; written with every key, in this order:
// file, percent, pointsProcessed, totalPoints, status, message.
struct ConversionProgress {
  std::string file;
  std::uint32_t percent = 0;
  std::uint64_t points_processed = 0;
  std::uint64_t total_points = 0;
  std::string status;
  std::optional<std::string> message;
};

// Payload of "classification-progress": file, percent, status, message.
struct ClassificationProgress {
  std::string file;
  std::uint32_t percent = 0;
  std::string status;
  std::optional<std::string> message;
};

Json to_json(const ConversionProgress& progress);
Json to_json(const ClassificationProgress& progress);

// The conversion's CRS options (argument `crs` of convert_file).
struct CrsOptions {
  std::optional<std::uint16_t> source_epsg;
  std::optional<std::uint16_t> target_epsg;
  std::optional<std::uint16_t> vertical_epsg;
  std::optional<std::string> source_wkt;
  std::optional<std::string> target_wkt;
  std::optional<std::string> vertical_wkt;
  std::optional<std::string> source_proj4;
  std::optional<std::string> target_proj4;

  bool operator==(const CrsOptions&) const = default;
};

// Reads a CrsOptions from a JSON object (keys sourceEpsg ... targetProj4) or
// an array of exactly eight elements in that order; null fields are absent.
Expected<CrsOptions, std::string> read_crs_options(const Json& value);

// A model point: longitude and latitude in degrees, height in metres (WGS84).
using ModelPoint = std::array<double, 3>;
using Polyline = std::vector<ModelPoint>;
using PolylineList = std::vector<Polyline>;

// LAS class codes of the feature kinds.
struct ClassificationCodes {
  std::uint8_t poles = 0;
  std::uint8_t primary_wires = 0;
  std::uint8_t secondary_wires = 0;
  std::uint8_t telecom_wires = 0;
  std::uint8_t underbuilt_wires = 0;
  std::uint8_t guy_wires = 0;
  std::uint8_t service_wires = 0;
  std::uint8_t crossarms = 0;

  bool operator==(const ClassificationCodes&) const = default;
};

struct ClassificationModel {
  PolylineList poles;
  PolylineList primary_wires;
  PolylineList secondary_wires;
  PolylineList telecom_wires;
  PolylineList underbuilt_wires;
  PolylineList guy_wires;
  PolylineList service_wires;
  PolylineList crossarms;
  ClassificationCodes classes;

  bool operator==(const ClassificationModel&) const = default;
};

// The argument `input` of classify_from_model: paths and, in the same JSON
// object, the model's nine keys.
struct VeskoClassifyRequest {
  std::string input_path;
  std::string output_path;
  ClassificationModel model;
};

Expected<ClassificationCodes, std::string> read_classification_codes(const Json& value);
Expected<VeskoClassifyRequest, std::string> read_classify_request(const Json& value);

// Releasing a request or a model; the pipeline releases the model it received
// through the second.
void drop_classify_request(VeskoClassifyRequest request);
void drop_classification_model(ClassificationModel model);

}  // namespace tvx::app
