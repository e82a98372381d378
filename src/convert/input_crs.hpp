#pragma once
// What the input's own CRS records say, as the output CRS decision needs it:
// the vertical system they name, and what an output that keeps them carries.

#include <cstdint>
#include <optional>
#include <string>

#include "las/header.hpp"

namespace tvx::convert {

// A vertical system the input's records name: its EPSG code, or none for one
// without a code (GeoTIFF's user-defined 32767, a WKT vertical part without
// an authority code).
struct DeclaredVertical {
  std::optional<std::uint16_t> code;
};

// The input's vertical system: from its WKT record when it has one (which
// decides alone, as for the CRS reader), else from the vertical key of its
// GeoTIFF keys; nothing when they name none (key value 0 or no key).
std::optional<DeclaredVertical> declared_vertical(const las::LasHeader& header);

// What an output that keeps the input's CRS records carries, for a warning:
// "the output carries {name}" (its WKT record, or the system its GeoTIFF code
// names, which the writer turns into WKT), "the output keeps only the input's
// WKT copy under \"liblas\"", or "the output has no coordinate system".
std::string kept_records_carry(const las::LasHeader& header);

}  // namespace tvx::convert
