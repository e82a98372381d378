/*
 * Resolves the units GeoTIFF keys name and converts values stated in them. A user-defined size
 * must lie in a fixed range. The sexagesimal codes stay degrees with a packing tag, and any other
 * code must be a unit of the right category in PROJ's database. The public lookups apply the
 * fallbacks of each key (keys, then libgeotiff's coded definition, then degrees or metres).
 * in_degrees unpacks packed numbers by printing them and splitting their digits.
 */
#include "crs/geotiff_units.hpp"

#include "crs/geotiff_parts.hpp"

#include <geotiff/geovalues.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tvx::crs::detail {
namespace {

using Unit = Expected<AngleUnit, std::string>;

// NaN and infinities fail isfinite, so they are never positive sizes.
bool positive_size(double v) { return std::isfinite(v) && v > 0.0; }

// Sizes no unit of a coordinate has. Past them a size loses its digits (a
// subnormal number) or makes the values it converts lose theirs.
constexpr double kSmallestLinearUnit = 1e-9;  // metres
// Up to a million kilometres per unit; with the lower bound of a nanometre this keeps converted
// coordinates within a double's precision.
constexpr double kLargestLinearUnit = 1e9;
constexpr double kSmallestAngularUnit = 1e-12;             // radians
// A full turn, 2π radians; a larger angular unit would make every value more than a turn.
constexpr double kLargestAngularUnit = 6.283185307179586;  // a turn

// Both bounds are inclusive; for example an angular size of 1e-13 radians is below 1e-12 and
// yields a reason naming that size.
std::optional<std::string> impossible_size(std::string_view kind, double size, double smallest,
                                           double largest) {
  if (size >= smallest && size <= largest) return std::nullopt;
  return "the user-defined " + std::string(kind) + " unit's size " + number_text(size) +
         " is impossible";
}

// A unit of PROJ's database of the given category ("angular", "linear"),
// its size in radians or metres. Rates ("metres per year") are not units of
// a coordinate.
std::optional<std::pair<std::string, double>> database_unit(PJ_CONTEXT* ctx, int code,
                                                            std::string_view category) {
  // PROJ's database takes the code as text, with "EPSG" as the authority.
  const std::string text = code_text(code);
  const char* name = nullptr;
  const char* found_category = nullptr;
  double factor = 0.0;
  if (!proj_uom_get_info_from_database(ctx, "EPSG", text.c_str(), &name, &factor,
                                       &found_category)) {
    return std::nullopt;
  }
  // Refuses a unit of another category (a linear code where an angle is wanted), a unit without a
  // name or a usable factor, and rates, which are recognised by " per " in the name.
  if (found_category == nullptr || category != found_category || name == nullptr ||
      !positive_size(factor) || std::string_view(name).find(" per ") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(name), factor};
}

// `own_size` is used only for KvUserDefined; every coded unit ignores it.
Unit angle_unit_of(PJ_CONTEXT* ctx, int code, const std::optional<double>& own_size) {
  AngleUnit unit;
  switch (code) {
    case KvUserDefined:
      if (!own_size) return unexpected(std::string("the user-defined angular unit has no size"));
      if (!positive_size(*own_size)) {
        return unexpected(std::string("the user-defined angular unit's size is not positive"));
      }
      if (auto why =
              impossible_size("angular", *own_size, kSmallestAngularUnit, kLargestAngularUnit)) {
        return unexpected(std::move(*why));
      }
      // A user-defined angle has no name of its own, so it is written as "unknown" with its size
      // in radians.
      unit.name = "unknown";
      unit.radians = *own_size;
      return unit;
    // The default AngleUnit is already an unpacked degree, so these codes return it unchanged.
    case 9102:  // degree
    case 9122:  // degree (supplier to define representation)
    // Ways of writing degrees as text (degrees, minutes, seconds, hemisphere):
    // a number stored for them is in degrees.
    case 9107:
    case 9108:
    case 9115:
    case 9116:
    case 9117:
    case 9118:
    case 9119:
    case 9120:
      return unit;
    // Packed units keep `radians` at a degree; only the packing tag tells in_degrees to split the
    // digits.
    case 9110:  // DDD.MMSSsss
      unit.packing = AngleUnit::Packing::Dms;
      return unit;
    case 9111:  // DDD.MMm
      unit.packing = AngleUnit::Packing::Dm;
      return unit;
    case 9121:  // DDDMMSS.sss
      unit.packing = AngleUnit::Packing::DmsWhole;
      return unit;
    default:
      break;
  }
  // Any other code must be an angular unit of PROJ's database.
  auto found = database_unit(ctx, code, "angular");
  if (!found) return unexpected("angular unit " + code_text(code) + " is not known");
  unit.name = std::move(found->first);
  unit.radians = found->second;
  return unit;
}

Expected<LinearUnit, std::string> linear_unit_of(PJ_CONTEXT* ctx, int code,
                                                 const std::optional<double>& own_size) {
  LinearUnit unit;
  if (code == KvUserDefined) {
    if (!own_size) return unexpected(std::string("the user-defined linear unit has no size"));
    if (!positive_size(*own_size)) {
      return unexpected(std::string("the user-defined linear unit's size is not positive"));
    }
    if (auto why = impossible_size("linear", *own_size, kSmallestLinearUnit, kLargestLinearUnit)) {
      return unexpected(std::move(*why));
    }
    // A user-defined size of exactly 1 keeps the default name "metre"; any other size is named
    // "unknown".
    if (*own_size != 1.0) unit.name = "unknown";
    unit.metres = *own_size;
    return unit;
  }
  auto found = database_unit(ctx, code, "linear");
  if (!found) return unexpected("linear unit " + code_text(code) + " is not known");
  unit.name = std::move(found->first);
  unit.metres = found->second;
  return unit;
}

// The digits of a packed number, split at the decimal point; false for a
// number too large to be an angle.
bool digits_of(double value, long& whole, std::string& fraction) {
  // The negated comparison also refuses NaN. The sign is dropped here and restored by in_degrees;
  // this matters for a value like -0.3, whose whole part would otherwise carry no sign.
  if (!(std::fabs(value) < 1e7)) return false;
  char text[64];
  // Ten fixed decimals, so for example 45.3030 prints as "45.3030000000": whole part 45 and
  // fraction "3030000000". The decimal point is always present in this format, so `find` cannot
  // fail.
  std::snprintf(text, sizeof text, "%.10f", std::fabs(value));
  const std::string_view s(text);
  const auto point = s.find('.');
  whole = std::strtol(text, nullptr, 10);
  fraction = std::string(s.substr(point + 1));
  return true;
}

// Reads digits as a fraction, so "5" gives 0.5 and "25" gives 0.25; an empty string gives 0.
double digits_value(const std::string& digits) {
  return digits.empty() ? 0.0 : std::strtod(("0." + digits).c_str(), nullptr);
}

}  // namespace

