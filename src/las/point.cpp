/*
 * Converts between raw point records and the format-independent Point. point_from_raw reads the
 * core fields at fixed offsets, choosing the legacy (0-5) or extended (6-10) layout. It then reads
 * the optional GPS time, colour, NIR and waveform in that order, and whatever remains up to the
 * record length becomes extra bytes. point_to_raw does the reverse. It checks that the point
 * carries exactly the format's optional attributes and inverse-transforms the coordinates. It then
 * range-checks each field against the layout's bit widths and writes the same sequence. Transform
 * maps between the stored 32-bit integers and coordinates in file units.
 */
#include "las/point.hpp"

#include <cmath>
#include <string>

#include "common/little_endian.hpp"
#include "common/number_format.hpp"
#include "las/header.hpp"

namespace tvx::las {
namespace {

// An extended scan angle is stored as a signed 16-bit count of these steps, so a raw 15000 reads
// back as 90 degrees.
constexpr double kExtendedScanAngleUnit = 0.006;  // degrees per step of the 16-bit angle
// The waveform packet is a 1-byte index, an 8-byte offset, a 4-byte size and four 4-byte floats: 1
// + 8 + 4 + 16 = 29.
constexpr std::size_t kWaveformLength = 29;
// The fields every record of a format starts with: 20 bytes in formats 0-5,
// 30 in formats 6-10; GPS time, colour, waveform and extra bytes follow.
constexpr std::size_t kLegacyCoreLength = 20;
// The extended core is 12 bytes of coordinates, 2 of intensity, 2 flag bytes, 1 class, 1 user
// data, 2 scan angle, 2 point source and 8 GPS time: 30.
constexpr std::size_t kExtendedCoreLength = 30;
// Formats 0-5 keep "overlap" as class 12; 6-10 have a flag for it.
constexpr std::uint8_t kLegacyOverlapClass = 12;

// Reads all 29 bytes little-endian at the same offsets store_waveform writes, so p needs 29
// readable bytes.
Waveform load_waveform(const std::uint8_t* p) {
  Waveform w;
  w.wave_packet_descriptor_index = p[0];
  w.byte_offset_to_waveform_data = load_le<std::uint64_t>(p + 1);
  w.waveform_packet_size_in_bytes = load_le<std::uint32_t>(p + 9);
  w.return_point_waveform_location = load_le<float>(p + 13);
  w.x_t = load_le<float>(p + 17);
  w.y_t = load_le<float>(p + 21);
  w.z_t = load_le<float>(p + 25);
  return w;
}

void store_waveform(std::uint8_t* p, const Waveform& w) {
  p[0] = w.wave_packet_descriptor_index;
  store_le(p + 1, w.byte_offset_to_waveform_data);
  store_le(p + 9, w.waveform_packet_size_in_bytes);
  store_le(p + 13, w.return_point_waveform_location);
  store_le(p + 17, w.x_t);
  store_le(p + 21, w.y_t);
  store_le(p + 25, w.z_t);
}

// Red, green and blue are 16-bit each, at offsets 0, 2 and 4.
Color load_color(const std::uint8_t* p) {
  return {load_le<std::uint16_t>(p), load_le<std::uint16_t>(p + 2), load_le<std::uint16_t>(p + 4)};
}

void store_color(std::uint8_t* p, const Color& c) {
  store_le(p, c.red);
  store_le(p + 2, c.green);
  store_le(p + 4, c.blue);
}

// For example, ("return number", 9) gives "return number 9 does not fit a legacy point format".
LasError does_not_fit(const std::string& what, long long value) {
  return LasError{what + " " + std::to_string(value) + " does not fit a legacy point format"};
}

}  // namespace

Expected<std::int32_t, LasError> Transform::inverse(double value) const {
  // With scale 0.01 and offset 100, the value 123.456 gives 23.456 / 0.01, which is about 2345.6
  // and rounds to 2346.
  const double v = std::round((value - offset) / scale);
  // The range is checked before the cast because converting an out-of-range double to int32 is
  // undefined. NaN fails both comparisons and is handled on the next line.
  if (v > 2147483647.0 || v < -2147483648.0) {
    return unexpected(LasError{"the transform `" + format_display(scale) + " * x + " +
                               format_display(offset) + "` cannot be inversely applied to " +
                               format_display(v)});
  }
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(v);
}

Expected<void, LasError> Point::set_classification(std::uint8_t code) {
  // Refusing 12 keeps overlap expressed through is_overlap. point_to_raw turns that flag into
  // class 12 for legacy formats.
  if (code == kLegacyOverlapClass) {
    return unexpected(LasError{"the overlap classification (12) cannot be set as a class"});
  }
  classification = code;
  return {};
}

bool Point::matches(const PointFormat& format) const {
  // The presence of each optional attribute must equal the format's flag. For example, a point
  // carrying a colour does not match format 1.
  return gps_time.has_value() == format.has_gps_time && color.has_value() == format.has_color &&
         nir.has_value() == format.has_nir && waveform.has_value() == format.has_waveform &&
         extra_bytes.size() == format.extra_bytes;
}

Expected<Point, LasError> point_from_raw(std::span<const std::uint8_t> record,
                                         const LasHeader& header) {
  const PointFormat& f = header.point_format;
  const std::uint16_t length = f.record_length();
  // Longer spans are accepted; only the first record-length bytes are used.
  if (record.size() < length) {
    return unexpected(LasError{"a point record of format " + std::to_string(f.id) + " needs " +
                               std::to_string(length) + " bytes, got " +
                               std::to_string(record.size())});
  }
  const std::uint8_t* p = record.data();
  Point pt;
  // The X, Y and Z coordinates are signed 32-bit integers at bytes 0, 4 and 8, scaled and offset
  // per axis.
  pt.x = header.transform_x().direct(load_le<std::int32_t>(p));
  pt.y = header.transform_y().direct(load_le<std::int32_t>(p + 4));
  pt.z = header.transform_z().direct(load_le<std::int32_t>(p + 8));
  pt.intensity = load_le<std::uint16_t>(p + 12);
  std::size_t pos;
  if (f.is_extended) {
    // Byte 14 holds the return number in its low nibble and the number of returns in its high
    // nibble, so 0x32 is return 2 of 3.
    pt.return_number = p[14] & 0x0F;
    pt.number_of_returns = p[14] >> 4;
    pt.is_synthetic = (p[15] & 0x01) != 0;
    pt.is_key_point = (p[15] & 0x02) != 0;
    pt.is_withheld = (p[15] & 0x04) != 0;
    pt.is_overlap = (p[15] & 0x08) != 0;
    pt.scanner_channel = (p[15] >> 4) & 0x03;
    pt.scan_direction = (p[15] & 0x40) != 0;
    pt.is_edge_of_flight_line = (p[15] & 0x80) != 0;
    pt.classification = p[16];
    pt.user_data = p[17];
    pt.scan_angle = static_cast<float>(static_cast<double>(load_le<std::int16_t>(p + 18)) *
                                       kExtendedScanAngleUnit);
    pt.point_source_id = load_le<std::uint16_t>(p + 20);
    pt.gps_time = load_le<double>(p + 22);
    pos = kExtendedCoreLength;
  } else {
    // Legacy byte 14 keeps the return number in bits 0-2 and the number of returns in bits 3-5.
    // For example, 0x1A is return 2 of 3 with both flags clear.
    pt.return_number = p[14] & 0x07;
    pt.number_of_returns = (p[14] >> 3) & 0x07;
    pt.scan_direction = (p[14] & 0x40) != 0;
    pt.is_edge_of_flight_line = (p[14] & 0x80) != 0;
    // The low five bits of byte 15 hold the class, so classes range from 0 to 31.
    pt.classification = p[15] & 0x1F;
    // Legacy formats mark overlap points with class 12; the class stays as
    // stored so that nothing is lost.
    pt.is_overlap = pt.classification == kLegacyOverlapClass;
    pt.is_synthetic = (p[15] & 0x20) != 0;
    pt.is_key_point = (p[15] & 0x40) != 0;
    pt.is_withheld = (p[15] & 0x80) != 0;
    // The legacy scan angle is a signed byte of whole degrees, so 0xF6 reads as -10.
    pt.scan_angle = static_cast<float>(static_cast<std::int8_t>(p[16]));
    pt.user_data = p[17];
    pt.point_source_id = load_le<std::uint16_t>(p + 18);
    pos = kLegacyCoreLength;
    // Legacy formats carry GPS time only after the core. Extended formats have it inside the core
    // at byte 22.
    if (f.has_gps_time) {
      pt.gps_time = load_le<double>(p + pos);
      pos += 8;
    }
  }
  if (f.has_color) {
    pt.color = load_color(p + pos);
    pos += 6;
  }
  if (f.has_nir) {
    pt.nir = load_le<std::uint16_t>(p + pos);
    pos += 2;
  }
  if (f.has_waveform) {
    pt.waveform = load_waveform(p + pos);
    pos += kWaveformLength;
  }
  // Extra bytes run from the end of the standard fields to the record length. Format 3 with 4
  // extra bytes copies bytes 34 to 37.
  pt.extra_bytes.assign(p + pos, p + length);
  return pt;
}

Expected<void, LasError> point_to_raw(const Point& pt, const LasHeader& header, std::uint8_t* out) {
  const PointFormat& f = header.point_format;
  // matches() guarantees that each optional dereferenced below holds a value, and that extra_bytes
  // has exactly the format's size.
  if (!pt.matches(f)) {
    return unexpected(
        LasError{"the point's attributes don't match the point format: " + f.debug()});
  }
  // All three coordinates are converted before any byte is written, so a coordinate failure leaves
  // `out` untouched.
  auto x = header.transform_x().inverse(pt.x);
  if (!x) return unexpected(x.error());
  auto y = header.transform_y().inverse(pt.y);
  if (!y) return unexpected(y.error());
  auto z = header.transform_z().inverse(pt.z);
  if (!z) return unexpected(z.error());
  std::uint8_t* p = out;
  store_le(p, *x);
  store_le(p + 4, *y);
  store_le(p + 8, *z);
  store_le(p + 12, pt.intensity);
  std::size_t pos;
  if (f.is_extended) {
    // The extended return fields are 4 bits wide each, and the scanner channel is 2 bits.
    if (pt.return_number > 15)
      return unexpected(
          LasError{"return number " + std::to_string(pt.return_number) + " is above 15"});
    if (pt.number_of_returns > 15) {
      return unexpected(
          LasError{"number of returns " + std::to_string(pt.number_of_returns) + " is above 15"});
    }
    if (pt.scanner_channel > 3) {
      return unexpected(
          LasError{"scanner channel " + std::to_string(pt.scanner_channel) + " is above 3"});
    }
    // 90 degrees is 15000 steps. The 16-bit range covers about ±196.6 degrees, and the negated
    // test also refuses NaN.
    const double steps = std::round(static_cast<double>(pt.scan_angle) / kExtendedScanAngleUnit);
    if (!(steps >= -32768.0 && steps <= 32767.0)) {
      return unexpected(LasError{"scan angle " + format_display(pt.scan_angle) +
                                 " does not fit a 16-bit scan angle"});
    }
    p[14] = static_cast<std::uint8_t>(pt.return_number | (pt.number_of_returns << 4));
    p[15] = static_cast<std::uint8_t>((pt.is_synthetic ? 0x01 : 0) | (pt.is_key_point ? 0x02 : 0) |
                                      (pt.is_withheld ? 0x04 : 0) | (pt.is_overlap ? 0x08 : 0) |
                                      (pt.scanner_channel << 4) | (pt.scan_direction ? 0x40 : 0) |
                                      (pt.is_edge_of_flight_line ? 0x80 : 0));
    p[16] = pt.classification;
    p[17] = pt.user_data;
    store_le(p + 18, static_cast<std::int16_t>(steps));
    store_le(p + 20, pt.point_source_id);
    store_le(p + 22, *pt.gps_time);
    pos = kExtendedCoreLength;
  } else {
    if (pt.return_number > 7) return unexpected(does_not_fit("return number", pt.return_number));
    if (pt.number_of_returns > 7) {
      return unexpected(does_not_fit("number of returns", pt.number_of_returns));
    }
    // The legacy layout has no bits for a channel, so a nonzero channel is refused rather than
    // dropped.
    if (pt.scanner_channel != 0) {
      return unexpected(does_not_fit("scanner channel", pt.scanner_channel));
    }
    // The overlap flag is written as class 12 and replaces the stored class. Read back, the point
    // has class 12 and is_overlap set.
    const std::uint8_t cls = pt.is_overlap ? 12 : pt.classification;
    if (cls > 31) return unexpected(does_not_fit("classification", cls));
    // The angle is rounded to whole degrees, so 12.6 is stored as 13.
    const double rank = std::round(static_cast<double>(pt.scan_angle));
    if (!(rank >= -128.0 && rank <= 127.0)) {
      return unexpected(LasError{"scan angle " + format_display(pt.scan_angle) +
                                 " does not fit a legacy point format"});
    }
    p[14] = static_cast<std::uint8_t>(pt.return_number | (pt.number_of_returns << 3) |
                                      (pt.scan_direction ? 0x40 : 0) |
                                      (pt.is_edge_of_flight_line ? 0x80 : 0));
    p[15] = static_cast<std::uint8_t>(cls | (pt.is_synthetic ? 0x20 : 0) |
                                      (pt.is_key_point ? 0x40 : 0) | (pt.is_withheld ? 0x80 : 0));
    p[16] = static_cast<std::uint8_t>(static_cast<std::int8_t>(rank));
    p[17] = pt.user_data;
    store_le(p + 18, pt.point_source_id);
    pos = kLegacyCoreLength;
    if (f.has_gps_time) {
      store_le(p + pos, *pt.gps_time);
      pos += 8;
    }
  }
  if (f.has_color) {
    store_color(p + pos, *pt.color);
    pos += 6;
  }
  if (f.has_nir) {
    store_le(p + pos, *pt.nir);
    pos += 2;
  }
  if (f.has_waveform) {
    store_waveform(p + pos, *pt.waveform);
    pos += kWaveformLength;
  }
  // The extra bytes follow the last optional field. Their size equals the format's count because
  // matches() checked it.
  if (!pt.extra_bytes.empty()) std::memcpy(p + pos, pt.extra_bytes.data(), pt.extra_bytes.size());
  return {};
}

}  // namespace tvx::las
