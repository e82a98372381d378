#pragma once
// The LAS public header block (versions 1.0 to 1.4) with its VLRs and EVLRs.
//
// Two forms exist. `RawHeader` is the header block exactly as stored, every
// field in its file width. `LasHeader` is what readers and writers work with:
// point format, transforms, bounds, 64-bit counts and the record lists; the
// sizes, offsets and record counts of the stored block are derived from it
// when it is written.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "las/las_error.hpp"
#include "las/point.hpp"
#include "las/point_format.hpp"
#include "las/vlr.hpp"

namespace tvx::las {

struct Vector3 {
  double x = 0;
  double y = 0;
  double z = 0;
  bool operator==(const Vector3&) const = default;
};

struct LasBounds {
  Vector3 min;
  Vector3 max;
  bool operator==(const LasBounds&) const = default;

  // Bounds around nothing, ready to grow: the first point taken sets both corners.
  static LasBounds empty() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
  }
  // Grows to take in the point (x, y, z).
  void include(double x, double y, double z) {
    min = {std::min(min.x, x), std::min(min.y, y), std::min(min.z, z)};
    max = {std::max(max.x, x), std::max(max.y, y), std::max(max.z, z)};
  }
};

// The bounds of a cloud as a COPC writer needs them: an axis on which every
// point has the same coordinate (a single point, a flat cloud) gets half a grid
// step (the axis' scale) on either side, so the root cube has volume and still
// holds every point.
LasBounds widen_flat_axes(LasBounds bounds, const Vector3& scale);

// Size of the standard header block of LAS 1.minor: 227 (1.0-1.2), 235 (1.3), 375 (1.4).
std::uint16_t standard_header_size(std::uint8_t version_minor);

struct RawHeader {
  std::array<std::uint8_t, 4> file_signature{{'L', 'A', 'S', 'F'}};
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::array<std::uint8_t, 16> guid{};
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 2;
  std::array<std::uint8_t, 32> system_identifier{};
  std::array<std::uint8_t, 32> generating_software{};
  std::uint16_t file_creation_day_of_year = 0;
  std::uint16_t file_creation_year = 0;
  std::uint16_t header_size = 227;
  std::uint32_t offset_to_point_data = 227;
  std::uint32_t number_of_variable_length_records = 0;
  std::uint8_t point_data_record_format = 0;
  std::uint16_t point_data_record_length = 20;
  std::uint32_t number_of_point_records = 0;
  std::array<std::uint32_t, 5> number_of_points_by_return{};
  Vector3 scale{0.001, 0.001, 0.001};
  Vector3 offset{};
  double max_x = 0, min_x = 0, max_y = 0, min_y = 0, max_z = 0, min_z = 0;
  // LAS 1.3 and later.
  std::uint64_t start_of_waveform_data_packet_record = 0;
  // LAS 1.4.
  std::uint64_t start_of_first_evlr = 0;
  std::uint32_t number_of_evlrs = 0;
  std::uint64_t number_of_point_records_64 = 0;
  std::array<std::uint64_t, 15> number_of_points_by_return_64{};
  // Bytes of the block beyond the standard size of its version.
  std::vector<std::uint8_t> padding;

  bool operator==(const RawHeader&) const = default;
};

// Reads the header block at the reader's position. Errors: short file,
// "the file signature is not 'LASF': {}", a header size smaller than its
// version's block.
Expected<RawHeader, LasError> read_raw_header(BufferedReader& reader);
// Serialises the block: standard size of its version plus the padding.
std::vector<std::uint8_t> serialize_raw_header(const RawHeader& raw);

