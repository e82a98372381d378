#pragma once
// GeoTIFF coordinate transformations (ProjCoordTransGeoKey values) and the
// EPSG methods PROJ knows them by, with the parameters of each as libgeotiff
// normalises them: angles in degrees, false eastings and northings in metres.

#include <geotiff/geokeys.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tvx::crs::detail {

enum class ParamKind { Angle, Length, Scale };

struct MethodParam {
  int epsg_code;
  const char* name;
  geokey_t key;  // the GeoKey libgeotiff files the normalised value under
  ParamKind kind;
  // False easting and northing have the customary default 0 (and libgeotiff
  // supplies the one or two other defaults marked so); the other parameters
  // define the projection and must be given.
  bool optional = false;
};

struct GeoTiffMethod {
  int ct_code;  // ProjCoordTransGeoKey value
  int epsg_code;
  const char* name;
  std::array<MethodParam, 7> params;  // the first `count` are used
  int count;
};

// The method for a ProjCoordTransGeoKey value; Mercator depends on whether
// the keys give a standard parallel (variant B) or a scale (variant A).
std::optional<GeoTiffMethod> geotiff_method(int ct_code, bool mercator_has_parallel);

// The keys a file may give a parameter under (libgeotiff accepts aliases for
// origins, false eastings and northings); none of them present means the
// parameter is missing.
std::span<const geokey_t> source_keys(geokey_t normalised_key);

}  // namespace tvx::crs::detail
