#pragma once
// What PROJ makes of a WKT text: whether it reads it as a coordinate system
// at all, whether that system is a vertical one, the horizontal part of a
// compound one; and the WKT of a system given as a PROJ.4 text. A text PROJ
// cannot read is no system to readers that use it, so every text the
// conversion composes is checked here before it is written.

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace tvx::crs {

// Whether PROJ reads the text (trailing NULs aside) as a coordinate system.
bool proj_reads_wkt(std::string_view wkt);

// Whether PROJ reads the text as a vertical coordinate system.
bool is_vertical_wkt(std::string_view wkt);

// The horizontal part of a compound system as one-line WKT 1 (the form of the
// EPSG definition table); nothing for a text that is not a compound system.
std::optional<std::string> compound_horizontal_wkt(std::string_view wkt);

// The one-line WKT 1 of the system a PROJ.4 text such as "+proj=utm
// +zone=10 +datum=WGS84" describes, or PROJ's reason when it has none.
Expected<std::string, std::string> proj4_wkt(std::string_view proj4);

}  // namespace tvx::crs
