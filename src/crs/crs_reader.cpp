#include "crs/crs_reader.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "common/little_endian.hpp"
#include "common/number_format.hpp"
#include "common/utf8.hpp"
#include "crs/wkt_codes.hpp"

namespace tvx::crs {
namespace {

// The GeoTIFF key directory: a header of four 16-bit words (versions, then the
// key count in the last), then one entry of four words per key: key id,
// location of the value, count, and the value or its index.
constexpr std::size_t kDirectoryHeaderSize = 8;
constexpr std::size_t kKeyCountOffset = 6;
constexpr std::size_t kKeyEntrySize = 8;
// A key's value stored in its entry; other locations name the parameter
// record (34736 doubles, 34737 ASCII) that holds it.
constexpr std::uint16_t kValueInEntry = 0;

constexpr std::uint16_t kModelTypeKey = 1024;
constexpr std::uint16_t kGeographicTypeKey = 2048;
constexpr std::uint16_t kProjectedTypeKey = 3072;
constexpr std::uint16_t kVerticalTypeKey = 4096;

// Model types: projected, geographic, geocentric.
constexpr std::uint16_t kModelProjected = 1;
constexpr std::uint16_t kModelGeographic = 2;
constexpr std::uint16_t kModelGeocentric = 3;

// GeoTIFF key values with a meaning of their own rather than a code.
constexpr std::uint16_t kUndefinedCode = 0;
constexpr std::uint16_t kUserDefinedCode = 32767;

constexpr const char* kEofMessage = "failed to fill whole buffer";

// The citation keys (GTCitation, GeogCitation, PCSCitation, VerticalCitation)
// only name the system; no coordinate depends on them. Writers damage them in
// ways that leave every other key whole (a count that includes a NUL they did
// not write, a count past the record, a value stored as a number), so a
// citation is read as far as its record holds it, or passed over, and never
// costs the keys their system.
bool is_citation_key(std::uint16_t id) {
  return id == 1026 || id == 2049 || id == 3073 || id == 4097;
}

// Appends one Unicode scalar value (below 0x100 here) in UTF-8.
void append_latin1_as_utf8(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string hex_escape(unsigned c) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string h;
  do {
    h.insert(h.begin(), digits[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  return "\\u{" + h + "}";
}

// Text between double quotes with the escapes of a debug form; the text holds
// one character per byte (Latin-1).
std::string quoted_debug(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // C0 and C1 control characters, DEL and the soft hyphen are not printable.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD) {
          out += hex_escape(c);
        } else {
          append_latin1_as_utf8(out, c);
        }
    }
  }
  return out + "\"";
}

Expected<EpsgCrs, CrsError> read_wkt(std::span<const std::uint8_t> text) {
  const WktCodes codes = wkt_codes(text);
  if (!codes.horizontal) return unexpected(CrsError::unreadable_wkt_crs());
  return EpsgCrs{*codes.horizontal, codes.vertical};
}

// Little-endian reads that fail like a short read of a stream.
class DirectoryReader {
 public:
  explicit DirectoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Expected<std::uint16_t, CrsError> u16_at(std::size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < 2) {
      return unexpected(CrsError::unexpected_eof());
    }
    return load_le<std::uint16_t>(bytes_.data() + offset);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

using Record = std::optional<std::span<const std::uint8_t>>;

Expected<std::vector<GeoTiffKey>, CrsError> decode_keys(std::span<const std::uint8_t> directory,
                                                        Record doubles, Record ascii) {
  if (directory.size() < kDirectoryHeaderSize) return unexpected(CrsError::unexpected_eof());
  const DirectoryReader dir(directory);
  const std::uint16_t count = *dir.u16_at(kKeyCountOffset);
  std::vector<GeoTiffKey> keys;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kDirectoryHeaderSize + kKeyEntrySize * i;
    auto id = dir.u16_at(at);
    if (!id) return unexpected(std::move(id).error());
    auto location = dir.u16_at(at + 2);
    if (!location) return unexpected(std::move(location).error());
    auto n = dir.u16_at(at + 4);
    if (!n) return unexpected(std::move(n).error());
    auto value = dir.u16_at(at + 6);
    if (!value) return unexpected(std::move(value).error());
    const bool citation = is_citation_key(*id);

    switch (*location) {
      case kValueInEntry:
        keys.push_back({*id, GeoTiffData::u16(*value)});
        break;
      case kGeoDoubleParamsRecordId: {
        if (!doubles) {
          if (citation) continue;
          return unexpected(CrsError::unreadable_geotiff_crs());
        }
        const std::size_t start = sizeof(double) * static_cast<std::size_t>(*value);
        const std::size_t length = sizeof(double) * static_cast<std::size_t>(*n);
        if (start > doubles->size() || doubles->size() - start < length) {
          if (citation) continue;
          return unexpected(CrsError::unexpected_eof());
        }
        std::vector<double> values(*n);
        for (std::size_t k = 0; k < values.size(); ++k) {
          values[k] = load_le<double>(doubles->data() + start + sizeof(double) * k);
        }
        keys.push_back({*id, GeoTiffData::doubles(std::move(values))});
        break;
      }
      case kGeoAsciiParamsRecordId: {
        if (!ascii) {
          if (citation) continue;
          return unexpected(CrsError::unreadable_geotiff_crs());
        }
        const std::size_t start = *value;
        std::size_t length = *n;
        if (start > ascii->size() || ascii->size() - start < length) {
          if (!citation) return unexpected(CrsError::unexpected_eof());
          if (start >= ascii->size()) continue;
          length = ascii->size() - start;
        }
        const auto bytes = ascii->subspan(start, length);
        keys.push_back({*id, GeoTiffData::string(std::string(bytes.begin(), bytes.end()))});
        break;
      }
      default:
        if (citation) continue;
        return unexpected(CrsError::undefined_data_for_key(*id));
    }
  }
  return keys;
}

// The value of a code key. 0 means the key says nothing, as if it were
// absent. 32767 declares a user-defined system: the file's system has no code
// then, even where an earlier key named one (a user-defined projection keeps
// the code of its geographic base in key 2048, which is not the system the
// coordinates are in).
std::optional<std::uint16_t> code_after(std::uint16_t value, std::optional<std::uint16_t> current) {
  if (value == kUndefinedCode) return current;
  if (value == kUserDefinedCode) return std::nullopt;
  return value;
}

Expected<EpsgCrs, CrsError> interpret_keys(const std::vector<GeoTiffKey>& keys) {
  std::optional<std::uint16_t> horizontal;
  std::optional<std::uint16_t> vertical;
  for (const GeoTiffKey& key : keys) {
    const bool is_u16 = key.data.kind() == GeoTiffData::Kind::U16;
    switch (key.id) {
      case kModelTypeKey:
        if (!is_u16) return unexpected(CrsError::unimplemented_data(key.data));
        switch (key.data.as_u16()) {
          case kModelProjected:
          case kModelGeographic:
          case kModelGeocentric:
            break;
          case kUndefinedCode:
            return unexpected(CrsError::unreadable_geotiff_crs());
          case kUserDefinedCode:
            return unexpected(CrsError::user_defined_crs());
          default:
            return unexpected(CrsError::unimplemented_data(key.data));
        }
        break;
      case kGeographicTypeKey:
      case kProjectedTypeKey:
        if (!is_u16) return unexpected(CrsError::undefined_data_for_key(key.id));
        horizontal = code_after(key.data.as_u16(), horizontal);
        break;
      case kVerticalTypeKey:
        if (!is_u16) return unexpected(CrsError::undefined_data_for_key(key.id));
        vertical = code_after(key.data.as_u16(), vertical);
        break;
      default:
        break;
    }
  }
  if (!horizontal) return unexpected(CrsError::unreadable_geotiff_crs());
  return EpsgCrs{*horizontal, vertical};
}

}  // namespace

GeoTiffData GeoTiffData::u16(std::uint16_t value) {
  GeoTiffData d;
  d.kind_ = Kind::U16;
  d.u16_ = value;
  return d;
}

GeoTiffData GeoTiffData::string(std::string text) {
  GeoTiffData d;
  d.kind_ = Kind::String;
  d.string_ = std::move(text);
  return d;
}

GeoTiffData GeoTiffData::doubles(std::vector<double> values) {
  GeoTiffData d;
  d.kind_ = Kind::Doubles;
  d.doubles_ = std::move(values);
  return d;
}

std::string GeoTiffData::debug() const {
  switch (kind_) {
    case Kind::U16:
      return "U16(" + std::to_string(u16_) + ")";
    case Kind::String:
      return "String(" + quoted_debug(string_) + ")";
    case Kind::Doubles: {
      std::string out = "Doubles([";
      for (std::size_t i = 0; i < doubles_.size(); ++i) {
        if (i != 0) out += ", ";
        out += format_debug(doubles_[i]);
      }
      return out + "])";
    }
  }
  return {};
}

CrsError CrsError::undefined_data_for_key(std::uint16_t key_id) {
  CrsError e(Kind::UndefinedDataForGeoTiffKey);
  e.key_id_ = key_id;
  return e;
}

CrsError CrsError::unimplemented_data(GeoTiffData data) {
  CrsError e(Kind::UnimplementedForGeoTiffStringAndDoubleData);
  e.data_ = std::move(data);
  return e;
}

CrsError CrsError::unexpected_eof() {
  CrsError e(Kind::Io);
  e.io_message_ = kEofMessage;
  return e;
}

std::string CrsError::message() const {
  switch (kind_) {
    case Kind::NoCrs:
      return "The header does not contain any CRS VLRs";
    case Kind::UserDefinedCrs:
      return "Parsing of User Defined CRS not implemented";
    case Kind::UnreadableWktCrs:
      return "Unable to parse the found WKT-CRS (E)VLR";
    case Kind::UnreadableGeotiffCrs:
      return "Unable to parse the found Geotiff (E)VLR(s)";
    case Kind::UndefinedDataForGeoTiffKey:
      return "Invalid key for Geotiff data";
    case Kind::UnimplementedForGeoTiffStringAndDoubleData:
      return "The CRS parser does not handle CRS's defined by Geotiff String and Double data";
    case Kind::Io:
      return io_message_;
  }
  return {};
}

std::string CrsError::debug() const {
  switch (kind_) {
    case Kind::NoCrs:
      return "NoCrs";
    case Kind::UserDefinedCrs:
      return "UserDefinedCrs";
    case Kind::UnreadableWktCrs:
      return "UnreadableWktCrs";
    case Kind::UnreadableGeotiffCrs:
      return "UnreadableGeotiffCrs";
    case Kind::UndefinedDataForGeoTiffKey:
      return "UndefinedDataForGeoTiffKey(" + std::to_string(key_id_) + ")";
    case Kind::UnimplementedForGeoTiffStringAndDoubleData:
      return "UnimplementedForGeoTiffStringAndDoubleData(" + data_.debug() + ")";
    case Kind::Io:
      return "Io(Error { kind: UnexpectedEof, message: " + quoted_debug(io_message_) + " })";
  }
  return {};
}

Expected<EpsgCrs, CrsError> read_epsg_crs(std::span<const CrsRecord> records) {
  Record wkt;
  Record directory;
  Record doubles;
  Record ascii;
  for (const CrsRecord& r : records) {
    if (!equals_ascii_ignore_case(r.user_id, kProjectionUserId)) continue;
    switch (r.record_id) {
      case kWktRecordId:
        wkt = r.data;
        break;
      case kGeoKeyDirectoryRecordId:
        directory = r.data;
        break;
      case kGeoDoubleParamsRecordId:
        doubles = r.data;
        break;
      case kGeoAsciiParamsRecordId:
        ascii = r.data;
        break;
      default:
        break;
    }
  }
  if (wkt) return read_wkt(*wkt);
  if (!directory) return unexpected(CrsError::no_crs());
  auto keys = decode_keys(*directory, doubles, ascii);
  if (!keys) return unexpected(std::move(keys).error());
  return interpret_keys(*keys);
}

Expected<std::vector<GeoTiffKey>, CrsError> read_geotiff_keys(std::span<const CrsRecord> records) {
  Record directory;
  Record doubles;
  Record ascii;
  for (const CrsRecord& r : records) {
    if (!equals_ascii_ignore_case(r.user_id, kProjectionUserId)) continue;
    if (r.record_id == kGeoKeyDirectoryRecordId) directory = r.data;
    if (r.record_id == kGeoDoubleParamsRecordId) doubles = r.data;
    if (r.record_id == kGeoAsciiParamsRecordId) ascii = r.data;
  }
  if (!directory) return unexpected(CrsError::no_crs());
  return decode_keys(*directory, doubles, ascii);
}

namespace {

std::vector<CrsRecord> header_records(const las::LasHeader& header) {
  std::vector<CrsRecord> records;
  records.reserve(header.vlrs.size() + header.evlrs.size());
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& v : *list) records.push_back({v.user_id, v.record_id, v.data});
  }
  return records;
}

}  // namespace

Expected<EpsgCrs, CrsError> read_epsg_crs(const las::LasHeader& header) {
  return read_epsg_crs(header_records(header));
}

Expected<std::vector<GeoTiffKey>, CrsError> read_geotiff_keys(const las::LasHeader& header) {
  return read_geotiff_keys(header_records(header));
}

bool is_projection_record(const las::Vlr& v, std::uint16_t record_id) {
  return v.record_id == record_id && equals_ascii_ignore_case(v.user_id, kProjectionUserId);
}

bool has_projection_record(const las::LasHeader& header, std::uint16_t record_id) {
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& v : *list) {
      if (is_projection_record(v, record_id)) return true;
    }
  }
  return false;
}

std::optional<std::string> find_file_wkt(const las::LasHeader& header) {
  for (const auto* list : {&header.vlrs, &header.evlrs}) {
    for (const las::Vlr& v : *list) {
      if (!is_projection_record(v, kWktRecordId) ||
          !is_valid_utf8(std::span<const std::uint8_t>(v.data))) {
        continue;
      }
      std::string text(v.data.begin(), v.data.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace tvx::crs
