/*
 * Converts between JSON and the records that cross the page boundary. Progress payloads are
 * written out as JSON objects, while CRS options and classification requests are read in from JSON
 * and report faults as error texts in one fixed wording. Each reader is driven by a field table
 * (crs_fields, kCodeFields, kListFields), which fixes both the key names of the object form and
 * the element order of the array form. The *_keys functions build RecordKeys from those same
 * tables, so the unknown-key warnings always match what the readers look at. Object entries are
 * visited through sorted_entries, so which fault is reported first depends on the byte order of
 * the keys, not on their order in the text.
 */
#include "app/records.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

namespace tvx::app {

namespace {

// An absent message is written as JSON null rather than omitted, so every payload carries the same
// set of keys.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// An object's entries in the byte order of their keys, each key once: the
// order in which a reader meets them and so which fault it reports first.
std::vector<std::pair<std::string, const Json*>> sorted_entries(const Json& object) {
  // std::map orders the keys by byte comparison. For example, "classes" comes before "poles" and
  // "sourceEpsg" before "sourceWkt", because 'E' sorts below 'W'.
  std::map<std::string, const Json*> entries;
  for (auto it = object.begin(); it != object.end(); ++it) entries[it.key()] = &it.value();
  return {entries.begin(), entries.end()};
}

// A JSON null becomes an empty optional without calling the reader. Any other value must pass the
// reader, and the reader's error text is handed back unchanged.
template <class T>
Expected<std::optional<T>, std::string> read_nullable(
    const Json& value, Expected<T, std::string> (*reader)(const Json&)) {
  if (value.is_null()) return std::optional<T>();
  auto read = reader(value);
  if (!read) return unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

}  // namespace

// Keys are assigned in the order in which the tests expect the dumped payload to show them.
Json to_json(const ConversionProgress& p) {
  Json j = Json::object();
  j["file"] = p.file;
  j["percent"] = p.percent;
  j["pointsProcessed"] = p.points_processed;
  j["totalPoints"] = p.total_points;
  j["status"] = p.status;
  j["message"] = optional_text(p.message);
  return j;
}

Json to_json(const ClassificationProgress& p) {
  Json j = Json::object();
  j["file"] = p.file;
  j["percent"] = p.percent;
  j["status"] = p.status;
  j["message"] = optional_text(p.message);
  return j;
}

// ---------------------------------------------------------------------------
// CrsOptions

namespace {

using CrsField = std::function<Expected<void, std::string>(CrsOptions&, const Json&)>;

// Wraps one optional member and its reader into a setter. The setter stores an empty optional for
// null, so in the object form a null entry leaves the member empty.
template <class T>
CrsField crs_field(std::optional<T> CrsOptions::*member,
                   Expected<T, std::string> (*reader)(const Json&)) {
  return [member, reader](CrsOptions& options, const Json& value) -> Expected<void, std::string> {
    auto read = read_nullable<T>(value, reader);
    if (!read) return unexpected(std::move(read.error()));
    options.*member = std::move(*read);
    return {};
  };
}

// The order of this table is the element order of the array form, and it is also the key list that
// crs_options_keys reports. Reordering the table changes both.
const std::vector<std::pair<std::string, CrsField>>& crs_fields() {
  static const std::vector<std::pair<std::string, CrsField>> fields = {
      {"sourceEpsg", crs_field(&CrsOptions::source_epsg, &read_u16)},
      {"targetEpsg", crs_field(&CrsOptions::target_epsg, &read_u16)},
      {"verticalEpsg", crs_field(&CrsOptions::vertical_epsg, &read_u16)},
      {"sourceWkt", crs_field(&CrsOptions::source_wkt, &read_string)},
      {"targetWkt", crs_field(&CrsOptions::target_wkt, &read_string)},
      {"verticalWkt", crs_field(&CrsOptions::vertical_wkt, &read_string)},
      {"sourceProj4", crs_field(&CrsOptions::source_proj4, &read_string)},
      {"targetProj4", crs_field(&CrsOptions::target_proj4, &read_string)},
  };
  return fields;
}

}  // namespace

Expected<CrsOptions, std::string> read_crs_options(const Json& value) {
  CrsOptions options;
  const auto& fields = crs_fields();
  // Keys not in the table are skipped, and absent keys leave their member empty, so an empty
  // object yields default options. There is no missing-field check here.
  if (value.is_object()) {
    for (const auto& entry : sorted_entries(value)) {
      const std::string& key = entry.first;
      auto field =
          std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
      if (field == fields.end()) continue;
      // The first entry that fails, in byte order, ends the read.
      // {"targetEpsg":"t","sourceEpsg":-2} therefore reports the -2.
      auto read = field->second(options, *entry.second);
      if (!read) return unexpected(std::move(read.error()));
    }
    return options;
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    // Elements are read before the length is judged. In [1,2,3,4,null,null,null], the 4 in
    // position 3 fails as a non-string before the length of 7 is reported.
    for (std::size_t i = 0; i < std::min(n, fields.size()); ++i) {
      auto read = fields[i].second(options, value[i]);
      if (!read) return unexpected(std::move(read.error()));
    }
    if (n < fields.size())
      return unexpected(invalid_length(n, "struct CrsOptions with 8 elements"));
    if (n > fields.size()) return unexpected(invalid_length(n, "fewer elements in array"));
    return options;
  }
  return unexpected(invalid_type(value, "struct CrsOptions"));
}

// ---------------------------------------------------------------------------
// Classification request

namespace {

// Coordinates are read before the length is judged, so [10,null] reports the null rather than
// length 2. Too short and too long use different wordings.
Expected<ModelPoint, std::string> read_point(const Json& value) {
  if (!value.is_array()) return unexpected(invalid_type(value, "an array of length 3"));
  ModelPoint point{};
  std::size_t n = value.size();
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i) {
    auto coordinate = read_f64(value[i]);
    if (!coordinate) return unexpected(std::move(coordinate.error()));
    point[i] = *coordinate;
  }
  if (n < 3) return unexpected(invalid_length(n, "an array of length 3"));
  if (n > 3) return unexpected(invalid_length(n, "3 elements in sequence"));
  return point;
}

// The outer value and each line must be arrays, and each point is checked by read_point. Empty
// lists and empty lines are accepted.
Expected<PolylineList, std::string> read_polyline_list(const Json& value) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  PolylineList list;
  for (const Json& line_value : value) {
    if (!line_value.is_array()) return unexpected(invalid_type(line_value, "a sequence"));
    Polyline line;
    for (const Json& point_value : line_value) {
      auto point = read_point(point_value);
      if (!point) return unexpected(std::move(point.error()));
      line.push_back(*point);
    }
    list.push_back(std::move(line));
  }
  return list;
}

using CodeMember = std::uint8_t ClassificationCodes::*;
// The order of this table fixes the element positions of the array form of classes. A missing key
// in the object form is reported in this order.
const std::array<std::pair<const char*, CodeMember>, 8> kCodeFields = {{
    {"poles", &ClassificationCodes::poles},
    {"primaryWires", &ClassificationCodes::primary_wires},
    {"secondaryWires", &ClassificationCodes::secondary_wires},
    {"telecomWires", &ClassificationCodes::telecom_wires},
    {"underbuiltWires", &ClassificationCodes::underbuilt_wires},
    {"guyWires", &ClassificationCodes::guy_wires},
    {"serviceWires", &ClassificationCodes::service_wires},
    {"crossarms", &ClassificationCodes::crossarms},
}};

using ListMember = PolylineList ClassificationModel::*;
// These names match kCodeFields one for one and are the request's list keys.
const std::array<std::pair<const char*, ListMember>, 8> kListFields = {{
    {"poles", &ClassificationModel::poles},
    {"primaryWires", &ClassificationModel::primary_wires},
    {"secondaryWires", &ClassificationModel::secondary_wires},
    {"telecomWires", &ClassificationModel::telecom_wires},
    {"underbuiltWires", &ClassificationModel::underbuilt_wires},
    {"guyWires", &ClassificationModel::guy_wires},
    {"serviceWires", &ClassificationModel::service_wires},
    {"crossarms", &ClassificationModel::crossarms},
}};

}  // namespace

