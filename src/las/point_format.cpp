#include "las/point_format.hpp"

namespace tvx::las {

Expected<PointFormat, LasError> PointFormat::from_id(std::uint8_t id) {
  if (id > 10) return unexpected(LasError{"invalid format number: " + std::to_string(id)});
  PointFormat f;
  f.id = id;
  f.is_extended = id >= 6;
  f.has_gps_time = id == 1 || id >= 3;
  f.has_color = id == 2 || id == 3 || id == 5 || id == 7 || id == 8 || id == 10;
  f.has_nir = id == 8 || id == 10;
  f.has_waveform = id == 4 || id == 5 || id == 9 || id == 10;
  return f;
}

Expected<PointFormat, LasError> PointFormat::from_byte(std::uint8_t byte) {
  const bool compressed = (byte & 0x80) != 0;
  // LAZ writers mark compression with bit 7 and some also set bit 6.
  std::uint8_t id = compressed ? static_cast<std::uint8_t>(byte & 0x3F) : byte;
  if (!compressed && id > 10) {
    return unexpected(LasError{"invalid format number: " + std::to_string(byte)});
  }
  // A compressed byte whose number is unknown keeps only the compression:
  // the LAZ item list then decides what a record holds, and a record length
  // it does not match is refused when the decoder is set up.
  if (id > 10) id = 0;
  auto f = from_id(id);
  if (f) f->compressed = compressed;
  return f;
}

std::uint16_t PointFormat::base_length() const {
  static constexpr std::uint16_t kLengths[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
  return kLengths[id <= 10 ? id : 0];
}

std::uint16_t PointFormat::record_length() const {
  return static_cast<std::uint16_t>(base_length() + extra_bytes);
}

std::uint8_t PointFormat::min_minor_version() const {
  if (id <= 1) return 0;
  if (id <= 3) return 2;
  if (id <= 5) return 3;
  return 4;
}

std::string PointFormat::debug() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("Format { has_gps_time: ") + b(has_gps_time) + ", has_color: " + b(has_color) +
         ", is_extended: " + b(is_extended) + ", has_waveform: " + b(has_waveform) +
         ", has_nir: " + b(has_nir) + ", extra_bytes: " + std::to_string(extra_bytes) +
         ", is_compressed: " + b(compressed) + " }";
}

}  // namespace tvx::las
