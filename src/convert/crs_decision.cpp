#include "convert/crs_decision.hpp"

#include <utility>

#include "convert/input_crs.hpp"
#include "crs/epsg_table.hpp"
#include "crs/geotiff_wkt.hpp"
#include "crs/resolve.hpp"
#include "crs/wkt_reading.hpp"

namespace tvx::convert {
namespace {

struct Request {
  std::uint16_t code;
  const std::optional<std::string>& wkt;
};

// A vertical system to carry: the one the options give, or the one the
// input's records name.
struct VerticalRequest {
  bool given = false;
  std::optional<std::uint16_t> code;  // none: the input's system has no code
  std::optional<std::string> wkt;     // the options' verticalWkt
};

// The first half of each warning: what is not carried, and why.
using Notes = std::vector<std::string>;

std::string epsg_text(std::uint16_t code) { return "EPSG:" + std::to_string(code); }

std::string not_carried(const VerticalRequest& v) {
  if (v.given) {
    if (v.wkt) return "the vertical WKT given is not a vertical system and is not carried";
    const std::string code = epsg_text(v.code.value_or(0));
    if (crs::epsg_definition(v.code.value_or(0))) {
      return code + " is not a vertical system and is not carried";
    }
    return "vertical system " + code + " is not known and is not carried";
  }
  if (!v.code) return "the input's vertical system has no EPSG code and is not carried";
  const std::string code = epsg_text(*v.code);
  if (crs::epsg_definition(*v.code)) {
    return "the input's vertical code " + code + " is not a vertical system and is not carried";
  }
  return "the input's vertical system " + code + " is not known and is not carried";
}

// Only a vertical system goes into the vertical part: a horizontal one there
// makes a compound system no reader accepts.
std::optional<crs::CrsDefinition> resolve_vertical(const VerticalRequest& v, Notes& notes) {
  std::optional<crs::CrsDefinition> def;
  if (v.code || v.wkt) def = crs::resolve_vertical_definition(v.code.value_or(0), v.wkt);
  if (!def) notes.push_back(not_carried(v));
  return def;
}

// The two systems as one compound system that PROJ reads, or nothing (noted).
// A horizontal text that is compound already gives its horizontal part: the
// vertical system asked for replaces its own.
std::optional<std::string> combined(crs::CrsDefinition h, const crs::CrsDefinition& v,
                                    Notes& notes) {
  if (auto part = crs::compound_horizontal_wkt(h.wkt)) {
    h.name = crs::first_quoted_name(*part).value_or(h.name);
    h.wkt = std::move(*part);
  }
  std::string text = compound_wkt(h.name, h.wkt, v.name, v.wkt);
  if (!crs::proj_reads_wkt(text)) {
    notes.push_back("vertical system " + v.name + " cannot be combined with " + h.name +
                    " and is not carried");
    return std::nullopt;
  }
  return text;
}

// The horizontal system with the vertical one when both can be carried,
// else the horizontal system alone.
std::string with_vertical(const crs::CrsDefinition& h, const std::optional<VerticalRequest>& v,
                          Notes& notes) {
  if (!v) return h.wkt;
  const auto vertical = resolve_vertical(*v, notes);
  if (!vertical) return h.wkt;
  return combined(h, *vertical, notes).value_or(h.wkt);
}

std::optional<VerticalRequest> input_vertical(const las::LasHeader& header) {
  const auto declared = declared_vertical(header);
  if (!declared) return std::nullopt;
  return VerticalRequest{false, declared->code, std::nullopt};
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
// are translated into WKT here.
std::optional<crs::CrsDefinition> translated_file_system(const las::LasHeader& header,
                                                         Notes& notes) {
  auto wkt = crs::geotiff_keys_wkt(header);
  if (!wkt) {
    notes.push_back("the input's GeoTIFF coordinate system could not be translated (" +
                    wkt.error() + ")");
    return std::nullopt;
  }
  std::string name = crs::first_quoted_name(*wkt).value_or("Horizontal");
  return crs::CrsDefinition{std::move(name), std::move(wkt).value()};
}

// The horizontal system asked for. A reprojection target that has no WKT of
// its own but a PROJ.4 text is declared as the system PROJ makes of that text:
// the points are in it.
std::optional<crs::CrsDefinition> requested_horizontal(const Request& request,
                                                       const CrsDecision& decision,
                                                       const CrsOptions& options, Notes& notes) {
  auto def = crs::resolve_crs_definition(request.code, request.wkt);
  if (def || !decision.reproject || !options.target_proj4) return def;
  auto wkt = crs::proj4_wkt(*options.target_proj4);
  if (!wkt) {
    notes.push_back("the target system given as PROJ.4 text has no WKT (" + wkt.error() + ")");
    return std::nullopt;
  }
  std::string name = crs::first_quoted_name(*wkt).value_or(epsg_text(request.code));
  return crs::CrsDefinition{std::move(name), std::move(wkt).value()};
}

// The second half of each warning: what the output carries.
std::string output_carries(const CrsDecision& decision, const las::LasHeader& header) {
  if (decision.output_wkt) {
    const std::string name =
        crs::first_quoted_name(*decision.output_wkt).value_or("a system without a name");
    if (crs::is_vertical_wkt(*decision.output_wkt)) {
      return "the output carries the vertical system " + name + " alone";
    }
    return "the output carries " + name;
  }
  if (decision.reproject) return "the output has no coordinate system";
  return kept_records_carry(header);
}

// The output's system when the options name no horizontal one: the input's
// own, with the vertical system given (or its own). A vertical system given
// that cannot be carried leaves the input's system as it would be without it.
void decide_from_input(const CrsOptions& options, const las::LasHeader& header,
                       CrsDecision& decision, Notes& notes) {
  std::optional<crs::CrsDefinition> v;
  if (options.vertical_epsg) {
    v = resolve_vertical({true, options.vertical_epsg, options.vertical_wkt}, notes);
  }
  if (v) {
    if (auto file_wkt = find_file_wkt(header)) {
      std::string name = crs::first_quoted_name(*file_wkt).value_or("Horizontal");
      decision.output_wkt = combined({std::move(name), *file_wkt}, *v, notes);
    } else if (auto h = file_code_definition(header)) {
      // A file that names its system by GeoTIFF code keeps it: the vertical
      // datum alone would leave the output's coordinates without a system.
      decision.output_wkt = combined(*h, *v, notes).value_or(h->wkt);
    } else if (!crs::needs_geotiff_translation(header)) {
      decision.output_wkt = v->wkt;
    } else if (auto t = translated_file_system(header, notes)) {
      decision.output_wkt = combined(*t, *v, notes).value_or(t->wkt);
    } else {
      decision.output_wkt = v->wkt;
    }
    return;
  }

  if (crs::needs_geotiff_translation(header)) {
    if (auto t = translated_file_system(header, notes)) {
      decision.output_wkt = with_vertical(*t, input_vertical(header), notes);
    }
    return;
  }
  // An input's own WKT record travels as it is; a system named by GeoTIFF
  // code is made into WKT by the writer, which knows nothing of a vertical
  // code beside it, so a text with both is made here.
  const auto vertical = input_vertical(header);
  if (!vertical || find_file_wkt(header)) return;
  const auto h = file_code_definition(header);
  if (!h) return;
  if (const auto own = resolve_vertical(*vertical, notes)) {
    decision.output_wkt = combined(*h, *own, notes);
  }
}

}  // namespace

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

  Notes notes;
  if (horizontal) {
    // The vertical system given, else the input's own: its heights are
    // not converted, so a system named by code carries its vertical part on.
    std::optional<VerticalRequest> vertical;
    if (options.vertical_epsg) {
      vertical = VerticalRequest{true, options.vertical_epsg, options.vertical_wkt};
    } else {
      vertical = input_vertical(header);
    }
    if (auto h = requested_horizontal(*horizontal, decision, options, notes)) {
      decision.output_wkt = with_vertical(*h, vertical, notes);
    } else if (vertical && vertical->given && !decision.reproject) {
      // A reprojection to a code without a definition fails on its own
      // later; one to a PROJ.4 text without WKT is noted above.
      notes.push_back("vertical system " + epsg_text(*options.vertical_epsg) +
                      " is not carried, as " + epsg_text(horizontal->code) + " is not known");
    }
  } else {
    decide_from_input(options, header, decision, notes);
  }

  if (!notes.empty()) {
    const std::string carried = output_carries(decision, header);
    for (const std::string& note : notes) {
      decision.warnings.push_back("Warning: " + note + "; " + carried);
    }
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
