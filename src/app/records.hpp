#pragma once
// The records that cross the page boundary: progress payloads sent to the page
// and argument records read from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/record_keys.hpp"
#include "classify/job.hpp"
#include "common/expected.hpp"
#include "convert/job.hpp"

namespace tvx::app {

// The progress records and the job records belong to the pipelines that
// report and run on them; the page boundary reads and writes them here.
using classify::ClassificationProgress;
using convert::ConversionProgress;

Json to_json(const ConversionProgress& progress);
Json to_json(const ClassificationProgress& progress);

// The conversion's CRS options (argument `crs` of convert_file).
using convert::CrsOptions;

// Reads a CrsOptions from a JSON object (keys sourceEpsg ... targetProj4) or
// an array of exactly eight elements in that order; null fields are absent.
Expected<CrsOptions, std::string> read_crs_options(const Json& value);
// The keys read_crs_options looks at in an object.
const RecordKeys& crs_options_keys();

// A model point: longitude and latitude in degrees, height in metres (WGS84).
using ModelPoint = classify::ModelPoint;
using Polyline = classify::ModelPolyline;
using PolylineList = classify::ModelPolylineList;
using classify::ClassificationCodes;
using classify::ClassificationModel;

// The argument `input` of classify_from_model: paths and, in the same JSON
// object, the model's nine keys.
struct VeskoClassifyRequest {
  std::string input_path;
  std::string output_path;
  ClassificationModel model;
};

Expected<ClassificationCodes, std::string> read_classification_codes(const Json& value);
Expected<VeskoClassifyRequest, std::string> read_classify_request(const Json& value);
// The keys read_classify_request looks at, `classes` with its eight codes.
const RecordKeys& classify_request_keys();

// Releasing a request, or a model (which the pipeline does once projected).
void drop_classify_request(VeskoClassifyRequest request);
using classify::drop_classification_model;

}  // namespace tvx::app
