#include "classify/params.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "crs/crs_reader.hpp"

namespace tvx::classify {

ClassifyParams ClassifyParams::scaled(double unit_factor) {
  ClassifyParams p;
  p.pole_axis_radius *= unit_factor;
  p.wire_radius *= unit_factor;
  p.crossarm_radius *= unit_factor;
  p.guy_wire_radius *= unit_factor;
  p.pole_search_margin *= unit_factor;
  p.cluster_eps *= unit_factor;
  p.min_pole_height *= unit_factor;
  return p;
}

FileTransform FileTransform::of(const las::LasHeader& header) {
  return {header.scale.x,  header.offset.x, header.scale.y,
          header.offset.y, header.scale.z,  header.offset.z};
}

namespace {

// The WKT text of the first LASF_Projection record with id 2112 that is UTF-8
// and not empty once its trailing NULs are gone. Copies under other user ids
// (libLAS writes one) are not the file's own record and may describe a system
// the points are no longer in; the EPSG code is read from LASF_Projection
// records alone too.
std::optional<std::string_view> first_wkt(const las::LasHeader& header) {
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& vlr : *list) {
      if (vlr.record_id != crs::kWktRecordId ||
          !equals_ascii_ignore_case(vlr.user_id, crs::kProjectionUserId)) {
        continue;
      }
      std::string_view text(reinterpret_cast<const char*>(vlr.data.data()), vlr.data.size());
      if (!is_valid_utf8(text)) continue;
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      if (text.empty()) continue;
      return text;
    }
  }
  return std::nullopt;
}

// A decimal floating-point number, the whole text and nothing else: optional
// sign, digits with an optional fraction, an optional exponent, or inf/nan.
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::string_view rest = s.substr(i);
  const std::string word = ascii_lower(rest);
  if (word != "inf" && word != "infinity" && word != "nan") {
    std::size_t digits = 0;
    std::size_t j = 0;
    while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
    if (j < rest.size() && rest[j] == '.') {
      ++j;
      while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
      ++j;
      if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) ++j;
      std::size_t exp_digits = 0;
      while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) {
        ++j;
        ++exp_digits;
      }
      if (exp_digits == 0) return std::nullopt;
    }
    if (j != rest.size()) return std::nullopt;
  }
  const std::string text(s);
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

double linear_unit_factor(const las::LasHeader& header) {
  const auto wkt = first_wkt(header);
  if (!wkt) return 1.0;
  const std::string_view text = *wkt;
  const std::size_t projcs = text.find("PROJCS[");
  if (projcs == std::string_view::npos) return 1.0;

  // The last UNIT directly inside PROJCS (depth 1); deeper ones belong to
  // GEOGCS and the like.
  std::optional<std::size_t> unit;
  int depth = 0;
  for (std::size_t i = projcs; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
      if (depth == 0) break;
    } else if (c == 'U' && depth == 1 && text.substr(i, 5) == "UNIT[") {
      unit = i;
    }
  }
  if (!unit) return 1.0;

  const std::size_t comma = text.find(',', *unit);
  if (comma == std::string_view::npos) return 1.0;
  const std::size_t end = text.find_first_of(",]", comma + 1);
  if (end == std::string_view::npos) return 1.0;
  const auto u = parse_decimal(trim_white_space(text.substr(comma + 1, end - comma - 1)));
  if (!u) return 1.0;
  if (std::abs(*u - 1.0) < 1e-10) return 1.0;
  return 1.0 / *u;
}

}  // namespace tvx::classify