Expected<AngleUnit, std::string> geographic_angle_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                                       const GTIFDefn& d) {
  // An explicit key wins, with the size key used only if the code is user-defined.
  const std::optional<int> code = keys.code(GeogAngularUnitsGeoKey);
  if (code) return angle_unit_of(ctx, *code, keys.number(GeogAngularUnitSizeGeoKey));
  // libgeotiff gives the unit of a coded geographic system.
  if (d.UOMAngle != KvUserDefined && d.UOMAngle > 0) return angle_unit_of(ctx, d.UOMAngle, {});
  // No key and no coded unit: degrees.
  return AngleUnit{};
}

Expected<AngleUnit, std::string> azimuth_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                              const AngleUnit& angles) {
  const std::optional<int> code = keys.code(GeogAzimuthUnitsGeoKey);
  // Without its own key, the azimuth unit is whatever the other angles use.
  if (!code) return angles;
  auto unit = angle_unit_of(ctx, *code, std::nullopt);
  if (!unit) return unexpected("azimuth unit: " + unit.error());
  return unit;
}

Expected<LinearUnit, std::string> projected_linear_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys,
                                                        const GTIFDefn& d) {
  // The size is read first because a size key without a code key still means a user-defined unit.
  const std::optional<double> size = keys.number(ProjLinearUnitSizeGeoKey);
  if (const auto code = keys.code(ProjLinearUnitsGeoKey)) {
    return linear_unit_of(ctx, *code, size);
  }
  if (size) return linear_unit_of(ctx, KvUserDefined, size);
  // libgeotiff gives the unit of a coded projected system, else the
  // geographic linear unit.
  if (d.UOMLength != KvUserDefined && d.UOMLength > 0) return linear_unit_of(ctx, d.UOMLength, {});
  // Without any projected unit, the geographic linear unit applies, and it falls back to metres.
  return geographic_linear_unit(ctx, keys);
}

