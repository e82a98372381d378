#include "crs/geotiff_key_checks.hpp"

#include <cmath>
#include <map>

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

Expected<std::vector<GeoTiffKey>, std::string> readable_keys(std::span<const GeoTiffKey> keys) {
  std::map<std::uint16_t, const GeoTiffData*> seen;
  std::vector<GeoTiffKey> kept;
  kept.reserve(keys.size());
  for (const GeoTiffKey& key : keys) {
    const auto form = form_of(key.id);
    if (!form) {
      kept.push_back(key);
      continue;
    }
    const GeoTiffData::Kind kind = key.data.kind();
    // A citation names the system and changes no coordinate: one that is no
    // text, or a second one, is passed over rather than cost the system.
    if (*form == Form::Text && (kind != GeoTiffData::Kind::String || seen.count(key.id) != 0)) {
      continue;
    }
    if (const auto it = seen.find(key.id); it != seen.end()) {
      // Writers repeat a key now and then; the same value says nothing new.
      if (*it->second == key.data) continue;
      return unexpected(key_text(key.id) + " is given twice with different values");
    }
    switch (*form) {
      case Form::Short:
        if (kind != GeoTiffData::Kind::U16)
          return unexpected(key_text(key.id) + " is not a SHORT value");
        break;
      case Form::Text:
        break;
      case Form::Double:
      case Form::DatumShift: {
        if (kind != GeoTiffData::Kind::Doubles) {
          return unexpected(key_text(key.id) + " is not a DOUBLE value");
        }
        const auto& values = key.data.as_doubles();
        if (*form == Form::Double && values.size() != 1) {
          return unexpected(key_text(key.id) + " holds " + std::to_string(values.size()) +
                            " values, not one");
        }
        if (*form == Form::DatumShift && values.size() != 3 && values.size() != 7) {
          return unexpected("the datum shift to WGS 84 has " + std::to_string(values.size()) +
                            " values, not 3 or 7");
        }
        for (double v : values) {
          if (!std::isfinite(v)) {
            return unexpected(key_text(key.id) + " holds a value that is not finite");
          }
        }
        break;
      }
    }
    seen.emplace(key.id, &key.data);
    kept.push_back(key);
  }
  return kept;
}

}  // namespace tvx::crs::detail