struct LasHeader {
  std::uint8_t version_major = 1;
  std::uint8_t version_minor = 2;
  std::uint16_t file_source_id = 0;
  std::uint16_t global_encoding = 0;
  std::array<std::uint8_t, 16> guid{};
  std::string system_identifier;
  std::string generating_software;
  std::uint16_t file_creation_day_of_year = 0;
  std::uint16_t file_creation_year = 0;
  PointFormat point_format;
  Vector3 scale{0.001, 0.001, 0.001};
  Vector3 offset{};
  LasBounds bounds;
  // The header's point count (for LAS 1.4 the 64-bit count, or the legacy
  // count when the 64-bit one is 0) and counts by return number 1..15.
  std::uint64_t number_of_points = 0;
  std::array<std::uint64_t, 15> number_of_points_by_return{};
  // The stored legacy 32-bit counts as read (0 for headers made in memory);
  // written headers derive them from the 64-bit counts.
  std::uint32_t legacy_number_of_points = 0;
  std::array<std::uint32_t, 5> legacy_number_of_points_by_return{};
  std::uint64_t start_of_waveform_data_packet_record = 0;
  std::uint64_t start_of_first_evlr = 0;
  std::vector<Vlr> vlrs;
  std::vector<Vlr> evlrs;
  // Bytes between the standard header block and the first VLR.
  std::vector<std::uint8_t> header_padding;
  // Bytes between the last VLR and the point data.
  std::vector<std::uint8_t> vlr_padding;
  // As stored in the file read, or as derived by the last build/serialise.
  std::uint16_t header_size = 227;
  std::uint32_t offset_to_point_data = 227;

  Transform transform_x() const { return {scale.x, offset.x}; }
  Transform transform_y() const { return {scale.y, offset.y}; }
  Transform transform_z() const { return {scale.z, offset.z}; }

  // The point update: one more point, one more of its return number when
  // that is 1..15, bounds widened to its coordinates.
  void add_point(const Point& point);
  // The same for a point known by its coordinates and return number.
  void add_point(double x, double y, double z, std::uint8_t return_number);

  // header size + VLRs + padding, as a written file would have it.
  std::uint64_t computed_offset_to_point_data() const;

  // The stored form. Fails when counts do not fit the version, the point
  // format needs a later version, a VLR is too long or the offset to the
  // point data leaves 32 bits.
  Expected<RawHeader, LasError> to_raw() const;
  // The header of a stored block, without records. Errors: the format and
  // record length as HeaderBuilder::from_raw, "invalid scale for X: 0" (a
  // scale of 0 or not finite), "invalid offset for Y: inf".
  static Expected<LasHeader, LasError> from_raw(const RawHeader& raw);

  bool operator==(const LasHeader&) const = default;
};

enum class EvlrMode {
  Strict,   // an EVLR that cannot be read is an error
  Lenient,  // reading stops at the first EVLR that cannot be read, keeping those before
};

// Reads the header block at the reader's position, the VLRs behind it and,
// for LAS 1.4, the EVLRs at (header start + start of first EVLR). No point
// record is read. Counts and lengths read from the file are checked against
// the file's size before anything is allocated for them.
Expected<LasHeader, LasError> read_header(BufferedReader& reader,
                                          EvlrMode evlr_mode = EvlrMode::Strict);

// The header block of `header` (derived sizes, offsets and record counts),
// without the records.
Expected<std::vector<std::uint8_t>, LasError> serialize_header(const LasHeader& header);

// Builds a header from a raw header form: the point format, transforms,
// bounds and records can be replaced before `build` derives the record
// counts and offsets.
class HeaderBuilder {
 public:
  // Errors: "invalid format number: {}", a record length shorter than the format.
  static Expected<HeaderBuilder, LasError> from_raw(const RawHeader& raw);

  HeaderBuilder& point_format(const PointFormat& format);
  HeaderBuilder& transforms(const Transform& x, const Transform& y, const Transform& z);
  HeaderBuilder& bounds(const LasBounds& bounds);
  HeaderBuilder& vlrs(std::vector<Vlr> vlrs);
  HeaderBuilder& evlrs(std::vector<Vlr> evlrs);
  LasHeader& draft() { return draft_; }

  // Checks the header (as `to_raw` does) and derives header size and offset
  // to the point data.
  Expected<LasHeader, LasError> build() const;

 private:
  LasHeader draft_;
};

}  // namespace tvx::las
