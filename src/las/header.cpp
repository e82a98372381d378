/*
 * Reads, checks and writes the header block of LAS files, versions 1.0 to 1.4. read_raw_header
 * copies the fixed fields into a RawHeader, reading only as many of the version's later fields as
 * header_size allows, and serialize_raw_header writes them back in the same order.
 * LasHeader::from_raw and to_raw convert between that raw form and the checked LasHeader.
 * read_header chains the raw read, from_raw, the VLRs, the bytes before the points and the EVLRs,
 * then leaves the reader at the point data. HeaderBuilder edits a LasHeader and validates it
 * through to_raw.
 */
#include "las/header.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/little_endian.hpp"
#include "common/number_format.hpp"

namespace tvx::las {
namespace {

// Block sizes: 1.3 adds the 8-byte waveform start (227 + 8 = 235), and 1.4 adds the EVLR start,
// the EVLR count and fifteen 64-bit return counts after the total (235 + 8 + 4 + 8 + 15 × 8 =
// 375).
constexpr std::size_t kBlock10 = 227;  // LAS 1.0-1.2
constexpr std::size_t kBlock13 = 235;
constexpr std::size_t kBlock14 = 375;

// Major 1 and minor 4 give "1.4", for error messages.
std::string version_text(std::uint8_t major, std::uint8_t minor) {
  return std::to_string(major) + "." + std::to_string(minor);
}

template <std::size_t N>
std::array<std::uint8_t, N> text_array(const std::string& s) {
  // Copies at most N bytes and leaves the rest zero, so shorter texts are NUL-padded.
  std::array<std::uint8_t, N> a{};
  std::copy_n(s.begin(), std::min(s.size(), N), a.begin());
  return a;
}

// Every coordinate is integer x scale + offset: a scale of 0 puts every point
// on one spot, and a scale or offset that is not finite makes no coordinate.
Expected<void, LasError> check_transforms(const Vector3& scale, const Vector3& offset) {
  // Reports the first bad axis in X, Y, Z order; a NaN scale fails through isfinite, since NaN ==
  // 0 is false.
  const char* axes[] = {"X", "Y", "Z"};
  const double scales[] = {scale.x, scale.y, scale.z};
  const double offsets[] = {offset.x, offset.y, offset.z};
  for (int i = 0; i < 3; ++i) {
    if (scales[i] == 0 || !std::isfinite(scales[i])) {
      return unexpected(
          LasError{std::string("invalid scale for ") + axes[i] + ": " + format_display(scales[i])});
    }
    if (!std::isfinite(offsets[i])) {
      return unexpected(LasError{std::string("invalid offset for ") + axes[i] + ": " +
                                 format_display(offsets[i])});
    }
  }
  return {};
}

}  // namespace

// Gives a flat axis (hi - lo zero, or otherwise not a normal double) one scale step of width
// centred on it: min 5 and max 5 with scale 0.01 become 4.995 and 5.005. Bounds that are not
// finite or are reversed stay as they are.
LasBounds widen_flat_axes(LasBounds b, const Vector3& scale) {
  auto widen = [](double& lo, double& hi, double step) {
    if (std::isfinite(lo) && std::isfinite(hi) && lo <= hi && !std::isnormal(hi - lo)) {
      lo -= step / 2;
      hi += step / 2;
    }
  };
  widen(b.min.x, b.max.x, scale.x);
  widen(b.min.y, b.max.y, scale.y);
  widen(b.min.z, b.max.z, scale.z);
  return b;
}

// Minors 0 to 2 share the 227-byte block; minors above 4 would get the 1.4 size, though
// read_raw_header and to_raw refuse them.
std::uint16_t standard_header_size(std::uint8_t version_minor) {
  if (version_minor >= 4) return kBlock14;
  if (version_minor == 3) return kBlock13;
  return kBlock10;
}

Expected<RawHeader, LasError> read_raw_header(BufferedReader& reader) {
  // b has room for the largest block, but only the 227 bytes every version has are read now; the
  // rest waits until the version and header_size are known.
  std::uint8_t b[kBlock14] = {};
  if (auto r = reader.read_exact({b, kBlock10}); !r) return unexpected(LasError{r.error()});
  RawHeader h;
  // c walks b from offset 0 and each get advances by the field's size, so the order of these lines
  // is the file layout.
  ByteCursor c(b, sizeof b);
  std::copy_n(b, 4, h.file_signature.begin());
  if (h.file_signature != std::array<std::uint8_t, 4>{{'L', 'A', 'S', 'F'}}) {
    return unexpected(LasError{"the file signature is not 'LASF': " +
                               std::string(h.file_signature.begin(), h.file_signature.end())});
  }
  c.skip(4);
  h.file_source_id = c.get<std::uint16_t>();
  h.global_encoding = c.get<std::uint16_t>();
  std::copy_n(c.here(), 16, h.guid.begin());
  c.skip(16);
  h.version_major = c.get<std::uint8_t>();
  h.version_minor = c.get<std::uint8_t>();
  // The version is checked before any later field is used.
  if (h.version_major != 1 || h.version_minor > 4) {
    return unexpected(
        LasError{"unsupported LAS version: " + version_text(h.version_major, h.version_minor)});
  }
  std::copy_n(c.here(), 32, h.system_identifier.begin());
  c.skip(32);
  std::copy_n(c.here(), 32, h.generating_software.begin());
  c.skip(32);
  h.file_creation_day_of_year = c.get<std::uint16_t>();
  h.file_creation_year = c.get<std::uint16_t>();
  h.header_size = c.get<std::uint16_t>();
  h.offset_to_point_data = c.get<std::uint32_t>();
  h.number_of_variable_length_records = c.get<std::uint32_t>();
  h.point_data_record_format = c.get<std::uint8_t>();
  h.point_data_record_length = c.get<std::uint16_t>();
  h.number_of_point_records = c.get<std::uint32_t>();
  for (auto& n : h.number_of_points_by_return) n = c.get<std::uint32_t>();
  h.scale = {c.get<double>(), c.get<double>(), c.get<double>()};
  h.offset = {c.get<double>(), c.get<double>(), c.get<double>()};
  h.max_x = c.get<double>();
  h.min_x = c.get<double>();
  h.max_y = c.get<double>();
  h.min_y = c.get<double>();
  h.max_z = c.get<double>();
  h.min_z = c.get<double>();
  // The whole first block is already in b; a smaller value cannot describe even the fields just
  // parsed.
  if (h.header_size < kBlock10) {
    return unexpected(LasError{"the header size " + std::to_string(h.header_size) +
                               " is smaller than the 227 bytes of a LAS header"});
  }
  // A header size below its version's block leaves the later fields out.
  const std::size_t block =
      std::min<std::size_t>(standard_header_size(h.version_minor), h.header_size);
  // Example: a 1.3 header with header_size 235 reads 8 more bytes and parses the waveform start; a
  // 1.4 header with header_size 400 reads 148 more and parses every 1.4 field.
  if (block > kBlock10) {
    if (auto r = reader.read_exact({b + kBlock10, block - kBlock10}); !r) {
      return unexpected(LasError{r.error()});
    }
    // A field is parsed only when the block reaches its end, otherwise it keeps the RawHeader
    // default.
    if (block >= kBlock13) h.start_of_waveform_data_packet_record = c.get<std::uint64_t>();
    if (block >= kBlock14) {
      h.start_of_first_evlr = c.get<std::uint64_t>();
      h.number_of_evlrs = c.get<std::uint32_t>();
      h.number_of_point_records_64 = c.get<std::uint64_t>();
      for (auto& n : h.number_of_points_by_return_64) n = c.get<std::uint64_t>();
    }
  }
  // Bytes past the block are kept so that the header can be written back at its recorded size;
  // header_size 400 on 1.4 leaves 25.
  if (h.header_size > block) {
    h.padding.resize(h.header_size - block);
    if (auto r = reader.read_exact(h.padding); !r) return unexpected(LasError{r.error()});
  }
  return h;
}

// Writes the fields in the order read_raw_header reads them. The later fields written depend on
// version_minor alone, not on header_size, and the padding follows them.
std::vector<std::uint8_t> serialize_raw_header(const RawHeader& h) {
  std::vector<std::uint8_t> out;
  out.reserve(kBlock14 + h.padding.size());
  ByteWriter w(out);
  w.bytes(h.file_signature.data(), 4);
  w.put(h.file_source_id);
  w.put(h.global_encoding);
  w.bytes(h.guid.data(), 16);
  w.put(h.version_major);
  w.put(h.version_minor);
  w.bytes(h.system_identifier.data(), 32);
  w.bytes(h.generating_software.data(), 32);
  w.put(h.file_creation_day_of_year);
  w.put(h.file_creation_year);
  w.put(h.header_size);
  w.put(h.offset_to_point_data);
  w.put(h.number_of_variable_length_records);
  w.put(h.point_data_record_format);
  w.put(h.point_data_record_length);
  w.put(h.number_of_point_records);
  for (auto n : h.number_of_points_by_return) w.put(n);
  for (double v : {h.scale.x, h.scale.y, h.scale.z, h.offset.x, h.offset.y, h.offset.z, h.max_x,
                   h.min_x, h.max_y, h.min_y, h.max_z, h.min_z}) {
    w.put(v);
  }
  if (h.version_minor >= 3) w.put(h.start_of_waveform_data_packet_record);
  if (h.version_minor >= 4) {
    w.put(h.start_of_first_evlr);
    w.put(h.number_of_evlrs);
    w.put(h.number_of_point_records_64);
    for (auto n : h.number_of_points_by_return_64) w.put(n);
  }
  w.bytes(h.padding.data(), h.padding.size());
  return out;
}

void LasHeader::add_point(const Point& p) { add_point(p.x, p.y, p.z, p.return_number); }

// Counts the point, counts its return only for return numbers 1 to 15 (indexes 0 to 14), and
// widens the bounds. A return number of 0 adds to number_of_points but to no return count, and a
// NaN coordinate never passes a comparison, so it moves no bound.
void LasHeader::add_point(double x, double y, double z, std::uint8_t return_number) {
  ++number_of_points;
  if (return_number >= 1 && return_number <= 15) ++number_of_points_by_return[return_number - 1];
  if (x < bounds.min.x) bounds.min.x = x;
  if (y < bounds.min.y) bounds.min.y = y;
  if (z < bounds.min.z) bounds.min.z = z;
  if (x > bounds.max.x) bounds.max.x = x;
  if (y > bounds.max.y) bounds.max.y = y;
  if (z > bounds.max.z) bounds.max.z = z;
}

// Where the points would begin for this header as it stands. Example: 1.2 with no padding and one
// VLR of 100 data bytes gives 227 + 54 + 100 = 381.
std::uint64_t LasHeader::computed_offset_to_point_data() const {
  std::uint64_t n = standard_header_size(version_minor) + header_padding.size();
  for (const auto& v : vlrs) n += kVlrHeaderSize + v.data.size();
  return n + vlr_padding.size();
}

// Refuses anything the raw fields cannot express before filling any: version, format id and its
// minimum version, EVLRs before 1.4, text and VLR sizes, header_size within 16 bits, and the point
// data offset within 32 bits.
Expected<RawHeader, LasError> LasHeader::to_raw() const {
  const std::string version = version_text(version_major, version_minor);
  if (version_major != 1 || version_minor > 4) {
    return unexpected(LasError{"unsupported LAS version: " + version});
  }
  if (point_format.id > 10) {
    return unexpected(LasError{"invalid format number: " + std::to_string(point_format.id)});
  }
  if (point_format.min_minor_version() > version_minor) {
    return unexpected(LasError{"point format " + std::to_string(point_format.id) +
                               " is not supported by LAS " + version});
  }
  if (!evlrs.empty() && version_minor < 4) {
    return unexpected(LasError{"extended variable length records need LAS 1.4, not " + version});
  }
  if (system_identifier.size() > 32 || generating_software.size() > 32) {
    return unexpected(LasError{"the system identifier and generating software hold 32 bytes"});
  }
  for (const auto& v : vlrs) {
    // A VLR's data length must fit 16 bits: 65535 bytes at most.
    if (v.data.size() > 0xFFFF) {
      return unexpected(
          LasError{"a VLR cannot hold " + std::to_string(v.data.size()) + " bytes of data"});
    }
    if (v.user_id.size() > kUserIdSize || v.description.size() > kDescriptionSize) {
      return unexpected(LasError{"the user id or description of a VLR is too long: " + v.user_id});
    }
  }
  for (const auto& v : evlrs) {
    if (v.user_id.size() > kUserIdSize || v.description.size() > kDescriptionSize) {
      return unexpected(
          LasError{"the user id or description of an EVLR is too long: " + v.user_id});
    }
  }
  const std::uint64_t header_bytes = standard_header_size(version_minor) + header_padding.size();
  if (header_bytes > 0xFFFF) {
    return unexpected(LasError{"the header is too large: " + std::to_string(header_bytes)});
  }
  const std::uint64_t data_offset = computed_offset_to_point_data();
  if (data_offset > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(LasError{"the VLRs are too large: the point data would start at " +
                               std::to_string(data_offset)});
  }
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  // The 32-bit counts can hold the points only for a non-extended format whose total and first
  // five return counts each fit in 32 bits. Before 1.4 they are the only counts, so anything else
  // fails there; in 1.4 they keep RawHeader's defaults and only the 64-bit counts carry the
  // numbers.
  const bool fits_legacy =
      !point_format.is_extended && number_of_points <= kMax32 &&
      std::all_of(number_of_points_by_return.begin(), number_of_points_by_return.begin() + 5,
                  [](std::uint64_t n) { return n <= kMax32; });
  if (version_minor < 4 && !fits_legacy) {
    return unexpected(LasError{std::to_string(number_of_points) +
                               " points do not fit the point counts of a LAS " + version +
                               " header"});
  }

  RawHeader r;
  r.file_source_id = file_source_id;
  r.global_encoding = global_encoding;
  r.guid = guid;
  r.version_major = version_major;
  r.version_minor = version_minor;
  r.system_identifier = text_array<32>(system_identifier);
  r.generating_software = text_array<32>(generating_software);
  r.file_creation_day_of_year = file_creation_day_of_year;
  r.file_creation_year = file_creation_year;
  // Both casts are bounded by the checks above.
  r.header_size = static_cast<std::uint16_t>(header_bytes);
  r.offset_to_point_data = static_cast<std::uint32_t>(data_offset);
  r.number_of_variable_length_records = static_cast<std::uint32_t>(vlrs.size());
  r.point_data_record_format = point_format.to_byte();
  r.point_data_record_length = point_format.record_length();
  if (fits_legacy) {
    r.number_of_point_records = static_cast<std::uint32_t>(number_of_points);
    for (int i = 0; i < 5; ++i) {
      r.number_of_points_by_return[i] = static_cast<std::uint32_t>(number_of_points_by_return[i]);
    }
  }
  r.scale = scale;
  r.offset = this->offset;
  r.max_x = bounds.max.x;
  r.min_x = bounds.min.x;
  r.max_y = bounds.max.y;
  r.min_y = bounds.min.y;
  r.max_z = bounds.max.z;
  r.min_z = bounds.min.z;
  r.start_of_waveform_data_packet_record = start_of_waveform_data_packet_record;
  r.start_of_first_evlr = start_of_first_evlr;
  r.number_of_evlrs = static_cast<std::uint32_t>(evlrs.size());
  // Filled for every version; serialize_raw_header writes them only when version_minor is at least
  // 4.
  r.number_of_point_records_64 = number_of_points;
  r.number_of_points_by_return_64 = number_of_points_by_return;
  r.padding = header_padding;
  return r;
}

// The format byte must name a known format, every axis needs a finite non-zero scale and a finite
// offset, and the record length must cover the format's base length, the rest becoming extra
// bytes: a base of 20 and a record of 26 give 6.
Expected<LasHeader, LasError> LasHeader::from_raw(const RawHeader& r) {
  auto format = PointFormat::from_byte(r.point_data_record_format);
  if (!format) return unexpected(format.error());
  if (auto t = check_transforms(r.scale, r.offset); !t) return unexpected(t.error());
  if (r.point_data_record_length < format->base_length()) {
    return unexpected(LasError{"the point data record length " +
                               std::to_string(r.point_data_record_length) +
                               " is shorter than the " + std::to_string(format->base_length()) +
                               " bytes of point format " + std::to_string(format->id)});
  }
  format->extra_bytes =
      static_cast<std::uint16_t>(r.point_data_record_length - format->base_length());
  LasHeader h;
  h.version_major = r.version_major;
  h.version_minor = r.version_minor;
  h.file_source_id = r.file_source_id;
  h.global_encoding = r.global_encoding;
  h.guid = r.guid;
  h.system_identifier = text_field(r.system_identifier);
  h.generating_software = text_field(r.generating_software);
  h.file_creation_day_of_year = r.file_creation_day_of_year;
  h.file_creation_year = r.file_creation_year;
  h.point_format = *format;
  h.scale = r.scale;
  h.offset = r.offset;
  h.bounds = {{r.min_x, r.min_y, r.min_z}, {r.max_x, r.max_y, r.max_z}};
  // The 32-bit counts are kept as read, whichever counts become the header's own.
  h.legacy_number_of_points = r.number_of_point_records;
  h.legacy_number_of_points_by_return = r.number_of_points_by_return;
  // A 1.4 header whose 64-bit count is 0 falls back to the 32-bit counts, whose five return counts
  // fill the first five entries, so a 1.4 file that set only those still reports its points.
  if (r.version_minor >= 4 && r.number_of_point_records_64 != 0) {
    h.number_of_points = r.number_of_point_records_64;
    h.number_of_points_by_return = r.number_of_points_by_return_64;
  } else {
    h.number_of_points = r.number_of_point_records;
    std::copy(r.number_of_points_by_return.begin(), r.number_of_points_by_return.end(),
              h.number_of_points_by_return.begin());
  }
  h.start_of_waveform_data_packet_record = r.start_of_waveform_data_packet_record;
  h.start_of_first_evlr = r.start_of_first_evlr;
  h.header_padding = r.padding;
  // The file's own values are kept here; to_raw computes fresh ones.
  h.header_size = r.header_size;
  h.offset_to_point_data = r.offset_to_point_data;
  return h;
}

Expected<LasHeader, LasError> read_header(BufferedReader& reader, EvlrMode evlr_mode) {
  // Offsets in the header count from where it starts, which need not be the start of the reader.
  const std::uint64_t start = reader.position();
  auto raw = read_raw_header(reader);
  if (!raw) return unexpected(raw.error());
  auto header = LasHeader::from_raw(*raw);
  if (!header) return unexpected(header.error());
  LasHeader& h = *header;

  // Every VLR takes at least its 54-byte header: a count the file cannot
  // hold fails on the first missing record, and nothing is reserved beyond it.
  const std::uint64_t left =
      reader.size() > reader.position() ? reader.size() - reader.position() : 0;
  h.vlrs.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(raw->number_of_variable_length_records, left / kVlrHeaderSize)));
  // VLRs follow the header one after another; read_vlr gets false here and true for EVLRs,
  // matching the extended flags that HeaderBuilder sets.
  for (std::uint32_t i = 0; i < raw->number_of_variable_length_records; ++i) {
    auto vlr = read_vlr(reader, false);
    if (!vlr) return unexpected(vlr.error());
    h.vlrs.push_back(std::move(*vlr));
  }
  // The VLRs end where the reader now stands.
  const std::uint64_t vlr_end = reader.position();
  const std::uint64_t point_data = start + raw->offset_to_point_data;
  if (point_data < vlr_end) {
    return unexpected(
        LasError{"the offset to the point data (" + std::to_string(raw->offset_to_point_data) +
                 ") lies before the end of the VLRs (" + std::to_string(vlr_end - start) + ")"});
  }
  // Bytes kept between the records and the points; those past the end of a
  // truncated file are not there to keep.
  const std::uint64_t gap_end = std::min(point_data, reader.size());
  // Example: VLRs ending at 400 and points at 420 keep 20 bytes, but only 10 if the file ends at
  // 410.
  if (gap_end > vlr_end) {
    h.vlr_padding.resize(static_cast<std::size_t>(gap_end - vlr_end));
    if (auto r = reader.read_exact(h.vlr_padding); !r) return unexpected(LasError{r.error()});
  }

  if (raw->version_minor >= 4 && raw->number_of_evlrs > 0) {
    const std::uint64_t evlr_start = start + raw->start_of_first_evlr;
    bool ok = true;
    // A zero start or one past the end: Strict fails, and Lenient keeps the header with no EVLRs.
    if (raw->start_of_first_evlr == 0 || evlr_start > reader.size()) {
      if (evlr_mode == EvlrMode::Strict) {
        return unexpected(LasError{"the start of the first EVLR (" +
                                   std::to_string(raw->start_of_first_evlr) +
                                   ") is not inside the file"});
      }
      ok = false;
    }
    if (ok) {
      reader.seek(evlr_start);
      // evlr_start is at most the file size here, so room cannot wrap; it bounds the reservation
      // as the VLR count is bounded above.
      const std::uint64_t room = reader.size() - evlr_start;
      h.evlrs.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(raw->number_of_evlrs, room / kEvlrHeaderSize)));
      for (std::uint32_t i = 0; i < raw->number_of_evlrs; ++i) {
        auto evlr = read_vlr(reader, true);
        if (!evlr) {
          // Lenient keeps the EVLRs read before the first failure.
          if (evlr_mode == EvlrMode::Strict) return unexpected(evlr.error());
          break;
        }
        h.evlrs.push_back(std::move(*evlr));
      }
    }
  }
  // Reading EVLRs moves the reader, so it is put back at the point data for whatever reads the
  // points next.
  reader.seek(point_data);
  return header;
}

