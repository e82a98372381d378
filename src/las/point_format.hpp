#pragma once
// Point data record formats 0 to 10, with the compression mark of the format
// byte and the extra bytes that follow the standard fields of each record.

#include <cstdint>
#include <string>

#include "common/expected.hpp"
#include "las/las_error.hpp"

namespace tvx::las {

struct PointFormat {
  std::uint8_t id = 0;  // 0..10
  bool compressed = false;
  std::uint16_t extra_bytes = 0;
  bool has_gps_time = false;
  bool has_color = false;
  bool has_nir = false;
  bool has_waveform = false;
  bool is_extended = false;

  // The format with number `id` (0..10), no extra bytes, uncompressed.
  // Error: "invalid format number: {}".
  static Expected<PointFormat, LasError> from_id(std::uint8_t id);
  // From a header's format byte: bit 7 (and optionally bit 6) marks LAZ
  // compression; any other byte above 10 is "invalid format number: {}".
  // A compressed byte whose low six bits name no format gives the
  // attributes of format 0.
  static Expected<PointFormat, LasError> from_byte(std::uint8_t byte);

  // Length of the standard fields of a record of this format.
  std::uint16_t base_length() const;
  // Length of a whole record, extra bytes included.
  std::uint16_t record_length() const;
  // The byte stored in a header: the number, with bit 7 set when compressed.
  std::uint8_t to_byte() const { return static_cast<std::uint8_t>(id | (compressed ? 0x80 : 0)); }
  // Lowest LAS minor version (1.x) that defines this format.
  std::uint8_t min_minor_version() const;

  // Format { has_gps_time: .., has_color: .., is_extended: .., has_waveform: ..,
  //          has_nir: .., extra_bytes: .., is_compressed: .. }
  std::string debug() const;
  // "point format {id}", as messages name a format.
  std::string display() const { return "point format " + std::to_string(id); }

  bool operator==(const PointFormat&) const = default;
};

}  // namespace tvx::las
