#pragma once
// The EPSG definition table: for the EPSG code of a horizontal coordinate
// reference system (geographic 2D or projected) it gives a PROJ.4 parameter
// string and a one-line WKT1 text in the GDAL flavour. It is a read-only layer
// over the EPSG registry that ships with PROJ (proj.db); nothing goes to the
// network. Vertical, compound, geocentric and 3D systems are not in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvx::crs {

struct EpsgDefinition {
  std::string proj4;  // e.g. "+proj=utm +zone=16 +datum=NAD83 +units=m +no_defs"
  std::string wkt;    // e.g. PROJCS["NAD83 / UTM zone 16N",...,AUTHORITY["EPSG","26916"]]
};

// Name of the table, for messages that say where a code was looked for.
inline constexpr std::string_view EPSG_DEFINITION_TABLE_NAME = "the PROJ EPSG database";

// The definition of `code`, or nothing when the table does not have it.
// Answers are cached for the life of the process; any thread may call this.
std::optional<EpsgDefinition> epsg_definition(std::uint16_t code);

}  // namespace tvx::crs
