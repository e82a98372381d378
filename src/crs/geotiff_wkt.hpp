#pragma once
// The WKT of a coordinate system that GeoTIFF keys describe by its parts (a
// user-defined projection, datum or ellipsoid) rather than by an EPSG code.
// Without it such a system could not travel into an output that carries WKT
// only. libgeotiff normalises the keys (parameter aliases, units, EPSG parts
// named by code); PROJ builds the system and writes its WKT.

#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "las/header.hpp"

namespace tvx::crs {

// Whether the header's coordinate system is given only by GeoTIFF keys that
// name no EPSG code the definition table knows: a key directory, no WKT
// record, and no such code. Only then is geotiff_keys_wkt needed.
bool needs_geotiff_translation(const las::LasHeader& header);

// The header's GeoTIFF key set as WKT 1 in the form the EPSG definition table
// gives (PROJ's WKT1_GDAL on one line), or the reason it cannot be made: keys
// that contradict each other, a method, model, unit or code that is not
// supported or not known, a missing parameter, a key of the wrong type or
// count, a value that is not finite or that no system has, or a damaged key
// directory. The text is the horizontal system alone: a vertical code among
// the keys is the caller's to carry (or to say it cannot).
Expected<std::string, std::string> geotiff_keys_wkt(const las::LasHeader& header);

}  // namespace tvx::crs
