#pragma once
// The stored form of each GeoTIFF key the translation reads. libgeotiff reads
// a key of another type or count as absent (a parallel stored as a SHORT
// becomes 0) or cuts it short (a datum shift of 8 values loses one), so keys
// whose form is not the one their meaning needs are refused before it sees
// them, as are keys given twice with different values and numbers that are
// not finite.

#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "crs/crs_reader.hpp"

namespace tvx::crs::detail {

// The keys as the translation reads them: a key repeated with the same value
// once, a citation that is not a text (it only names the system) left out;
// or why they cannot be read exactly.
Expected<std::vector<GeoTiffKey>, std::string> readable_keys(std::span<const GeoTiffKey> keys);

}  // namespace tvx::crs::detail
