#pragma once
// The EPSG codes a WKT text gives its own coordinate systems: the code of the
// horizontal system and of the vertical one, each taken from the authority
// element that belongs to that system itself. Codes of the parts a system is
// built from (its datum, unit, base system, projection method) are never
// reported as the system's code: reprojecting with a unit's or a datum's code
// would put the points somewhere else without a word.

#include <cstdint>
#include <optional>
#include <span>

namespace tvx::crs {

struct WktCodes {
  std::optional<std::uint16_t> horizontal;
  std::optional<std::uint16_t> vertical;
};

// Reads WKT 1 (PROJCS, GEOGCS, GEOCCS, COMPD_CS, VERT_CS with
// AUTHORITY["EPSG","n"]) and WKT 2 (PROJCRS, GEOGCRS, COMPOUNDCRS, VERTCRS ...
// with ID["EPSG",n]). The text is taken one character per byte; white space,
// NULs and commas around the elements do not matter, and whatever follows the
// last element is passed over. A code must be 1 to 65535.
WktCodes wkt_codes(std::span<const std::uint8_t> text);

}  // namespace tvx::crs
