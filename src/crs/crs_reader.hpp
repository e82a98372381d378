#pragma once
// Reads the EPSG codes a LAS header declares from its CRS records: the OGC WKT
// record (LASF_Projection 2112) or the GeoTIFF key records (34735 directory,
// 34736 doubles, 34737 ASCII). Fixed text and key rules only: no EPSG table,
// no projection library, no file access, no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "las/header.hpp"

namespace tvx::crs {

// The CRS records of a LAS header: user id "LASF_Projection" (compared
// without regard to case) and one of these record ids.
inline constexpr std::string_view kProjectionUserId = "LASF_Projection";
inline constexpr std::uint16_t kWktRecordId = 2112;
inline constexpr std::uint16_t kGeoKeyDirectoryRecordId = 34735;
inline constexpr std::uint16_t kGeoDoubleParamsRecordId = 34736;
inline constexpr std::uint16_t kGeoAsciiParamsRecordId = 34737;

struct EpsgCrs {
  std::uint16_t horizontal = 0;
  std::optional<std::uint16_t> vertical;
  bool operator==(const EpsgCrs&) const = default;
};

// The value of one GeoTIFF key.
class GeoTiffData {
 public:
  enum class Kind { U16, String, Doubles };

  static GeoTiffData u16(std::uint16_t value);
  static GeoTiffData string(std::string text);  // one char per byte (Latin-1)
  static GeoTiffData doubles(std::vector<double> values);

  Kind kind() const { return kind_; }
  std::uint16_t as_u16() const { return u16_; }
  const std::string& as_string() const { return string_; }
  const std::vector<double>& as_doubles() const { return doubles_; }

  // U16(4), String("NAD83 \"x\""), Doubles([1.0, 0.5])
  std::string debug() const;
  bool operator==(const GeoTiffData&) const = default;

 private:
  Kind kind_ = Kind::U16;
  std::uint16_t u16_ = 0;
  std::string string_;
  std::vector<double> doubles_;
};

struct GeoTiffKey {
  std::uint16_t id = 0;
  GeoTiffData data;
  bool operator==(const GeoTiffKey&) const = default;
};

class CrsError {
 public:
  enum class Kind {
    NoCrs,
    UserDefinedCrs,
    UnreadableWktCrs,
    UnreadableGeotiffCrs,
    UndefinedDataForGeoTiffKey,
    UnimplementedForGeoTiffStringAndDoubleData,
    Io,
  };

  static CrsError no_crs() { return CrsError(Kind::NoCrs); }
  static CrsError user_defined_crs() { return CrsError(Kind::UserDefinedCrs); }
  static CrsError unreadable_wkt_crs() { return CrsError(Kind::UnreadableWktCrs); }
  static CrsError unreadable_geotiff_crs() { return CrsError(Kind::UnreadableGeotiffCrs); }
  static CrsError undefined_data_for_key(std::uint16_t key_id);
  static CrsError unimplemented_data(GeoTiffData data);
  // Data that ends before a field or value it should hold.
  static CrsError unexpected_eof();

  Kind kind() const { return kind_; }
  std::uint16_t key_id() const { return key_id_; }   // UndefinedDataForGeoTiffKey
  const GeoTiffData& data() const { return data_; }  // UnimplementedForGeoTiff...

  // The text shown to users, e.g. "Invalid key for Geotiff data".
  std::string message() const;
  // Variant name with its payload: NoCrs, UndefinedDataForGeoTiffKey(4096),
  // UnimplementedForGeoTiffStringAndDoubleData(U16(4)),
  // Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }).
  std::string debug() const;
  bool operator==(const CrsError&) const = default;

 private:
  explicit CrsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint16_t key_id_ = 0;
  GeoTiffData data_;
  std::string io_message_;
};

// A record as the reader needs it: user id without its NUL padding, record id
// and data. Views into storage the caller keeps alive.
struct CrsRecord {
  std::string_view user_id;
  std::uint16_t record_id = 0;
  std::span<const std::uint8_t> data;
};

// The rules over a list of records in file order (VLRs first, then EVLRs).
Expected<EpsgCrs, CrsError> read_epsg_crs(std::span<const CrsRecord> records);

// The EPSG codes of a LAS header's CRS records (its VLRs, then its EVLRs).
// A citation key (1026, 2049, 3073, 4097) that its record cannot hold whole,
// or that lies where no record is, is read as far as it goes or passed over:
// it only names the system. Any other key that cannot be read fails the read.
Expected<EpsgCrs, CrsError> read_epsg_crs(const las::LasHeader& header);

// Every key of the GeoTIFF key records, decoded by the same rules as above
// (the last record of each id wins) but not interpreted: NoCrs without a key
// directory, the decoding errors otherwise. A WKT record is not looked at.
Expected<std::vector<GeoTiffKey>, CrsError> read_geotiff_keys(std::span<const CrsRecord> records);
Expected<std::vector<GeoTiffKey>, CrsError> read_geotiff_keys(const las::LasHeader& header);

// Whether `v` is the CRS record `record_id`: user id "LASF_Projection" in any
// case.
bool is_projection_record(const las::Vlr& v, std::uint16_t record_id);
// Whether the header has such a record, among its VLRs or its EVLRs.
bool has_projection_record(const las::LasHeader& header, std::uint16_t record_id);

// The data of the header's first WKT record (VLRs, then EVLRs) whose data is
// UTF-8, trailing NULs removed; records that are not UTF-8 are passed over.
std::optional<std::string> find_file_wkt(const las::LasHeader& header);

}  // namespace tvx::crs
