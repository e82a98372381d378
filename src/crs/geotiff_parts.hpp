#pragma once
// The pieces the GeoTIFF translation shares: names taken from the keys'
// citations and libgeotiff's lookups, units, and the geographic system the
// keys describe.

#include <geotiff/geovalues.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "crs/geotiff_keyset.hpp"
#include "crs/geotiff_units.hpp"
#include "crs/proj_context.hpp"

namespace tvx::crs::detail {

using Built = Expected<PjPtr, std::string>;

inline std::string code_text(int code) { return std::to_string(code); }

// A code field of libgeotiff's definition that names something.
inline bool is_set(int code) { return code != KvUserDefined && code > 0; }

// A name from the file, as UTF-8 without control characters or double quotes.
std::string clean_name(std::string_view raw);

// One field of an ESRI citation ("GCS Name = X|Datum = Y|..."), cleaned.
std::optional<std::string> citation_field(const std::optional<std::string>& citation,
                                          std::string_view field);

// A citation that is not in the ESRI form, as a name.
std::optional<std::string> plain_citation(const std::optional<std::string>& citation);

// The first name found, in order of preference.
std::string first_name(std::initializer_list<std::optional<std::string>> names,
                       std::string fallback);

// Text libgeotiff allocated, taken over; the fallback when there is none.
std::string taken(char* text, const std::string& fallback);

// The longitude of a system's prime meridian in degrees (NaN when PROJ
// gives none).
double prime_meridian_degrees(PJ_CONTEXT* ctx, const PJ* crs);

// The geographic system the keys describe: an EPSG code, a coded datum, or
// an ellipsoid of their own; the keys' angles are read in `angles`, and the
// system's coordinates are in `unit` unless the code names one. Fails where
// keys contradict the code they refine, leave the ellipsoid out or give it,
// or the prime meridian, an impossible size.
Built geographic_system(PJ_CONTEXT* ctx, const GeoKeySet& keys, const GTIFDefn& d,
                        const AngleUnit& angles, const AngleUnit& unit);

}  // namespace tvx::crs::detail
