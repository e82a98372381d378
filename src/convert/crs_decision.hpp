#pragma once
// Which coordinate reference system the output declares, and whether the
// points are transformed on their way into it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "convert/job.hpp"
#include "crs/crs_reader.hpp"
#include "crs/projection.hpp"
#include "las/header.hpp"

namespace tvx::convert {

struct CrsDecision {
  std::optional<std::string> output_wkt;
  bool reproject = false;
  // Meaningful only when reproject is true.
  std::uint16_t source_epsg = 0;
  std::uint16_t target_epsg = 0;
  // What the output does not carry of the systems asked for or of the
  // input's own, each saying what it carries instead; the conversion goes on.
  std::vector<std::string> warnings;
};

struct Reprojection {
  crs::Projection source;
  crs::Projection target;
};

inline constexpr const char* kMissingSourceCrs =
    "Target EPSG set but source CRS could not be detected. Please specify the source EPSG code.";

// Every text the decision composes is one PROJ reads; a vertical system is
// only ever placed in the vertical part. A system asked for that cannot be
// carried (a vertical code that is no known vertical system, keys that cannot
// be translated, a target given only as PROJ.4 text PROJ cannot write as WKT)
// is left out with a warning. A reprojecting run never keeps the input's CRS
// records (choose_output_header leaves them out).
Expected<CrsDecision, std::string> decide_output_crs(const CrsOptions& options,
                                                     const las::LasHeader& header);

// Source first, so that its error wins when both would fail.
Expected<Reprojection, std::string> create_reprojection(const CrsDecision& decision,
                                                        const CrsOptions& options);

// The data of the header's first readable WKT record (VLRs, then EVLRs),
// trailing NULs removed.
using crs::find_file_wkt;

// COMPD_CS["{h} + {v}",{h_wkt},{v_wkt}]
std::string compound_wkt(const std::string& horizontal_name, const std::string& horizontal_wkt,
                         const std::string& vertical_name, const std::string& vertical_wkt);

}  // namespace tvx::convert
