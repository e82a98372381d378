#include <proj_experimental.h>

#include <cmath>
#include <utility>

#include "common/utf8.hpp"
#include "crs/geotiff_parts.hpp"

namespace tvx::crs::detail {
namespace {

// Semi-axes that differ by less than this (metres) name the same ellipsoid.
constexpr double kAxisTolerance = 1e-4;

}  // namespace

// Names come from the file's citations, which may hold any bytes: a WKT
// record carries UTF-8 text, and a double quote would end the name early.
std::string clean_name(std::string_view raw) {
  std::string latin1_as_utf8;
  if (!is_valid_utf8(raw)) {
    for (unsigned char c : raw) {
      if (c < 0x80) {
        latin1_as_utf8 += static_cast<char>(c);
      } else {
        latin1_as_utf8 += static_cast<char>(0xC0 | (c >> 6));
        latin1_as_utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    raw = latin1_as_utf8;
  }
  std::string out;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c == '"' ? '\'' : c;
  }
  return out;
}

// ESRI writes its names into one citation: "GCS Name = X|Datum = Y|...".
std::optional<std::string> citation_field(const std::optional<std::string>& citation,
                                          std::string_view field) {
  if (!citation) return std::nullopt;
  const std::string marker = std::string(field) + " = ";
  const auto at = citation->find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = citation->find('|', start);
  std::string value =
      clean_name(citation->substr(start, end == std::string::npos ? end : end - start));
  if (value.empty()) return std::nullopt;
  return value;
}

// A citation that is not in the ESRI form is the name itself.
std::optional<std::string> plain_citation(const std::optional<std::string>& citation) {
  if (!citation || citation->find(" = ") != std::string::npos) return std::nullopt;
  std::string name = clean_name(*citation);
  if (name.empty()) return std::nullopt;
  return name;
}

// The first name found, in order of preference.
std::string first_name(std::initializer_list<std::optional<std::string>> names,
                       std::string fallback) {
  for (const auto& n : names) {
    if (n) return *n;
  }
  return fallback;
}

std::string taken(char* text, const std::string& fallback) {
  detail::GeotiffText owned(text);
  return owned ? std::string(owned.get()) : fallback;
}

namespace {

bool same_axes(double a1, double b1, double a2, double b2) {
  return std::fabs(a1 - a2) <= kAxisTolerance && std::fabs(b1 - b2) <= kAxisTolerance;
}

// The ellipsoid that a datum code implies, to check the keys that override it.
std::optional<std::pair<double, double>> datum_axes(PJ_CONTEXT* ctx, int datum) {
  short ellipsoid = KvUserDefined;
  if (!GTIFGetDatumInfoEx(ctx, datum, nullptr, &ellipsoid) || !is_set(ellipsoid)) {
    return std::nullopt;
  }
  double a = 0.0;
  double b = 0.0;
  if (!GTIFGetEllipsoidInfoEx(ctx, ellipsoid, nullptr, &a, &b)) return std::nullopt;
  return std::pair{a, b};
}

Built user_defined_geographic(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d, PJ* cs) {
  if (!(d.SemiMajor > 0.0) || !(d.SemiMinor > 0.0) || d.SemiMinor > d.SemiMajor) {
    return unexpected(std::string("the ellipsoid is missing or invalid"));
  }
  const auto citation = keys.text(GeogCitationGeoKey);
  std::string ellipsoid_name = "unknown";
  std::optional<double> table_inverse_flattening;
  if (is_set(d.Ellipsoid)) {
    char* name = nullptr;
    double a = 0.0;
    double b = 0.0;
    if (GTIFGetEllipsoidInfoEx(ctx, d.Ellipsoid, &name, &a, &b)) {
      ellipsoid_name = taken(name, ellipsoid_name);
      if (!same_axes(a, b, d.SemiMajor, d.SemiMinor)) {
        return unexpected("the ellipsoid axes contradict ellipsoid EPSG:" + code_text(d.Ellipsoid));
      }
      // The table's inverse flattening, exact where one computed from the
      // axes would not be.
      PjPtr coded(proj_create_from_database(ctx, "EPSG", code_text(d.Ellipsoid).c_str(),
                                            PJ_CATEGORY_ELLIPSOID, 0, nullptr));
      double rf = 0.0;
      if (coded &&
          proj_ellipsoid_get_parameters(ctx, coded.get(), nullptr, nullptr, nullptr, &rf)) {
        table_inverse_flattening = rf;
      }
    } else {
      return unexpected("ellipsoid EPSG:" + code_text(d.Ellipsoid) + " is not known");
    }
  }
  ellipsoid_name = citation_field(citation, "Ellipsoid").value_or(ellipsoid_name);
  const std::string datum_name = citation_field(citation, "Datum")
                                     .value_or("Unknown based on " + ellipsoid_name + " ellipsoid");
  const std::string crs_name =
      first_name({citation_field(citation, "GCS Name"), plain_citation(citation)}, "unknown");

  double inverse_flattening = 0.0;
  if (auto rf = keys.number(GeogInvFlatteningGeoKey)) {
    inverse_flattening = *rf;
  } else if (table_inverse_flattening) {
    inverse_flattening = *table_inverse_flattening;
  } else if (d.SemiMinor < d.SemiMajor) {
    inverse_flattening = d.SemiMajor / (d.SemiMajor - d.SemiMinor);
  }
  std::string pm_name = d.PMLongToGreenwich == 0.0 ? "Greenwich" : "unknown";
  if (is_set(d.PM)) {
    char* name = nullptr;
    double offset = 0.0;
    if (GTIFGetPMInfoEx(ctx, d.PM, &name, &offset)) pm_name = taken(name, pm_name);
  }
  PjPtr crs(proj_create_geographic_crs(
      ctx, crs_name.c_str(), datum_name.c_str(), ellipsoid_name.c_str(), d.SemiMajor,
      inverse_flattening, pm_name.c_str(), d.PMLongToGreenwich, "degree", kDegreeInRadians, cs));
  if (!crs) return unexpected(std::string("PROJ refused the geographic system"));
  return crs;
}

}  // namespace

AngleUnit angle_unit(PJ_CONTEXT* ctx, const GTIFDefn& d) {
  AngleUnit unit;
  if (!is_set(d.UOMAngle)) return unit;
  char* name = nullptr;
  double degrees = 1.0;
  if (GTIFGetUOMAngleInfoEx(ctx, d.UOMAngle, &name, &degrees)) {
    unit.name = taken(name, unit.name);
    unit.radians = degrees * kDegreeInRadians;
  }
  return unit;
}

Built geographic_system(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d) {
  if (is_set(d.GCS)) {
    short datum = KvUserDefined;
    short pm = KvUserDefined;
    short angle = KvUserDefined;
    if (!GTIFGetGCSInfoEx(ctx, d.GCS, nullptr, &datum, &pm, &angle)) {
      return unexpected("geographic system EPSG:" + code_text(d.GCS) + " is not known");
    }
    if (d.Datum != datum) {
      return unexpected("datum EPSG:" + code_text(d.Datum) +
                        " contradicts geographic system EPSG:" + code_text(d.GCS));
    }
    if (auto axes = datum_axes(ctx, datum);
        axes && !same_axes(axes->first, axes->second, d.SemiMajor, d.SemiMinor)) {
      return unexpected("the ellipsoid keys contradict geographic system EPSG:" + code_text(d.GCS));
    }
    PjPtr crs(proj_create_from_database(ctx, "EPSG", code_text(d.GCS).c_str(), PJ_CATEGORY_CRS, 0,
                                        nullptr));
    if (!crs || proj_get_type(crs.get()) != PJ_TYPE_GEOGRAPHIC_2D_CRS) {
      return unexpected("geographic system EPSG:" + code_text(d.GCS) + " is not known");
    }
    return crs;
  }

  const AngleUnit unit = angle_unit(ctx, d);
  PjPtr cs(proj_create_ellipsoidal_2D_cs(ctx, PJ_ELLPS2D_LONGITUDE_LATITUDE, unit.name.c_str(),
                                         unit.radians));
  if (!cs) return unexpected(std::string("PROJ refused the angular unit"));
  if (!is_set(d.Datum)) return user_defined_geographic(ctx, keys, d, cs.get());

  if (auto axes = datum_axes(ctx, d.Datum);
      axes && !same_axes(axes->first, axes->second, d.SemiMajor, d.SemiMinor)) {
    return unexpected("the ellipsoid keys contradict datum EPSG:" + code_text(d.Datum));
  }
  PjPtr datum(proj_create_from_database(ctx, "EPSG", code_text(d.Datum).c_str(), PJ_CATEGORY_DATUM,
                                        0, nullptr));
  if (!datum) return unexpected("datum EPSG:" + code_text(d.Datum) + " is not known");
  const auto citation = keys.text(GeogCitationGeoKey);
  const std::string name =
      first_name({citation_field(citation, "GCS Name"), plain_citation(citation)},
                 proj_get_name(datum.get()) != nullptr ? proj_get_name(datum.get()) : "unknown");
  PjPtr crs(proj_create_geographic_crs_from_datum(ctx, name.c_str(), datum.get(), cs.get()));
  if (!crs) return unexpected(std::string("PROJ refused the geographic system"));
  return crs;
}

}  // namespace tvx::crs::detail