Expected<ClassificationCodes, std::string> read_classification_codes(const Json& value) {
  ClassificationCodes codes;
  if (value.is_object()) {
    // Unlike the CRS options, all eight codes are required in the object form, while unknown keys
    // are ignored.
    std::array<bool, 8> seen{};
    for (const auto& [key, code_value] : sorted_entries(value)) {
      for (std::size_t i = 0; i < kCodeFields.size(); ++i) {
        if (key != kCodeFields[i].first) continue;
        auto code = read_u8(*code_value);
        if (!code) return unexpected(std::move(code.error()));
        codes.*kCodeFields[i].second = *code;
        seen[i] = true;
      }
    }
    // The missing key is reported in table order. An object with only poles and primaryWires
    // reports secondaryWires.
    for (std::size_t i = 0; i < kCodeFields.size(); ++i) {
      if (!seen[i]) return unexpected(missing_field(kCodeFields[i].first));
    }
    return codes;
  }
  if (value.is_array()) {
    std::size_t n = value.size();
    for (std::size_t i = 0; i < std::min(n, kCodeFields.size()); ++i) {
      auto code = read_u8(value[i]);
      if (!code) return unexpected(std::move(code.error()));
      codes.*kCodeFields[i].second = *code;
    }
    if (n < 8) return unexpected(invalid_length(n, "struct ClassificationCodes with 8 elements"));
    if (n > 8) return unexpected(invalid_length(n, "8 elements in sequence"));
    return codes;
  }
  return unexpected(invalid_type(value, "struct ClassificationCodes"));
}

