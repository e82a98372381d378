#include "crs/geotiff_key_checks.hpp"

#include <cmath>
#include <set>

namespace tvx::crs::detail {
namespace {

enum class Form { Short, Double, Text, DatumShift };

// The form of the keys GeoTIFF 1.0 and 1.1 define; other keys are not read.
std::optional<Form> form_of(std::uint16_t id) {
  switch (id) {
    case 1024:  // GTModelType
    case 1025:  // GTRasterType
    case 2048:  // GeographicType
    case 2050:  // GeogGeodeticDatum
    case 2051:  // GeogPrimeMeridian
    case 2052:  // GeogLinearUnits
    case 2054:  // GeogAngularUnits
    case 2056:  // GeogEllipsoid
    case 2060:  // GeogAzimuthUnits
    case 3072:  // ProjectedCSType
    case 3074:  // Projection
    case 3075:  // ProjCoordTrans
    case 3076:  // ProjLinearUnits
    case 4096:  // VerticalCSType
    case 4098:  // VerticalDatum
    case 4099:  // VerticalUnits
      return Form::Short;
    case 1026:  // GTCitation
    case 2049:  // GeogCitation
    case 3073:  // PCSCitation
    case 4097:  // VerticalCitation
      return Form::Text;
    case 2053:  // GeogLinearUnitSize
    case 2055:  // GeogAngularUnitSize
    case 2057:  // GeogSemiMajorAxis
    case 2058:  // GeogSemiMinorAxis
    case 2059:  // GeogInvFlattening
    case 2061:  // GeogPrimeMeridianLong
    case 3077:  // ProjLinearUnitSize
    case 5120:  // CoordinateEpoch
      return Form::Double;
    case 2062:  // GeogTOWGS84
      return Form::DatumShift;
    default:
      // The projection parameters, ProjStdParallel1 to ProjRectifiedGridAngle.
      if (id >= 3078 && id <= 3096) return Form::Double;
      return std::nullopt;
  }
}

std::string key_text(std::uint16_t id) { return "key " + std::to_string(id); }

}  // namespace

std::optional<std::string> unreadable_key(std::span<const GeoTiffKey> keys) {
  std::set<std::uint16_t> seen;
  for (const GeoTiffKey& key : keys) {
    const auto form = form_of(key.id);
    if (!form) continue;
    if (!seen.insert(key.id).second) return key_text(key.id) + " is given twice";
    const GeoTiffData::Kind kind = key.data.kind();
    switch (*form) {
      case Form::Short:
        if (kind != GeoTiffData::Kind::U16) return key_text(key.id) + " is not a SHORT value";
        break;
      case Form::Text:
        if (kind != GeoTiffData::Kind::String) return key_text(key.id) + " is not a text";
        break;
      case Form::Double:
      case Form::DatumShift: {
        if (kind != GeoTiffData::Kind::Doubles) return key_text(key.id) + " is not a DOUBLE value";
        const auto& values = key.data.as_doubles();
        if (*form == Form::Double && values.size() != 1) {
          return key_text(key.id) + " holds " + std::to_string(values.size()) + " values, not one";
        }
        if (*form == Form::DatumShift && values.size() != 3 && values.size() != 7) {
          return "the datum shift to WGS 84 has " + std::to_string(values.size()) +
                 " values, not 3 or 7";
        }
        for (double v : values) {
          if (!std::isfinite(v)) return key_text(key.id) + " holds a value that is not finite";
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tvx::crs::detail
