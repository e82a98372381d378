#include <proj_experimental.h>

#include <cmath>
#include <cstdio>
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

// Sizes of a body a geographic system can sit on (metres): from a small moon
// to a giant planet.
constexpr double kSmallestSemiMajor = 1e3;
constexpr double kLargestSemiMajor = 1e8;

// The ellipsoid: axes the keys give in their geographic linear unit, else
// those of the ellipsoid or datum code libgeotiff looked up (in metres).
struct Axes {
  double a = 0.0;
  double b = 0.0;
  std::optional<double> inverse_flattening;  // as the keys give it
};

Expected<Axes, std::string> ellipsoid_axes(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                           const GTIFDefn& d) {
  Axes axes{d.SemiMajor, d.SemiMinor, std::nullopt};
  const auto major = keys.number(GeogSemiMajorAxisGeoKey);
  const auto minor = keys.number(GeogSemiMinorAxisGeoKey);
  const auto rf = keys.number(GeogInvFlatteningGeoKey);
  if (!major && !minor && !rf) return axes;
  auto unit = geographic_linear_unit(ctx, keys);
  if (!unit) return unexpected(std::move(unit).error());
  if (major) axes.a = *major * unit->metres;
  if (!(axes.a >= kSmallestSemiMajor && axes.a <= kLargestSemiMajor)) {
    return unexpected("the semi-major axis " + number_text(axes.a) + " m is not a plausible size");
  }
  if (rf) {
    // 0 is GeoTIFF's sphere; a flattening of 1 or more has no ellipsoid.
    if (*rf < 0.0 || (*rf > 0.0 && *rf <= 1.0)) {
      return unexpected("the inverse flattening " + number_text(*rf) + " is impossible");
    }
    axes.inverse_flattening = *rf;
    axes.b = *rf == 0.0 ? axes.a : axes.a * (1.0 - 1.0 / *rf);
    if (minor && std::fabs(*minor * unit->metres - axes.b) > kAxisTolerance) {
      return unexpected(std::string("the semi-minor axis contradicts the inverse flattening"));
    }
  } else if (minor) {
    axes.b = *minor * unit->metres;
  } else if (major) {
    // A semi-major axis alone keeps the flattening of the coded ellipsoid,
    // asked for afresh: libgeotiff has put the key's raw value, in the key's
    // own unit, in place of the coded semi-major axis.
    double coded_a = 0.0;
    double coded_b = 0.0;
    axes.b = d.Ellipsoid != KvUserDefined &&
                     GTIFGetEllipsoidInfoEx(ctx, d.Ellipsoid, nullptr, &coded_a, &coded_b) &&
                     coded_a > 0.0
                 ? axes.a * coded_b / coded_a
                 : 0.0;
  }
  if (!(axes.b > 0.0 && axes.b <= axes.a)) {
    return unexpected("the semi-minor axis " + number_text(axes.b) + " m is impossible");
  }
  return axes;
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

struct PrimeMeridian {
  std::string name = "Greenwich";
  double degrees = 0.0;
};

// A coded prime meridian from the database (libgeotiff gives its longitude in
// degrees), else GeogPrimeMeridianLongGeoKey in the geographic angular unit.
Expected<PrimeMeridian, std::string> prime_meridian(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                                    const GTIFDefn& d, const AngleUnit& angles) {
  PrimeMeridian pm;
  if (is_set(d.PM)) {
    char* name = nullptr;
    if (!GTIFGetPMInfoEx(ctx, d.PM, &name, &pm.degrees)) {
      return unexpected("prime meridian EPSG:" + code_text(d.PM) + " is not known");
    }
    pm.name = taken(name, "unknown");
  } else if (const auto raw = keys.number(GeogPrimeMeridianLongGeoKey)) {
    auto degrees = in_degrees(angles, *raw);
    if (!degrees) return unexpected(std::move(degrees).error());
    pm.degrees = *degrees;
    if (pm.degrees != 0.0) pm.name = "unknown";
  }
  if (!(std::fabs(pm.degrees) <= 180.0)) {
    return unexpected("the prime meridian " + number_text(pm.degrees) + " degrees is impossible");
  }
  return pm;
}

Built user_defined_geographic(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d,
                              const Axes& axes, const AngleUnit& angles, const AngleUnit& unit,
                              PJ* cs) {
  if (!(axes.a > 0.0) || !(axes.b > 0.0) || axes.b > axes.a) {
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
      if (!same_axes(a, b, axes.a, axes.b)) {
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
  if (axes.inverse_flattening) {
    inverse_flattening = *axes.inverse_flattening;
  } else if (table_inverse_flattening) {
    inverse_flattening = *table_inverse_flattening;
  } else if (axes.b < axes.a) {
    inverse_flattening = axes.a / (axes.a - axes.b);
  }
  auto pm = prime_meridian(ctx, keys, d, angles);
  if (!pm) return unexpected(std::move(pm).error());
  // The prime meridian is given in the system's own angular unit.
  PjPtr crs(proj_create_geographic_crs(
      ctx, crs_name.c_str(), datum_name.c_str(), ellipsoid_name.c_str(), axes.a, inverse_flattening,
      pm->name.c_str(), pm->degrees * kDegreeInRadians / unit.radians, unit.name.c_str(),
      unit.radians, cs));
  if (!crs) return unexpected(std::string("PROJ refused the geographic system"));
  return crs;
}

// A system made from a code keeps the code's prime meridian; keys that give
// another one are not to be dropped silently.
Built keeping_keys_meridian(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d,
                            const AngleUnit& angles, PjPtr crs, const std::string& code) {
  if (!keys.has(GeogPrimeMeridianGeoKey) && !keys.has(GeogPrimeMeridianLongGeoKey)) return crs;
  auto pm = prime_meridian(ctx, keys, d, angles);
  if (!pm) return unexpected(std::move(pm).error());
  if (!(std::fabs(pm->degrees - prime_meridian_degrees(ctx, crs.get())) <= 1e-9)) {
    return unexpected("the prime meridian keys contradict " + code);
  }
  return crs;
}

}  // namespace

double prime_meridian_degrees(PJ_CONTEXT* ctx, const PJ* crs) {
  PjPtr pm(proj_get_prime_meridian(ctx, crs));
  double longitude = 0.0;
  double radians = 0.0;
  if (!pm || !proj_prime_meridian_get_parameters(ctx, pm.get(), &longitude, &radians, nullptr)) {
    return std::nan("");
  }
  return longitude * radians / kDegreeInRadians;
}

Built geographic_system(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d,
                        const AngleUnit& angles, const AngleUnit& unit) {
  auto axes = ellipsoid_axes(ctx, keys, d);
  if (!axes) return unexpected(std::move(axes).error());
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
    if (auto coded = datum_axes(ctx, datum);
        coded && !same_axes(coded->first, coded->second, axes->a, axes->b)) {
      return unexpected("the ellipsoid keys contradict geographic system EPSG:" + code_text(d.GCS));
    }
    PjPtr crs(proj_create_from_database(ctx, "EPSG", code_text(d.GCS).c_str(), PJ_CATEGORY_CRS, 0,
                                        nullptr));
    if (!crs || proj_get_type(crs.get()) != PJ_TYPE_GEOGRAPHIC_2D_CRS) {
      return unexpected("geographic system EPSG:" + code_text(d.GCS) + " is not known");
    }
    return keeping_keys_meridian(ctx, keys, d, angles, std::move(crs),
                                 "geographic system EPSG:" + code_text(d.GCS));
  }

  PjPtr cs(proj_create_ellipsoidal_2D_cs(ctx, PJ_ELLPS2D_LONGITUDE_LATITUDE, unit.name.c_str(),
                                         unit.radians));
  if (!cs) return unexpected(std::string("PROJ refused the angular unit"));
  if (!is_set(d.Datum)) return user_defined_geographic(ctx, keys, d, *axes, angles, unit, cs.get());

  if (auto coded = datum_axes(ctx, d.Datum);
      coded && !same_axes(coded->first, coded->second, axes->a, axes->b)) {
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
  return keeping_keys_meridian(ctx, keys, d, angles, std::move(crs),
                               "datum EPSG:" + code_text(d.Datum));
}

}  // namespace tvx::crs::detail
