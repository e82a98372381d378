#pragma once
// The stored form of each GeoTIFF key the translation reads. libgeotiff reads
// a key of another type or count as absent (a parallel stored as a SHORT
// becomes 0) or cuts it short (a datum shift of 8 values loses one), so keys
// whose form is not the one their meaning needs are refused before it sees
// them, as are duplicated keys and numbers that are not finite.

#include <optional>
#include <span>
#include <string>

#include "crs/crs_reader.hpp"

namespace tvx::crs::detail {

// Why the keys cannot be read exactly, or nothing when each key the
// translation reads has its own form.
std::optional<std::string> unreadable_key(std::span<const GeoTiffKey> keys);

}  // namespace tvx::crs::detail
