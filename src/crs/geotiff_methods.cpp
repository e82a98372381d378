/*
 * Maps each supported GeoTIFF coordinate transformation code to an EPSG method: its code, its name
 * and an ordered list of parameters. Each parameter carries its EPSG identity, the normalised
 * GeoKey that libgeotiff files its value under, its kind and whether it may be absent. The lists
 * come from a few shared parameter constants, and some cases copy a constant and change its EPSG
 * code, name or key. source_keys then widens one normalised key into every alias key a file may
 * use, so a caller reads a parameter by trying each alias of `params[i].key` for the first `count`
 * entries.
 */
#include "crs/geotiff_methods.hpp"

#include <geotiff/geovalues.h>

namespace tvx::crs::detail {
namespace {

// One-letter aliases keep each row of the parameter table on one or two lines.
constexpr ParamKind A = ParamKind::Angle;
constexpr ParamKind L = ParamKind::Length;
constexpr ParamKind S = ParamKind::Scale;

// Only entries with the final `true` may be absent; the projected-system builder gives them 0,
// except the natural-origin scale, which it gives 1.
constexpr MethodParam kFalseEasting{8806, "False easting", ProjFalseEastingGeoKey, L, true};
constexpr MethodParam kFalseNorthing{8807, "False northing", ProjFalseNorthingGeoKey, L, true};
constexpr MethodParam kNatLat{8801, "Latitude of natural origin", ProjNatOriginLatGeoKey, A};
constexpr MethodParam kNatLong{8802, "Longitude of natural origin", ProjNatOriginLongGeoKey, A};
constexpr MethodParam kNatScale{8805, "Scale factor at natural origin", ProjScaleAtNatOriginGeoKey,
                                S};
// Keeps the EPSG natural-origin identity but reads the centre-latitude key; source_keys puts both
// keys in one alias list, so a file giving either supplies the value.
constexpr MethodParam kCentreLatAsNat{8801, "Latitude of natural origin", ProjCenterLatGeoKey, A};
constexpr MethodParam kCentreLongAsNat{8802, "Longitude of natural origin", ProjCenterLongGeoKey,
                                       A};
constexpr MethodParam kParallel1{8823, "Latitude of 1st standard parallel", ProjStdParallel1GeoKey,
                                 A};
constexpr MethodParam kParallel2{8824, "Latitude of 2nd standard parallel", ProjStdParallel2GeoKey,
                                 A};
// Same key as kCentreLatAsNat, but under the EPSG identity of the projection centre, for the
// oblique methods.
constexpr MethodParam kCentreLat{8811, "Latitude of projection centre", ProjCenterLatGeoKey, A};
constexpr MethodParam kCentreLong{8812, "Longitude of projection centre", ProjCenterLongGeoKey, A};
constexpr MethodParam kAzimuth{8813, "Azimuth of initial line", ProjAzimuthAngleGeoKey, A};
// libgeotiff takes the azimuth when the file gives no grid angle.
constexpr MethodParam kGridAngle{8814, "Angle from Rectified to Skew Grid",
                                 ProjRectifiedGridAngleGeoKey, A, true};
constexpr MethodParam kCentreScale{8815, "Scale factor on initial line", ProjScaleAtCenterGeoKey,
                                   S};
// Normalised under the plain false-easting key; its alias list also holds
// ProjFalseOriginEastingGeoKey, so both spellings are read, and two that disagree are refused.
constexpr MethodParam kFalseOriginEasting{8826, "Easting at false origin", ProjFalseEastingGeoKey,
                                          L, true};
constexpr MethodParam kFalseOriginNorthing{8827, "Northing at false origin",
                                           ProjFalseNorthingGeoKey, L, true};

// Five parameters, and `count` is 5 to match; the remaining two slots of the seven-element array
// are value-initialised and never read.
GeoTiffMethod natural_origin(int ct, int epsg, const char* name) {
  return {ct, epsg, name, {kNatLat, kNatLong, kNatScale, kFalseEasting, kFalseNorthing}, 5};
}

// Methods whose origin libgeotiff files under the centre keys but whose EPSG parameters are the
// natural-origin ones; four parameters, no scale.
GeoTiffMethod centre_origin(int ct, int epsg, const char* name) {
  return {ct, epsg, name, {kCentreLatAsNat, kCentreLongAsNat, kFalseEasting, kFalseNorthing}, 4};
}

}  // namespace

// Returns nullopt for any code not listed. `mercator_has_parallel` is consulted only for
// CT_Mercator.
std::optional<GeoTiffMethod> geotiff_method(int ct_code, bool mercator_has_parallel) {
  switch (ct_code) {
    case CT_TransverseMercator:
      return natural_origin(ct_code, 9807, "Transverse Mercator");
    case CT_TransvMercator_SouthOriented:
      return natural_origin(ct_code, 9808, "Transverse Mercator (South Orientated)");
    case CT_LambertConfConic_1SP:
      return natural_origin(ct_code, 9801, "Lambert Conic Conformal (1SP)");
    case CT_ObliqueStereographic:
      return natural_origin(ct_code, 9809, "Oblique Stereographic");
    case CT_PolarStereographic: {
      // The new key changes nothing when reading keys, since both longitude keys share one alias
      // list. It matters for a coded projection, whose value is looked up in libgeotiff's
      // definition by exactly this key.
      MethodParam pole_long = kNatLong;
      pole_long.key = ProjStraightVertPoleLongGeoKey;
      return GeoTiffMethod{ct_code,
                           9810,
                           "Polar Stereographic (variant A)",
                           {kNatLat, pole_long, kNatScale, kFalseEasting, kFalseNorthing},
                           5};
    }
    case CT_Mercator:
      // Variant B takes the first standard parallel in place of a latitude and a scale, so it has
      // four parameters.
      if (mercator_has_parallel) {
        return GeoTiffMethod{ct_code,
                             9805,
                             "Mercator (variant B)",
                             {kParallel1, kNatLong, kFalseEasting, kFalseNorthing},
                             4};
      } else {
        // Marked optional because the builder fills a missing ProjScaleAtNatOriginGeoKey with 1,
        // the scale that leaves variant A unscaled.
        MethodParam scale = kNatScale;
        scale.optional = true;  // 1 when neither scale nor parallel is given
        return GeoTiffMethod{ct_code,
                             9804,
                             "Mercator (variant A)",
                             {kNatLat, kNatLong, scale, kFalseEasting, kFalseNorthing},
                             5};
      }
    // The origin is renamed and renumbered to the EPSG false-origin parameters and also given the
    // false-origin keys, so a coded definition is searched under those keys.
    case CT_LambertConfConic_2SP: {
      MethodParam lat = kNatLat;
      lat.epsg_code = 8821;
      lat.name = "Latitude of false origin";
      lat.key = ProjFalseOriginLatGeoKey;
      MethodParam lon = kNatLong;
      lon.epsg_code = 8822;
      lon.name = "Longitude of false origin";
      lon.key = ProjFalseOriginLongGeoKey;
      return GeoTiffMethod{
          ct_code,
          9802,
          "Lambert Conic Conformal (2SP)",
          {lat, lon, kParallel1, kParallel2, kFalseOriginEasting, kFalseOriginNorthing},
          6};
    }
    // Renamed and renumbered like the 2SP case, but the keys stay the natural-origin ones; when
    // reading keys, the alias lists still find a false-origin key.
    case CT_AlbersEqualArea: {
      MethodParam lat = kNatLat;
      lat.epsg_code = 8821;
      lat.name = "Latitude of false origin";
      MethodParam lon = kNatLong;
      lon.epsg_code = 8822;
      lon.name = "Longitude of false origin";
      return GeoTiffMethod{
          ct_code,
          9822,
          "Albers Equal Area",
          {lat, lon, kParallel1, kParallel2, kFalseOriginEasting, kFalseOriginNorthing},
          6};
    }
    // Seven parameters, the only methods that fill the whole array. The azimuth comes before the
    // grid angle, and the builder relies on that order to default the grid angle to the azimuth.
    case CT_ObliqueMercator:
      return GeoTiffMethod{ct_code,
                           9812,
                           "Hotine Oblique Mercator (variant A)",
                           {kCentreLat, kCentreLong, kAzimuth, kGridAngle, kCentreScale,
                            kFalseEasting, kFalseNorthing},
                           7};
    // Differs from variant A only in the EPSG identity of the easting and northing. The keys stay
    // the false ones, whose alias lists include the centre easting and northing keys.
    case CT_HotineObliqueMercatorAzimuthCenter: {
      MethodParam easting = kFalseEasting;
      easting.epsg_code = 8816;
      easting.name = "Easting at projection centre";
      MethodParam northing = kFalseNorthing;
      northing.epsg_code = 8817;
      northing.name = "Northing at projection centre";
      return GeoTiffMethod{
          ct_code,
          9815,
          "Hotine Oblique Mercator (variant B)",
          {kCentreLat, kCentreLong, kAzimuth, kGridAngle, kCentreScale, easting, northing},
          7};
    }
    // The same parameters as variant A except the grid angle, so six.
    case CT_ObliqueMercator_Laborde:
      return GeoTiffMethod{
          ct_code,
          9813,
          "Laborde Oblique Mercator",
          {kCentreLat, kCentreLong, kAzimuth, kCentreScale, kFalseEasting, kFalseNorthing},
          6};
    // Cassini-Soldner and Polyconic have no scale parameter; both use the natural origin and false
    // easting and northing.
    case CT_CassiniSoldner:
      return GeoTiffMethod{
          ct_code, 9806, "Cassini-Soldner", {kNatLat, kNatLong, kFalseEasting, kFalseNorthing}, 4};
    case CT_Polyconic:
      return GeoTiffMethod{ct_code,
                           9818,
                           "American Polyconic",
                           {kNatLat, kNatLong, kFalseEasting, kFalseNorthing},
                           4};
    case CT_LambertAzimEqualArea:
      return centre_origin(ct_code, 9820, "Lambert Azimuthal Equal Area");
    case CT_NewZealandMapGrid:
      return centre_origin(ct_code, 9811, "New Zealand Map Grid");
    case CT_Orthographic:
      return centre_origin(ct_code, 9840, "Orthographic");
    // The first standard parallel stands where other methods have a latitude of origin.
    case CT_CylindricalEqualArea:
      return GeoTiffMethod{ct_code,
                           9835,
                           "Lambert Cylindrical Equal Area",
                           {kParallel1, kNatLong, kFalseEasting, kFalseNorthing},
                           4};
    // Reading the longitude under the centre key lets a coded definition be searched there. For
    // keys it changes nothing, since all longitude keys share one alias list.
    case CT_Equirectangular: {
      MethodParam lon = kNatLong;
      lon.key = ProjCenterLongGeoKey;
      return GeoTiffMethod{ct_code,
                           1028,
                           "Equidistant Cylindrical",
                           {kParallel1, lon, kFalseEasting, kFalseNorthing},
                           4};
    }
    // The caller turns nullopt into a "not supported" error.
    default:
      return std::nullopt;
  }
}

// The returned spans point at function-local static arrays, so they stay valid after return. Every
// key of one group maps to the same list, in a fixed order; for example both
// ProjFalseEastingGeoKey and ProjCenterEastingGeoKey give all three easting keys. A key outside
// these groups gets an empty span, so nothing is read and the parameter counts as missing.
std::span<const geokey_t> source_keys(geokey_t normalised_key) {
  static constexpr geokey_t kLatitudes[] = {ProjNatOriginLatGeoKey, ProjFalseOriginLatGeoKey,
                                            ProjCenterLatGeoKey};
  static constexpr geokey_t kLongitudes[] = {ProjNatOriginLongGeoKey, ProjFalseOriginLongGeoKey,
                                             ProjCenterLongGeoKey, ProjStraightVertPoleLongGeoKey};
  static constexpr geokey_t kScales[] = {ProjScaleAtNatOriginGeoKey, ProjScaleAtCenterGeoKey};
  static constexpr geokey_t kEastings[] = {ProjFalseEastingGeoKey, ProjCenterEastingGeoKey,
                                           ProjFalseOriginEastingGeoKey};
  static constexpr geokey_t kNorthings[] = {ProjFalseNorthingGeoKey, ProjCenterNorthingGeoKey,
                                            ProjFalseOriginNorthingGeoKey};
  static constexpr geokey_t kParallel1[] = {ProjStdParallel1GeoKey};
  static constexpr geokey_t kParallel2[] = {ProjStdParallel2GeoKey};
  static constexpr geokey_t kAzimuth[] = {ProjAzimuthAngleGeoKey};
  static constexpr geokey_t kGridAngle[] = {ProjRectifiedGridAngleGeoKey};
  // Each group's case labels mirror the members of its array, so any key inside a group maps back
  // to the whole group.
  switch (normalised_key) {
    case ProjNatOriginLatGeoKey:
    case ProjFalseOriginLatGeoKey:
    case ProjCenterLatGeoKey:
      return kLatitudes;
    case ProjNatOriginLongGeoKey:
    case ProjFalseOriginLongGeoKey:
    case ProjCenterLongGeoKey:
    case ProjStraightVertPoleLongGeoKey:
      return kLongitudes;
    case ProjScaleAtNatOriginGeoKey:
    case ProjScaleAtCenterGeoKey:
      return kScales;
    case ProjFalseEastingGeoKey:
    case ProjCenterEastingGeoKey:
    case ProjFalseOriginEastingGeoKey:
      return kEastings;
    case ProjFalseNorthingGeoKey:
    case ProjCenterNorthingGeoKey:
    case ProjFalseOriginNorthingGeoKey:
      return kNorthings;
    case ProjStdParallel1GeoKey:
      return kParallel1;
    case ProjStdParallel2GeoKey:
      return kParallel2;
    case ProjAzimuthAngleGeoKey:
      return kAzimuth;
    case ProjRectifiedGridAngleGeoKey:
      return kGridAngle;
    default:
      return {};
  }
}

}  // namespace tvx::crs::detail
