#pragma once
// One LAS point as the rest of the system sees it: coordinates as doubles in
// the file's units (scale and offset applied) and the point's attributes,
// independent of which point format stored it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "las/las_error.hpp"
#include "las/point_format.hpp"

namespace tvx::las {

struct LasHeader;

struct Color {
  std::uint16_t red = 0;
  std::uint16_t green = 0;
  std::uint16_t blue = 0;
  bool operator==(const Color&) const = default;
};

struct Waveform {
  std::uint8_t wave_packet_descriptor_index = 0;
  std::uint64_t byte_offset_to_waveform_data = 0;
  std::uint32_t waveform_packet_size_in_bytes = 0;
  float return_point_waveform_location = 0;
  float x_t = 0;
  float y_t = 0;
  float z_t = 0;
  bool operator==(const Waveform&) const = default;
};

// Scale and offset of one axis: value = raw * scale + offset.
struct Transform {
  double scale = 0.001;
  double offset = 0;

  double direct(std::int32_t raw) const { return static_cast<double>(raw) * scale + offset; }
  // round((value - offset) / scale), halves away from zero; NaN gives 0.
  // Out of the 32-bit range: "the transform `{scale} * x + {offset}` cannot be
  // inversely applied to {value}".
  Expected<std::int32_t, LasError> inverse(double value) const;
};

struct Point {
  double x = 0;
  double y = 0;
  double z = 0;
  std::uint16_t intensity = 0;
  std::uint8_t return_number = 0;
  std::uint8_t number_of_returns = 0;
  bool scan_direction = false;  // the scan direction flag: true = left to right
  bool is_edge_of_flight_line = false;
  std::uint8_t classification = 0;
  bool is_synthetic = false;
  bool is_key_point = false;
  bool is_withheld = false;
  bool is_overlap = false;
  std::uint8_t scanner_channel = 0;
  float scan_angle = 0;  // degrees
  std::uint8_t user_data = 0;
  std::uint16_t point_source_id = 0;
  std::optional<double> gps_time;
  std::optional<Color> color;
  std::optional<std::uint16_t> nir;
  std::optional<Waveform> waveform;
  std::vector<std::uint8_t> extra_bytes;

  // Sets the class code. 12 is refused (overlap is the point's flag, not a
  // class): "the overlap classification (12) cannot be set as a class".
  Expected<void, LasError> set_classification(std::uint8_t code);

  // Whether the point carries exactly the attributes of `format`: GPS time,
  // colour, near infrared, waveform and the number of extra bytes.
  bool matches(const PointFormat& format) const;

  bool operator==(const Point&) const = default;
};

// Parses one raw record of the header's point format (`record` holds at
// least the format's record length).
Expected<Point, LasError> point_from_raw(std::span<const std::uint8_t> record,
                                         const LasHeader& header);

// Writes `point` as a raw record of the header's point format into `out`
// (record_length() bytes). Fails when a coordinate leaves the 32-bit range
// after the inverse transform, or when an attribute does not fit the format
// (a class above 31, a return number above 7 or a scanner channel in a legacy
// format).
Expected<void, LasError> point_to_raw(const Point& point, const LasHeader& header,
                                      std::uint8_t* out);

}  // namespace tvx::las