Expected<LinearUnit, std::string> geographic_linear_unit(PJ_CONTEXT* ctx, const GeoKeySet& keys) {
  const std::optional<double> size = keys.number(GeogLinearUnitSizeGeoKey);
  if (const auto code = keys.code(GeogLinearUnitsGeoKey)) {
    return linear_unit_of(ctx, *code, size);
  }
  if (size) return linear_unit_of(ctx, KvUserDefined, size);
  return LinearUnit{};
}

// Ten significant digits, with %g choosing fixed or exponent notation, so 1e-13 prints as "1e-13".
std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// Non-finite values are refused before any conversion or digit splitting.
Expected<double, std::string> in_degrees(const AngleUnit& unit, double value) {
  if (!std::isfinite(value)) return unexpected(std::string("an angle is not finite"));
  // Plain units scale through radians; for example a user-defined unit of 1 radian turns 1 into
  // about 57.2958 degrees.
  if (unit.packing == AngleUnit::Packing::None) return value * unit.radians / kDegreeInRadians;
  long whole = 0;
  std::string fraction;
  if (!digits_of(value, whole, fraction)) {
    return unexpected("the sexagesimal angle " + number_text(value) + " is out of range");
  }
  double degrees = 0.0;
  double minutes = 0.0;
  double seconds = 0.0;
  switch (unit.packing) {
    // Example: 45.3030 gives minutes "30", seconds "30" plus 0 from the remaining zeros, so 45 +
    // 30/60 + 30/3600 ≈ 45.508333.
    case AngleUnit::Packing::Dms:  // DDD.MMSSsss
      degrees = static_cast<double>(whole);
      minutes = std::strtod(fraction.substr(0, 2).c_str(), nullptr);
      seconds =
          std::strtod(fraction.substr(2, 2).c_str(), nullptr) + digits_value(fraction.substr(4));
      break;
    case AngleUnit::Packing::Dm:  // DDD.MMm
      degrees = static_cast<double>(whole);
      // Example: 12.305 gives minutes 30 + digits_value("00000000") = 30, so 12.5 degrees.
      minutes =
          std::strtod(fraction.substr(0, 2).c_str(), nullptr) + digits_value(fraction.substr(2));
      break;
    case AngleUnit::Packing::DmsWhole:  // DDDMMSS.sss
      // Example: 453030.5 gives whole 453030, so degrees 45, minutes 30 and seconds 30 + 0.5 =
      // 30.5.
      degrees = static_cast<double>(whole / 10000);
      minutes = static_cast<double>((whole / 100) % 100);
      seconds = static_cast<double>(whole % 100) + digits_value(fraction);
      break;
    case AngleUnit::Packing::None:
      break;
  }
  // A packed 45.6000 would read as 60 minutes, so it is refused rather than silently becoming 46
  // degrees.
  if (minutes >= 60.0 || seconds >= 60.0) {
    return unexpected("the sexagesimal angle " + number_text(value) +
                      " has minutes or seconds of 60 or more");
  }
  const double magnitude = degrees + minutes / 60.0 + seconds / 3600.0;
  // The magnitude was built from |value|, so the sign of the original number is put back here.
  return value < 0 ? -magnitude : magnitude;
}

}  // namespace tvx::crs::detail
