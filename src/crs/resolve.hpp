#pragma once
// Helpers that turn EPSG codes and WKT texts into what the conversion and the
// inspection commands need, and rebuild a LAS header around a new extent and
// coordinate system. None of them keeps state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "crs/projection.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/reader.hpp"

namespace tvx::crs {

struct CrsDefinition {
  std::string name;
  std::string wkt;
  bool operator==(const CrsDefinition&) const = default;
};

struct VerticalCrs {
  std::uint16_t code;
  std::string_view name;
  std::string_view wkt;
};

// Vertical systems that the EPSG definition table (horizontal systems only)
// does not give.
inline constexpr std::array<VerticalCrs, 5> VERTICAL_CRS_TABLE{{
    {3855, "EGM2008 height",
     R"wkt(VERT_CS["EGM2008 height",VERT_DATUM["EGM2008 geoid",2005,AUTHORITY["EPSG","1027"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","3855"]])wkt"},
    {5703, "NAVD88 height",
     R"wkt(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5703"]])wkt"},
    {5714, "MSL height",
     R"wkt(VERT_CS["MSL height",VERT_DATUM["Mean Sea Level",2005,AUTHORITY["EPSG","5100"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5714"]])wkt"},
    {5866, "NGVD29 depth (ftUS)",
     R"wkt(VERT_CS["NGVD29 depth (ftUS)",VERT_DATUM["National Geodetic Vertical Datum 1929",2005,AUTHORITY["EPSG","5102"]],UNIT["US survey foot",0.304800609601219,AUTHORITY["EPSG","9003"]],AXIS["Depth",DOWN],AUTHORITY["EPSG","5866"]])wkt"},
    {6360, "NAVD88 height (ftUS)",
     R"wkt(VERT_CS["NAVD88 height (ftUS)",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["US survey foot",0.304800609601219,AUTHORITY["EPSG","9003"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","6360"]])wkt"},
}};

// The horizontal EPSG code of the header's CRS records, or nothing when they
// cannot be read (see read_epsg_crs).
std::optional<std::uint16_t> detect_epsg(const las::LasHeader& header);

// Whether the file is already COPC: a VLR (not an EVLR) with user id exactly
// "copc", or with user id "LASF_Spec" and "copc" in its description.
bool is_copc(const las::LasHeader& header);
bool is_copc(const las::LasReader& reader);

// The text between the first two double quotes, or nothing.
std::optional<std::string> first_quoted_name(std::string_view text);

// Name and WKT of a CRS: the given WKT, else the EPSG definition table, else
// VERTICAL_CRS_TABLE; nothing when none has it.
std::optional<CrsDefinition> resolve_crs_definition(std::uint16_t code,
                                                    const std::optional<std::string>& wkt);

// Name and WKT of a vertical system, for the vertical part of a compound
// system: the given WKT when PROJ reads it as a vertical system, else the
// code's row of VERTICAL_CRS_TABLE; nothing for any other text or code (a
// horizontal code among them), which in that place would make a compound
// system no reader accepts.
std::optional<CrsDefinition> resolve_vertical_definition(std::uint16_t code,
                                                         const std::optional<std::string>& wkt);

// Scale and offset of each axis of an output header.
struct AxisTransforms {
  las::Transform x;
  las::Transform y;
  las::Transform z;
};

// Whether the input's CRS records still describe the output's points.
enum class InputCrs { Kept, Dropped };

// The output header of a conversion: a copy of `input` with the given bounds,
// optionally new scales and offsets, and, when `wkt` is given, that text as
// its only CRS record. The input's CRS records are left out when `wkt` is
// given or `input_crs` is Dropped: the LASF_Projection WKT and GeoTIFF
// records (2112, 34735-34737) and the WKT copy libLAS writes under "liblas"
// (2112); other records stay, a LASF_Projection 2111 and other writers' data
// among them. Errors: "Header raw conversion: {}", "Builder creation: {}",
// "Header build: {}" with the LAS error's message.
Expected<las::LasHeader, std::string> build_output_header(
    const las::LasHeader& input, const las::LasBounds& bounds,
    const std::optional<AxisTransforms>& transforms, const std::optional<std::string>& wkt,
    InputCrs input_crs = InputCrs::Kept);

// A projection for `code`, made from `proj4` when given, else from the EPSG
// definition table. Errors: "Unknown EPSG code: {}",
// "Failed to create projection for EPSG:{}: {}".
Expected<Projection, std::string> projection_for_epsg(std::uint16_t code,
                                                      const std::optional<std::string>& proj4);

}  // namespace tvx::crs