// Goes through to_raw, so a header it refuses yields no bytes.
Expected<std::vector<std::uint8_t>, LasError> serialize_header(const LasHeader& header) {
  auto raw = header.to_raw();
  if (!raw) return unexpected(raw.error());
  return serialize_raw_header(*raw);
}

// A builder starts from raw fields with the same checks as reading a file.
Expected<HeaderBuilder, LasError> HeaderBuilder::from_raw(const RawHeader& raw) {
  auto h = LasHeader::from_raw(raw);
  if (!h) return unexpected(h.error());
  HeaderBuilder b;
  b.draft_ = std::move(*h);
  return b;
}

// The setters only replace draft fields; nothing is checked until build.
HeaderBuilder& HeaderBuilder::point_format(const PointFormat& format) {
  draft_.point_format = format;
  return *this;
}

HeaderBuilder& HeaderBuilder::transforms(const Transform& x, const Transform& y,
                                         const Transform& z) {
  draft_.scale = {x.scale, y.scale, z.scale};
  draft_.offset = {x.offset, y.offset, z.offset};
  return *this;
}

HeaderBuilder& HeaderBuilder::bounds(const LasBounds& bounds) {
  draft_.bounds = bounds;
  return *this;
}

HeaderBuilder& HeaderBuilder::vlrs(std::vector<Vlr> vlrs) {
  draft_.vlrs = std::move(vlrs);
  // Each record's extended flag is made to agree with the list it is in; evlrs below does the same
  // with true.
  for (auto& v : draft_.vlrs) v.extended = false;
  return *this;
}

HeaderBuilder& HeaderBuilder::evlrs(std::vector<Vlr> evlrs) {
  draft_.evlrs = std::move(evlrs);
  for (auto& v : draft_.evlrs) v.extended = true;
  return *this;
}

// Validates the draft through to_raw and returns a copy carrying the header_size and
// offset_to_point_data that to_raw computed. The draft itself is left unchanged, so build can run
// again after more edits.
Expected<LasHeader, LasError> HeaderBuilder::build() const {
  auto raw = draft_.to_raw();
  if (!raw) return unexpected(raw.error());
  LasHeader h = draft_;
  h.header_size = raw->header_size;
  h.offset_to_point_data = raw->offset_to_point_data;
  return h;
}

}  // namespace tvx::las
