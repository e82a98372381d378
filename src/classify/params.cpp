#include "classify/params.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

// The WKT text of the first record with id 2112 that is UTF-8 and not empty
// once its trailing NULs are gone.
std::optional<std::string_view> first_wkt(const las::LasHeader& header) {
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& vlr : *list) {
      if (vlr.record_id != 2112) continue;
      std::string_view text(reinterpret_cast<const char*>(vlr.data.data()), vlr.data.size());
      if (!valid_utf8(text)) continue;
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      if (text.empty()) continue;
      return text;
    }
  }
  return std::nullopt;
}

// Unicode White_Space, as UTF-8 sequences.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMulti) {
    if (s.substr(i, m.size()) == m) return m.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::size_t n = white_space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (white_space_at(s, s.size() - len) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

// A decimal floating-point number, the whole text and nothing else: optional
// sign, digits with an optional fraction, an optional exponent, or inf/nan.
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::string_view rest = s.substr(i);
  auto lower = [](std::string_view t) {
    std::string out(t);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  };
  const std::string word = lower(rest);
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
