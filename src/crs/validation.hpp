#pragma once
// The logic of the two inspection commands: whether a LAS/LAZ file can be
// read, is already COPC and carries CRS records; whether an EPSG code is known
// and what its CRS is called. Both only read.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "las/header.hpp"

namespace tvx::crs {

struct FileValidation {
  bool valid = true;
  bool is_copc = false;
  bool has_crs = false;
  std::optional<std::uint16_t> epsg_code;
  std::uint64_t point_count = 0;
  std::uint8_t point_format = 0;
  std::uint64_t file_size = 0;
  std::optional<std::string> message;
  // Whether the file's own CRS records describe a system a conversion
  // carries into its output (see carries_own_crs); records that describe none
  // (an empty GeoTIFF key set) make has_crs true but not this.
  bool crs_usable = false;
  bool operator==(const FileValidation&) const = default;
};

struct EpsgValidation {
  bool valid = false;
  std::uint16_t code = 0;
  std::optional<std::string> name;
  bool operator==(const EpsgValidation&) const = default;
};

// Every key, in order, null for an absent value:
// {"valid","isCopc","hasCrs","epsgCode","pointCount","pointFormat","fileSize","message",
//  "crsUsable"}
void to_json(nlohmann::ordered_json& j, const FileValidation& v);
// {"valid","code","name"}
void to_json(nlohmann::ordered_json& j, const EpsgValidation& v);

// Whether a conversion without CRS options gives the output the system the
// header's own records describe: a LASF_Projection WKT record that PROJ
// reads, a GeoTIFF code the EPSG table knows, or GeoTIFF keys that translate.
bool carries_own_crs(const las::LasHeader& header);

// Reads the header, VLRs, EVLRs and LAZ chunk table of `path`; never a point.
// Errors: "File not found: {path}", "Invalid file: {reader's message}".
Expected<FileValidation, std::string> validate_file(const std::string& path);

// Never fails: an unknown code gives valid false and no name.
Expected<EpsgValidation, std::string> validate_epsg(std::uint16_t code);

}  // namespace tvx::crs
