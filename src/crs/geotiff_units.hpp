#pragma once
// The units GeoTIFF keys state their values in, and those values converted.
// Every unit is the one the keys name: a code PROJ's database knows as a unit
// of the right kind, a size of the file's own (user-defined), or one of the
// sexagesimal codes whose numbers pack degrees, minutes and seconds into the
// digits. A code that is not known, of the wrong kind, or a size that is not
// a positive number makes the values unreadable instead of metres or degrees.

#include <geotiff/geo_normalize.h>
#include <proj.h>

#include <string>

#include "common/expected.hpp"
#include "crs/geotiff_keyset.hpp"

namespace tvx::crs::detail {

inline constexpr double kDegreeInRadians = 0.0174532925199433;

struct AngleUnit {
  enum class Packing { None, Dms, Dm, DmsWhole };
  std::string name = "degree";
  double radians = kDegreeInRadians;  // one unit; a degree for packed units
  Packing packing = Packing::None;
};

struct LinearUnit {
  std::string name = "metre";
  double metres = 1.0;
};

// The geographic system's angular unit: GeogAngularUnitsGeoKey (with
// GeogAngularUnitSizeGeoKey for a unit of the file's own), else the unit of
// the geographic system's code, else degrees.
Expected<AngleUnit, std::string> geographic_angle_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                                       const GTIFDefn& d);

// The unit of azimuths: GeogAzimuthUnitsGeoKey, else the angular unit.
Expected<AngleUnit, std::string> azimuth_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                              const AngleUnit& angles);

// The projected system's unit: ProjLinearUnitsGeoKey (or its size), else
// the unit of the projected system's code, else GeogLinearUnitsGeoKey, else
// metres.
Expected<LinearUnit, std::string> projected_linear_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                                        const GTIFDefn& d);

// The unit of the ellipsoid's axes: GeogLinearUnitsGeoKey (or its size),
// else metres.
Expected<LinearUnit, std::string> geographic_linear_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys);

// A value as a reason names it: ten significant digits.
std::string number_text(double value);

// An angle in the unit, in degrees; a packed number whose minutes or
// seconds reach 60 is refused.
Expected<double, std::string> in_degrees(const AngleUnit& unit, double value);

}  // namespace tvx::crs::detail
