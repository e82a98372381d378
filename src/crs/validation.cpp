/*
 * Backs the two inspection commands. validate_file opens a file through InputFile and LasReader
 * and fills a FileValidation from the header alone; validate_epsg asks resolve_crs_definition
 * whether a code has a name. carries_own_crs decides whether a conversion keeps the file's own
 * system, checking a WKT record first, then GeoTIFF keys needing translation, then the detected
 * code. The to_json overloads write keys in a fixed order with null for absent values.
 */
#include "crs/validation.hpp"

#include <sys/stat.h>

#include <utility>

#include "common/file.hpp"
#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/geotiff_wkt.hpp"
#include "crs/resolve.hpp"
#include "crs/wkt_reading.hpp"
#include "las/reader.hpp"

namespace tvx::crs {
namespace {

// A failing stat gives nothing, which validate_file treats as a missing file.
std::optional<std::uint64_t> file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Matches by user id or by record id alone, so a 2112 under any user id counts.
bool is_crs_vlr(const las::Vlr& v) {
  return v.user_id == kProjectionUserId || v.user_id == "liblas" ||
         v.record_id == kGeoKeyDirectoryRecordId || v.record_id == kWktRecordId;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // An absent optional becomes JSON null rather than being omitted.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

bool is_copc(const las::LasReader& reader) { return is_copc(reader.header()); }

bool carries_own_crs(const las::LasHeader& header) {
  // The input's own WKT record decides alone, as for the CRS reader and the
  // writer: the first one whose text is UTF-8.
  if (has_projection_record(header, kWktRecordId)) {
    const auto wkt = find_file_wkt(header);
    return wkt && proj_reads_wkt(*wkt);
  }
  // Keys that need translation count only if the translation yields a WKT.
  if (needs_geotiff_translation(header)) return geotiff_keys_wkt(header).has_value();
  const auto code = detect_epsg(header);
  // A code counts only if the EPSG table knows it, so a vertical-only code such as 5703 gives
  // false.
  return code && epsg_definition(*code);
}

void to_json(nlohmann::ordered_json& j, const FileValidation& v) {
  j = nlohmann::ordered_json::object();
  j["valid"] = v.valid;
  j["isCopc"] = v.is_copc;
  j["hasCrs"] = v.has_crs;
  j["epsgCode"] = or_null(v.epsg_code);
  j["pointCount"] = v.point_count;
  j["pointFormat"] = v.point_format;
  j["fileSize"] = v.file_size;
  j["message"] = or_null(v.message);
  j["crsUsable"] = v.crs_usable;
}

void to_json(nlohmann::ordered_json& j, const EpsgValidation& v) {
  j = nlohmann::ordered_json::object();
  j["valid"] = v.valid;
  j["code"] = v.code;
  j["name"] = or_null(v.name);
}

Expected<FileValidation, std::string> validate_file(const std::string& path) {
  // The first stat serves as an existence check; value_or(0) covers a file that vanishes before
  // the second.
  if (!file_size_of(path)) return unexpected("File not found: " + path);
  FileValidation result;
  result.file_size = file_size_of(path).value_or(0);

  auto file = InputFile::open(path);
  if (!file) return unexpected("Invalid file: " + file.error());
  auto reader = las::LasReader::open(std::move(file).value());
  if (!reader) return unexpected("Invalid file: " + reader.error().message);
  const las::LasHeader& header = reader->header();

  // The legacy count is preferred when non-zero, else the 64-bit count.
  result.point_count = header.legacy_number_of_points != 0 ? header.legacy_number_of_points
                                                           : header.number_of_points;
  // Format ids above 10 are reported as 0.
  result.point_format = header.point_format.id <= 10 ? header.point_format.id : 0;
  result.is_copc = is_copc(header);
  // True if any VLR matches is_crs_vlr; EVLRs are not consulted.
  for (const las::Vlr& v : header.vlrs) result.has_crs = result.has_crs || is_crs_vlr(v);
  result.epsg_code = detect_epsg(header);
  result.crs_usable = carries_own_crs(header);
  // The COPC message takes precedence over the missing-CRS warning.
  if (result.is_copc) {
    result.message = "File is already in COPC format";
  } else if (!result.has_crs) {
    result.message = "Warning: No CRS information found. Output may not display correctly.";
  }
  return result;
}

Expected<EpsgValidation, std::string> validate_epsg(std::uint16_t code) {
  EpsgValidation result;
  result.code = code;
  // No text is passed, so codes in either table count, e.g. 5703 is valid and named "NAVD88
  // height"; an unknown code leaves valid false and no error is returned.
  if (auto def = resolve_crs_definition(code, std::nullopt)) {
    result.valid = true;
    result.name = std::move(def->name);
  }
  return result;
}

}  // namespace tvx::crs
