/*
 * Builds WKT 1 text for a LAS header that carries GeoTIFF keys but no WKT record. The keys are
 * read and checked, libgeotiff turns them into a definition, and the model type decides between a
 * geographic and a projected system. A projected system's parameters are read from the keys in
 * their own units, or taken from the definition for a coded projection; both are then
 * range-checked and handed to PROJ in degrees, metres or unity. A datum shift to WGS 84 wraps the
 * result in a bound CRS. The written text is then read back to confirm that PROJ accepts it and
 * that the prime meridian survived.
 */
#include "crs/geotiff_wkt.hpp"

#include <geotiff/geovalues.h>
#include <proj_experimental.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/ascii.hpp"
#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/geotiff_key_checks.hpp"
#include "crs/geotiff_keyset.hpp"
#include "crs/geotiff_methods.hpp"
#include "crs/geotiff_parts.hpp"
#include "crs/proj_context.hpp"
#include "crs/resolve.hpp"

namespace tvx::crs {
namespace {

using detail::AngleUnit;
using detail::Built;
using detail::citation_field;
using detail::code_text;
using detail::first_name;
using detail::GeoKeySet;
using detail::is_set;
using detail::kDegreeInRadians;
using detail::LinearUnit;
using detail::number_text;
using detail::PjPtr;
using detail::plain_citation;
using detail::prime_meridian_degrees;
using detail::taken;

// Latitudes get the ±90 limit in impossible(); every other angle gets ±360.
bool is_latitude(int epsg_code) {
  switch (epsg_code) {
    case 8801:  // latitude of natural origin
    case 8811:  // latitude of projection centre
    case 8821:  // latitude of false origin
    case 8823:  // latitudes of the standard parallels
    case 8824:
      return true;
    default:
      return false;
  }
}

// A parameter as the keys give it, in degrees, metres or unity. Aliases of
// one parameter that disagree leave it unread.
Expected<std::optional<double>, std::string> key_parameter(const GeoKeySet& keys,
                                                           const detail::MethodParam& p,
                                                           const AngleUnit& angles,
                                                           const AngleUnit& azimuths,
                                                           const LinearUnit& length) {
  // `from` remembers which alias gave `raw`, so a disagreement names both keys.
  std::optional<double> raw;
  geokey_t from{};
  for (geokey_t k : detail::source_keys(p.key)) {
    const auto v = keys.number(k);
    if (!v) continue;
    // Equal repeats are accepted; for example a false easting of 500000 under one key and 400000
    // under an alias is refused.
    if (raw && *raw != *v) {
      return unexpected("keys " + code_text(from) + " and " + code_text(k) + " give \"" +
                        std::string(p.name) + "\" different values");
    }
    raw = v;
    from = k;
  }
  // An absent parameter is an empty value, not an error; the caller decides whether it may be
  // missing.
  if (!raw) return std::optional<double>{};
  switch (p.kind) {
    case detail::ParamKind::Angle: {
      // Only the azimuth is read in the azimuth unit; every other angle uses the geographic
      // angular unit.
      auto degrees = in_degrees(p.key == ProjAzimuthAngleGeoKey ? azimuths : angles, *raw);
      if (!degrees) return unexpected(std::move(degrees).error());
      return std::optional<double>(*degrees);
    }
    case detail::ParamKind::Length:
      // For example 1000 in a unit of 0.3048 metres becomes 304.8 metres.
      return std::optional<double>(*raw * length.metres);
    case detail::ParamKind::Scale:
      break;
  }
  // Scales have no unit and pass through unchanged.
  return raw;
}

std::optional<double> parameter_value(const GTIFDefn& d, geokey_t key) {
  // Bounded by both the stored count and the array size; the first matching slot wins.
  for (int i = 0; i < d.nParms && i < MAX_GTIF_PROJPARMS; ++i) {
    if (d.ProjParmId[i] == key) return d.ProjParm[i];
  }
  return std::nullopt;
}

// Values no projection has: NaN or infinity, a latitude past a pole, an
// angle of more than a turn, a scale that is not positive.
std::optional<std::string> impossible(const detail::MethodParam& p, double value) {
  const std::string name = "parameter \"" + std::string(p.name) + "\" ";
  if (!std::isfinite(value)) return name + "is not finite";
  switch (p.kind) {
    case detail::ParamKind::Angle:
      // For example 91 is refused as a latitude, while 200 is accepted as a longitude.
      if (std::fabs(value) > (is_latitude(p.epsg_code) ? 90.0 : 360.0)) {
        return name + number_text(value) + " degrees is impossible";
      }
      break;
    case detail::ParamKind::Scale:
      // Zero and negative scales are refused; NaN has already been refused above.
      if (!(value > 0.0)) return name + number_text(value) + " is not a positive scale";
      break;
    case detail::ParamKind::Length:
      break;
  }
  return std::nullopt;
}

Built projected(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d, const PJ* base,
                const AngleUnit& angles) {
  // A projected code that libgeotiff could not turn into a projection has nothing to build from.
  if (is_set(d.PCS) && !is_set(d.ProjCode)) {
    return unexpected("projected system EPSG:" + code_text(d.PCS) + " is not known");
  }
  if (!is_set(d.CTProjection)) return unexpected(std::string("no projection method is given"));
  // Only Mercator looks at this; the first standard parallel selects variant B.
  const bool mercator_parallel = keys.has(ProjStdParallel1GeoKey);
  const auto method = detail::geotiff_method(d.CTProjection, mercator_parallel);
  if (!method) {
    return unexpected("projection method " + code_text(d.CTProjection) + " is not supported");
  }
  const auto unit = projected_linear_unit(ctx, keys, d);
  if (!unit) return unexpected(unit.error());
  const auto azimuths = azimuth_unit(ctx, keys, angles);
  if (!azimuths) return unexpected(azimuths.error());
  // The parameters of a coded projection come from the database in degrees
  // and metres; those of the keys are read here in the keys' own units.
  const bool from_keys = keys.has(ProjCoordTransGeoKey);

  std::vector<PJ_PARAM_DESCRIPTION> params;
  std::vector<std::string> codes;
  // Holds the azimuth once read; in every method with a grid angle the azimuth comes first, so the
  // fallback below sees it.
  std::optional<double> azimuth;
  // Each `desc.code` points into a string in `codes`; reserving all `count` slots up front means
  // no push_back reallocates and leaves an earlier pointer dangling.
  codes.reserve(static_cast<std::size_t>(method->count));
  for (int i = 0; i < method->count; ++i) {
    const detail::MethodParam& p = method->params[static_cast<std::size_t>(i)];
    std::optional<double> value;
    if (from_keys) {
      auto read = key_parameter(keys, p, angles, *azimuths, *unit);
      if (!read) return unexpected(std::move(read).error());
      value = *read;
      // libgeotiff's reading: the grid angle defaults to the azimuth.
      if (!value && p.key == ProjRectifiedGridAngleGeoKey) value = azimuth;
    } else {
      // A coded projection's values come from libgeotiff's definition, already in degrees and
      // metres.
      value = parameter_value(d, p.key);
    }
    if (!value && !p.optional) {
      return unexpected("parameter \"" + std::string(p.name) + "\" is missing");
    }
    // Only the natural-origin scale defaults to 1; every other optional parameter defaults to 0.
    if (!value) value = p.key == ProjScaleAtNatOriginGeoKey ? 1.0 : 0.0;
    if (auto why = impossible(p, *value)) return unexpected(std::move(*why));
    // Recorded only after the range check, so the grid-angle fallback copies a valid azimuth.
    if (p.key == ProjAzimuthAngleGeoKey) azimuth = value;
    codes.push_back(code_text(p.epsg_code));
    PJ_PARAM_DESCRIPTION desc{};
    desc.name = p.name;
    desc.auth_name = "EPSG";
    desc.code = codes.back().c_str();
    desc.value = *value;
    // Values are already normalised, so each kind has a fixed unit and factor.
    switch (p.kind) {
      case detail::ParamKind::Angle:
        desc.unit_name = "degree";
        desc.unit_conv_factor = kDegreeInRadians;
        desc.unit_type = PJ_UT_ANGULAR;
        break;
      case detail::ParamKind::Length:
        desc.unit_name = "metre";
        desc.unit_conv_factor = 1.0;
        desc.unit_type = PJ_UT_LINEAR;
        break;
      case detail::ParamKind::Scale:
        desc.unit_name = "unity";
        desc.unit_conv_factor = 1.0;
        desc.unit_type = PJ_UT_SCALE;
        break;
    }
    params.push_back(desc);
  }
  const std::string method_code = code_text(method->epsg_code);
  // The conversion is named "unnamed"; the projected system's name is chosen from the citations
  // below.
  PjPtr conversion(proj_create_conversion(ctx, "unnamed", nullptr, nullptr, method->name, "EPSG",
                                          method_code.c_str(), static_cast<int>(params.size()),
                                          params.data()));
  if (!conversion) return unexpected(std::string("PROJ refused the projection parameters"));

  // The axes carry the projected linear unit, so coordinates stay in the file's unit, not metres.
  PjPtr cs(proj_create_cartesian_2D_cs(ctx, PJ_CART2D_EASTING_NORTHING, unit->name.c_str(),
                                       unit->metres));
  if (!cs) return unexpected(std::string("PROJ refused the linear unit"));

  const auto pcs_citation = keys.text(PCSCitationGeoKey);
  const auto gt_citation = keys.text(GTCitationGeoKey);
  // Preference: the PCS citation's "PCS Name" field, then that citation as a plain name, then the
  // same two from GTCitationGeoKey.
  const std::string name =
      first_name({citation_field(pcs_citation, "PCS Name"), plain_citation(pcs_citation),
                  citation_field(gt_citation, "PCS Name"), plain_citation(gt_citation)},
                 "unnamed");
  PjPtr crs(proj_create_projected_crs(ctx, name.c_str(), base, conversion.get(), cs.get()));
  if (!crs) return unexpected(std::string("PROJ refused the projected system"));
  return crs;
}

// Datum shifts no datum has: a translation that would move the Earth's
// centre out of the Earth, a rotation of more than a turn, a scale that is
// not positive. PROJ keeps such values but writes no TOWGS84 for them.
constexpr double kLargestTranslation = 1e7;      // metres
// 360 × 3600 arc-seconds, one turn.
constexpr double kLargestRotation = 1296000.0;   // arc-seconds
// A difference of -1e6 ppm makes the scale 1 + (-1e6 × 1e-6) = 0, so this magnitude is the limit.
constexpr double kLargestScaleDifference = 1e6;  // parts per million

std::optional<std::string> impossible_shift(const GTIFDefn& d) {
  static const char* const kParts[] = {
      "X-axis translation", "Y-axis translation", "Z-axis translation", "X-axis rotation",
      "Y-axis rotation",    "Z-axis rotation",    "scale difference"};
  for (int i = 0; i < d.TOWGS84Count && i < 7; ++i) {
    const double limit =
        i < 3 ? kLargestTranslation : (i < 6 ? kLargestRotation : kLargestScaleDifference);
    const double v = d.TOWGS84[i];
    // Translations and rotations may reach their limit; the scale difference must stay strictly
    // below it, which refuses exactly -1e6 ppm, a zero scale.
    const bool possible = i < 6 ? std::fabs(v) <= limit : std::fabs(v) < limit;
    if (!possible) {
      return "the datum shift's " + std::string(kParts[i]) + " " + number_text(v) +
             " is impossible";
    }
  }
  return std::nullopt;
}

// A datum shift to WGS 84 given by the keys (GeogTOWGS84GeoKey: three
// translations, or seven position-vector parameters as in WKT 1's TOWGS84)
// stays with the system as a bound CRS, which WKT 1 writes as TOWGS84.
Built with_datum_shift(PJ_CONTEXT* ctx, PjPtr crs, PJ* geographic, const GTIFDefn& d) {
  // No shift given: the system is returned as it is.
  if (d.TOWGS84Count == 0) return crs;
  if (d.TOWGS84Count != 3 && d.TOWGS84Count != 7) {
    return unexpected("the datum shift to WGS 84 has " + code_text(d.TOWGS84Count) +
                      " values, not 3 or 7");
  }
  if (auto why = impossible_shift(d)) return unexpected(std::move(*why));
  // The target is WGS 84 as EPSG:4326 from PROJ's database.
  PjPtr wgs84(proj_create_from_database(ctx, "EPSG", "4326", PJ_CATEGORY_CRS, 0, nullptr));
  if (!wgs84) return unexpected(std::string("WGS 84 is not known"));
  // Rotations are stated in arc-seconds, so PROJ gets the radians in one.
  constexpr double kArcSecond = kDegreeInRadians / 3600.0;
  static const char* const kCodes[] = {"8605", "8606", "8607", "8608", "8609", "8610", "8611"};
  static const char* const kNames[] = {
      "X-axis translation", "Y-axis translation", "Z-axis translation", "X-axis rotation",
      "Y-axis rotation",    "Z-axis rotation",    "Scale difference"};
  // Only the first `TOWGS84Count` entries are filled, and that count is passed to PROJ.
  PJ_PARAM_DESCRIPTION params[7];
  for (int i = 0; i < d.TOWGS84Count; ++i) {
    PJ_PARAM_DESCRIPTION& p = params[i];
    p = PJ_PARAM_DESCRIPTION{};
    p.name = kNames[i];
    p.auth_name = "EPSG";
    p.code = kCodes[i];
    p.value = d.TOWGS84[i];
    if (i < 3) {
      p.unit_name = "metre";
      p.unit_conv_factor = 1.0;
      p.unit_type = PJ_UT_LINEAR;
    } else if (i < 6) {
      p.unit_name = "arc-second";
      p.unit_conv_factor = kArcSecond;
      p.unit_type = PJ_UT_ANGULAR;
    } else {
      p.unit_name = "parts per million";
      p.unit_conv_factor = 1e-6;
      p.unit_type = PJ_UT_SCALE;
    }
  }
  // Three values are geocentric translations (EPSG 9603); seven are a position-vector
  // transformation (EPSG 9606).
  const bool translations = d.TOWGS84Count == 3;
  // The source is the geographic base, even when `crs` is projected; -1 leaves the accuracy
  // unknown.
  PjPtr shift(proj_create_transformation(
      ctx, "Transformation to WGS 84", nullptr, nullptr, geographic, wgs84.get(), nullptr,
      translations ? "Geocentric translations (geog2D domain)"
                   : "Position Vector transformation (geog2D domain)",
      "EPSG", translations ? "9603" : "9606", d.TOWGS84Count, params, -1.0));
  if (!shift) return unexpected(std::string("PROJ refused the datum shift to WGS 84"));
  PjPtr bound(proj_crs_create_bound_crs(ctx, crs.get(), wgs84.get(), shift.get()));
  if (!bound) return unexpected(std::string("PROJ refused the datum shift to WGS 84"));
  return bound;
}

// The text is read back: a reader must get a system from it, and the prime
// meridian the keys give (WKT 1 readers take it in the geographic system's
// unit while PROJ writes it in degrees).
std::optional<std::string> unread_wkt(PJ_CONTEXT* ctx, const PJ* base, const char* wkt,
                                      const AngleUnit& angles) {
  PjPtr read(proj_create(ctx, wkt));
  // PROJ must be able to read its own text back as a system.
  if (!read) return std::string("PROJ cannot read back the WKT it wrote for the keys");
  const double expected = prime_meridian_degrees(ctx, base);
  // A Greenwich meridian (0) needs no check; any other must come back within 1e-9 degrees of the
  // base's.
  if (expected != 0.0 && !(std::fabs(prime_meridian_degrees(ctx, read.get()) - expected) <= 1e-9)) {
    return "the prime meridian cannot be written in WKT 1 beside angles in " + angles.name;
  }
  return std::nullopt;
}

}  // namespace

bool needs_geotiff_translation(const las::LasHeader& header) {
  // Only a file with a GeoKey directory record and no WKT record is a candidate.
  if (!has_projection_record(header, kGeoKeyDirectoryRecordId) ||
      has_projection_record(header, kWktRecordId)) {
    return false;
  }
  const std::optional<std::uint16_t> code = detect_epsg(header);
  // Translation is needed when no EPSG code can be detected or the detected code has no known
  // definition.
  return !code || !epsg_definition(*code);
}

Expected<std::string, std::string> geotiff_keys_wkt(const las::LasHeader& header) {
  auto keys = read_geotiff_keys(header);
  if (!keys) return unexpected("the key records cannot be read: " + keys.error().message());
  const auto readable = detail::readable_keys(*keys);
  if (!readable) return unexpected(readable.error());
  auto set = GeoKeySet::create(*readable);
  if (!set) return unexpected(std::move(set).error());

  detail::Context& context = detail::thread_context();
  // Lookups of codes the keys may name in vain leave PROJ's complaints in the
  // thread's context; the answer here is the value, so none of them stays.
  struct ForgetErrors {
    detail::Context& context;
    ~ForgetErrors() { context.clear_error(); }
  } forget{context};
  PJ_CONTEXT* ctx = context.get();
  // libgeotiff's normalised definition; nothing at all means the keys describe no system.
  const std::optional<GTIFDefn> d = set->definition(ctx);
  if (!d) return unexpected(std::string("the keys describe no coordinate system"));

  const bool has_projection = is_set(d->CTProjection) || is_set(d->PCS);
  bool want_projected = false;
  switch (d->Model) {
    case ModelTypeProjected:
      want_projected = true;
      break;
    case ModelTypeGeographic:
      if (has_projection) {
        return unexpected(std::string("the model type is geographic but a projection is given"));
      }
      break;
    case ModelTypeGeocentric:
      return unexpected(std::string("geocentric systems are not supported"));
    default:
      // With no model type, at least a projection, a geographic code, a datum or an ellipsoid size
      // is required; a projection then makes the system projected.
      if (!has_projection && !is_set(d->GCS) && !is_set(d->Datum) && !(d->SemiMajor > 0.0)) {
        return unexpected(std::string("the keys describe no coordinate system"));
      }
      want_projected = has_projection;
      break;
  }

  const auto angles = detail::geographic_angle_unit(ctx, *set, *d);
  if (!angles) return unexpected(angles.error());
  // A packed unit is acceptable for a projected system, whose base is written in degrees, but not
  // as the unit of geographic coordinates.
  if (!want_projected && angles->packing != AngleUnit::Packing::None) {
    return unexpected(
        "the geographic system's coordinates are in sexagesimal unit, which WKT cannot state");
  }
  // The coordinates of a projected system are not angles: its base is
  // written in degrees, in which WKT 1 states the prime meridian too.
  Built base = geographic_system(ctx, *set, *d, *angles, want_projected ? AngleUnit{} : *angles);
  if (!base) return unexpected(std::move(base).error());
  // The base is cloned, not moved, because the datum shift and the read-back check still need it.
  Built crs = want_projected ? projected(ctx, *set, *d, base->get(), *angles)
                             : Built(PjPtr(proj_clone(ctx, base->get())));
  // A shift is applied to geographic and projected systems alike, always from the geographic base.
  if (crs) crs = with_datum_shift(ctx, std::move(crs).value(), base->get(), *d);
  if (!crs) return unexpected(std::move(crs).error());

  // Single-line WKT 1 in the GDAL flavour.
  const char* const options[] = {"MULTILINE=NO", nullptr};
  const char* wkt = proj_as_wkt(ctx, crs->get(), PJ_WKT1_GDAL, options);
  if (wkt == nullptr) return unexpected(std::string("PROJ cannot write the system as WKT"));
  if (auto why = unread_wkt(ctx, base->get(), wkt, *angles)) return unexpected(std::move(*why));
  // The returned text belongs to the PROJ object, so it is copied before `crs` is released.
  return std::string(wkt);
}

}  // namespace tvx::crs
