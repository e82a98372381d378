#include "convert/crs_decision.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "crs/crs_reader.hpp"
#include "crs/geotiff_wkt.hpp"
#include "crs/resolve.hpp"

namespace tvx::convert {
namespace {

struct Request {
  std::uint16_t code;
  const std::optional<std::string>& wkt;
};

bool is_wkt_record(const las::Vlr& v) {
  if (v.record_id != 2112) return false;
  return equals_ascii_ignore_case(v.user_id, "lasf_projection");
}

std::optional<std::uint16_t> vertical_code_of(const las::LasHeader& header) {
  auto codes = crs::read_epsg_crs(header);
  if (codes) return codes->vertical;
  // Keys that describe their horizontal system by its parts give the reader
  // no codes at all, but may still name the vertical one.
  if (crs::needs_geotiff_translation(header)) return crs::geotiff_vertical_code(header);
  return std::nullopt;
}

// The definition of the horizontal system the input names by code, when the
// EPSG table knows it.
std::optional<crs::CrsDefinition> file_code_definition(const las::LasHeader& header) {
  const std::optional<std::uint16_t> code = crs::detect_epsg(header);
  if (!code) return std::nullopt;
  return crs::resolve_crs_definition(*code, std::nullopt);
}

// The system of an input whose GeoTIFF keys describe it by its parts and
// name no known code: the writer could not carry it on by code, so the keys
// are translated into WKT here. A key set that cannot be translated leaves a
// warning saying what the output lacks.
std::optional<crs::CrsDefinition> translated_file_system(const las::LasHeader& header,
                                                         CrsDecision& decision,
                                                         std::string_view without) {
  auto wkt = crs::geotiff_keys_wkt(header);
  if (!wkt) {
    decision.warning = "Warning: the input's GeoTIFF coordinate system could not be translated (" +
                       wkt.error() + "); the output has " + std::string(without);
    return std::nullopt;
  }
  std::string name = crs::first_quoted_name(*wkt).value_or("Horizontal");
  return crs::CrsDefinition{std::move(name), std::move(wkt).value()};
}

}  // namespace

std::optional<std::string> find_file_wkt(const las::LasHeader& header) {
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& v : *list) {
      if (!is_wkt_record(v) || !is_valid_utf8(std::span<const std::uint8_t>(v.data))) continue;
      std::string text(v.data.begin(), v.data.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    }
  }
  return std::nullopt;
}

std::string compound_wkt(const std::string& horizontal_name, const std::string& horizontal_wkt,
                         const std::string& vertical_name, const std::string& vertical_wkt) {
  return "COMPD_CS[\"" + horizontal_name + " + " + vertical_name + "\"," + horizontal_wkt + "," +
         vertical_wkt + "]";
}

Expected<CrsDecision, std::string> decide_output_crs(const CrsOptions& options,
                                                     const las::LasHeader& header) {
  CrsDecision decision;
  std::optional<Request> horizontal;
  if (options.target_epsg) {
    std::optional<std::uint16_t> source = options.source_epsg;
    if (!source) source = crs::detect_epsg(header);
    if (!source) return unexpected(std::string(kMissingSourceCrs));
    decision.reproject = *source != *options.target_epsg;
    decision.source_epsg = *source;
    decision.target_epsg = *options.target_epsg;
    horizontal.emplace(Request{*options.target_epsg, options.target_wkt});
  } else if (options.source_epsg) {
    horizontal.emplace(Request{*options.source_epsg, options.source_wkt});
  }

  if (!options.vertical_epsg) {
    // A vertical system the input names by code is part of its CRS: a text
    // built from codes carries it on instead of dropping it.
    const std::optional<std::uint16_t> file_vertical = vertical_code_of(header);
    auto with_file_vertical = [&](crs::CrsDefinition h) {
      if (file_vertical) {
        if (auto v = crs::resolve_crs_definition(*file_vertical, std::nullopt)) {
          return compound_wkt(h.name, h.wkt, v->name, v->wkt);
        }
      }
      return std::move(h.wkt);
    };
    if (horizontal) {
      if (auto def = crs::resolve_crs_definition(horizontal->code, horizontal->wkt)) {
        decision.output_wkt = with_file_vertical(std::move(def).value());
      }
    } else if (crs::needs_geotiff_translation(header)) {
      if (auto def = translated_file_system(header, decision, "no coordinate system")) {
        decision.output_wkt = with_file_vertical(std::move(def).value());
      }
    } else if (file_vertical && !find_file_wkt(header)) {
      // Without a WKT record of its own the output's text is made from the
      // input's codes; the writer alone would make it from the horizontal one.
      if (auto def = file_code_definition(header)) {
        decision.output_wkt = with_file_vertical(std::move(def).value());
      }
    }
    return decision;
  }

  if (horizontal) {
    auto h = crs::resolve_crs_definition(horizontal->code, horizontal->wkt);
    if (!h) return decision;
    auto v = crs::resolve_crs_definition(*options.vertical_epsg, options.vertical_wkt);
    if (!v) return decision;
    decision.output_wkt = compound_wkt(h->name, h->wkt, v->name, v->wkt);
    return decision;
  }

  auto v = crs::resolve_crs_definition(*options.vertical_epsg, options.vertical_wkt);
  if (!v) return decision;
  if (auto file_wkt = find_file_wkt(header)) {
    std::string name = crs::first_quoted_name(*file_wkt).value_or("Horizontal");
    decision.output_wkt = compound_wkt(name, *file_wkt, v->name, v->wkt);
  } else if (auto h = file_code_definition(header)) {
    // A file that names its system by GeoTIFF code keeps it: the vertical
    // datum alone would leave the output's coordinates without a system.
    decision.output_wkt = compound_wkt(h->name, h->wkt, v->name, v->wkt);
  } else if (!crs::needs_geotiff_translation(header)) {
    decision.output_wkt = std::move(v->wkt);
  } else if (auto t = translated_file_system(header, decision, "the vertical system alone")) {
    decision.output_wkt = compound_wkt(t->name, t->wkt, v->name, v->wkt);
  } else {
    decision.output_wkt = std::move(v->wkt);
  }
  return decision;
}

Expected<Reprojection, std::string> create_reprojection(const CrsDecision& decision,
                                                        const CrsOptions& options) {
  auto source = crs::projection_for_epsg(decision.source_epsg, options.source_proj4);
  if (!source) return unexpected(std::move(source.error()));
  auto target = crs::projection_for_epsg(decision.target_epsg, options.target_proj4);
  if (!target) return unexpected(std::move(target.error()));
  // Two systems PROJ cannot connect would otherwise fail every point later.
  if (auto t = crs::Transformer::create(*source, *target); !t) {
    return unexpected("Failed to create projection for EPSG:" +
                      std::to_string(decision.target_epsg) + ": " + t.error().message);
  }
  return Reprojection{std::move(source).value(), std::move(target).value()};
}

}  // namespace tvx::convert