Expected<VeskoClassifyRequest, std::string> read_classify_request(const Json& value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "struct VeskoClassifyRequest"));
  std::optional<std::string> input_path;
  std::optional<std::string> output_path;
  // The read takes two passes. Both paths are read and checked first, so a bad or missing path is
  // reported before any model key is looked at; the other entries are kept here, still in byte
  // order.
  std::vector<std::pair<std::string, const Json*>> set_aside;
  for (auto& [key, entry] : sorted_entries(value)) {
    if (key == "inputPath" || key == "outputPath") {
      auto text = read_string(*entry);
      if (!text) return unexpected(std::move(text.error()));
      (key == "inputPath" ? input_path : output_path) = std::move(*text);
    } else {
      set_aside.emplace_back(key, entry);
    }
  }
  if (!input_path) return unexpected(missing_field("inputPath"));
  if (!output_path) return unexpected(missing_field("outputPath"));

  ClassificationModel model;
  // Slots 0 to 7 follow kListFields, and slot 8 stands for classes.
  std::array<bool, 9> seen{};
  for (const auto& [key, entry] : set_aside) {
    // Because of byte order, "classes" is read before any list key, so a bad classes value wins
    // over a bad "poles".
    if (key == "classes") {
      auto codes = read_classification_codes(*entry);
      if (!codes) return unexpected(std::move(codes.error()));
      model.classes = *codes;
      seen[8] = true;
      continue;
    }
    for (std::size_t i = 0; i < kListFields.size(); ++i) {
      if (key != kListFields[i].first) continue;
      auto list = read_polyline_list(*entry);
      if (!list) return unexpected(std::move(list.error()));
      model.*kListFields[i].second = std::move(*list);
      seen[i] = true;
    }
  }
  // Missing lists are reported in table order before a missing classes.
  for (std::size_t i = 0; i < kListFields.size(); ++i) {
    if (!seen[i]) return unexpected(missing_field(kListFields[i].first));
  }
  if (!seen[8]) return unexpected(missing_field("classes"));
  return VeskoClassifyRequest{std::move(*input_path), std::move(*output_path), std::move(model)};
}

// The request is taken by value, so it is released when this call returns.
void drop_classify_request(VeskoClassifyRequest request) { (void)request; }

// ---------------------------------------------------------------------------
// The keys the readers above look at, from their own field tables.

const RecordKeys& crs_options_keys() {
  // Built once on first use, from the same table that read_crs_options uses.
  static const RecordKeys keys = [] {
    RecordKeys k;
    for (const auto& field : crs_fields()) k.keys.push_back({field.first});
    return k;
  }();
  return keys;
}

const RecordKeys& classify_request_keys() {
  // It is static so that the pointer stored under "classes" stays valid for as long as keys does.
  static const RecordKeys codes = [] {
    RecordKeys k;
    for (const auto& field : kCodeFields) k.keys.push_back({field.first});
    return k;
  }();
  static const RecordKeys keys = [] {
    // The two path keys come first, then the eight list keys, then classes with its nested record.
    RecordKeys k{{{"inputPath"}, {"outputPath"}}};
    for (const auto& field : kListFields) k.keys.push_back({field.first});
    k.keys.push_back({"classes", &codes});
    return k;
  }();
  return keys;
}

}  // namespace tvx::app
