/*
 * Reads what the input's projection records declare. declared_vertical tries the WKT record first
 * and reads the GeoTIFF vertical key only when there is no WKT record. kept_records_carry
 * describes what an output keeping those records holds, trying the WKT record, then the GeoTIFF
 * EPSG code, then any other record with the WKT id.
 */
#include "convert/input_crs.hpp"

#include "convert/crs_decision.hpp"
#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/resolve.hpp"

namespace tvx::convert {
namespace {

// GeoTIFF's VerticalCSTypeGeoKey, and its marks for a key that names nothing
// and for a system of the file's own.
constexpr std::uint16_t kVerticalKey = 4096;
constexpr std::uint16_t kUndefined = 0;
constexpr std::uint16_t kUserDefined = 32767;

bool has_wkt_record(const las::LasHeader& header) {
  return crs::has_projection_record(header, crs::kWktRecordId);
}

}  // namespace

std::optional<DeclaredVertical> declared_vertical(const las::LasHeader& header) {
  if (has_wkt_record(header)) {
    const auto codes = crs::read_epsg_crs(header);
    // A code read from the WKT wins. Failing that, a vertical part without a code still counts as
    // declared, and nothing is returned otherwise, with no fallback to the GeoTIFF keys.
    if (codes && codes->vertical) return DeclaredVertical{codes->vertical};
    const auto text = find_file_wkt(header);
    if (text && (text->find("VERT_CS[") != std::string::npos ||
                 text->find("VERTCRS[") != std::string::npos)) {
      return DeclaredVertical{};
    }
    return std::nullopt;
  }
  const auto keys = crs::read_geotiff_keys(header);
  if (!keys) return std::nullopt;
  std::optional<std::uint16_t> value;
  // If the key repeats, the last U16 entry counts; entries of other data kinds are skipped.
  for (const crs::GeoTiffKey& key : *keys) {
    if (key.id == kVerticalKey && key.data.kind() == crs::GeoTiffData::Kind::U16) {
      value = key.data.as_u16();
    }
  }
  if (!value || *value == kUndefined) return std::nullopt;
  if (*value == kUserDefined) return DeclaredVertical{};
  return DeclaredVertical{value};
}

std::string kept_records_carry(const las::LasHeader& header) {
  // The writer forwards the input's own WKT records, and makes one from its
  // GeoTIFF code only when there is none.
  if (has_wkt_record(header)) {
    const auto text = find_file_wkt(header);
    const auto name = text ? crs::first_quoted_name(*text) : std::nullopt;
    return name ? "the output carries " + *name : "the output keeps the input's WKT record";
  }
  if (const auto code = crs::detect_epsg(header)) {
    if (const auto def = crs::epsg_definition(*code)) {
      return "the output carries " +
             crs::first_quoted_name(def->wkt).value_or("EPSG:" + std::to_string(*code));
    }
  }
  // Reached when there is no WKT projection record and no known definition for a code: the first
  // record with the WKT id, searching VLRs before EVLRs, is named by its user id.
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& v : *list) {
      if (v.record_id == crs::kWktRecordId) {
        return "the output keeps only the input's WKT copy under \"" + v.user_id + "\"";
      }
    }
  }
  return "the output has no coordinate system";
}

}  // namespace tvx::convert
