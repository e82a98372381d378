/*
 * Implements the stateless CRS lookups declared alongside: reading the horizontal EPSG code from a
 * header, spotting COPC markers among VLRs, naming a WKT by its first quoted text, and choosing a
 * definition or a PROJ projection for a code. Each resolver tries the caller's text first, then
 * the EPSG definition table, and for definitions finally VERTICAL_CRS_TABLE.
 */
#include "crs/resolve.hpp"

#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/wkt_reading.hpp"

namespace tvx::crs {

std::optional<std::uint16_t> detect_epsg(const las::LasHeader& header) {
  auto crs = read_epsg_crs(header);
  // Only the horizontal member is passed on; for a compound WKT with PROJCS 26916 and VERT_CS 5703
  // the result is 26916.
  if (!crs) return std::nullopt;
  return crs->horizontal;
}

bool is_copc(const las::LasHeader& header) {
  // Only header.vlrs are scanned, so a "copc" record that is only an EVLR does not count; both
  // comparisons are case-sensitive.
  for (const las::Vlr& v : header.vlrs) {
    if (v.user_id == "copc") return true;
    // Substring search in the description, so "my copc index" matches but "COPC" does not.
    if (v.user_id == "LASF_Spec" && v.description.find("copc") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> first_quoted_name(std::string_view text) {
  const auto open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  // The search starts past the opening quote so that quote is not found again; for X[""] open is 2
  // and close is 3, giving an empty string rather than nothing.
  const auto close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // For PROJCS["A",...] open is 6 and close is 8, so substr(7, 1) yields "A".
  return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<CrsDefinition> resolve_crs_definition(std::uint16_t code,
                                                    const std::optional<std::string>& wkt) {
  // The "EPSG:<code>" name is used only when the text has no complete quoted pair, e.g. code 1234
  // with LOCAL_CS[unnamed] gives "EPSG:1234"; an empty quoted name stays empty.
  auto named = [code](const std::string& text) {
    return CrsDefinition{first_quoted_name(text).value_or("EPSG:" + std::to_string(code)), text};
  };
  // A given WKT wins whatever the code and is not checked here.
  if (wkt) return named(*wkt);
  if (auto def = epsg_definition(code)) return named(def->wkt);
  // Table rows use their stored name instead of parsing the WKT.
  for (const VerticalCrs& row : VERTICAL_CRS_TABLE) {
    if (row.code == code) return CrsDefinition{std::string(row.name), std::string(row.wkt)};
  }
  return std::nullopt;
}

std::optional<CrsDefinition> resolve_vertical_definition(std::uint16_t code,
                                                         const std::optional<std::string>& wkt) {
  if (wkt) {
    // A given text that is not vertical yields nothing at once; the code's table row is not tried
    // as a fallback.
    if (!is_vertical_wkt(*wkt)) return std::nullopt;
    return CrsDefinition{first_quoted_name(*wkt).value_or("EPSG:" + std::to_string(code)), *wkt};
  }
  // Only the vertical table is consulted, never epsg_definition, so a horizontal code such as 4326
  // yields nothing.
  for (const VerticalCrs& row : VERTICAL_CRS_TABLE) {
    if (row.code == code) return CrsDefinition{std::string(row.name), std::string(row.wkt)};
  }
  return std::nullopt;
}

Expected<Projection, std::string> projection_for_epsg(std::uint16_t code,
                                                      const std::optional<std::string>& proj4) {
  std::string definition;
  // A given PROJ string skips the lookup entirely, so even a code the table lacks succeeds.
  if (proj4) {
    definition = *proj4;
  } else {
    auto def = epsg_definition(code);
    if (!def) return unexpected("Unknown EPSG code: " + std::to_string(code));
    definition = std::move(def->proj4);
  }
  auto projection = Projection::from_proj4(definition);
  if (!projection) {
    // PROJ's own message is appended after the code so the caller sees why creation failed.
    return unexpected("Failed to create projection for EPSG:" + std::to_string(code) + ": " +
                      projection.error().message);
  }
  return std::move(projection).value();
}

}  // namespace tvx::crs
