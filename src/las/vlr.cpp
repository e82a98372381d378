/*
 * Converts variable-length records between their file form and Vlr values: parse_vlr_header
 * decodes the fixed header from a byte span, read_vlr reads a header and then its data from a
 * BufferedReader, and serialize_vlr builds the bytes the other way. The extended flag chooses a
 * 60-byte header with a 64-bit data length over a 54-byte one with a 16-bit length. Text fields
 * are fixed-width, NUL-padded in the file and cut at the first NUL when read.
 */
#include "las/vlr.hpp"

#include <algorithm>

#include "common/little_endian.hpp"

namespace tvx::las {

std::string text_field(std::span<const std::uint8_t> bytes) {
  // With no NUL the whole span is kept, so a user id that fills all 16 bytes comes back as 16
  // characters.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return std::string(bytes.begin(), end);
}

Expected<VlrHeader, LasError> parse_vlr_header(std::span<const std::uint8_t> bytes, bool extended) {
  const std::size_t need = extended ? kEvlrHeaderSize : kVlrHeaderSize;
  // After this check every fixed-size read below stays inside the span; bytes beyond the header
  // are ignored.
  if (bytes.size() < need) return unexpected(LasError{"failed to fill whole buffer"});
  ByteCursor c(bytes.data(), bytes.size());
  VlrHeader h;
  h.reserved = c.get<std::uint16_t>();
  h.user_id = text_field(bytes.subspan(c.pos(), kUserIdSize));
  c.skip(kUserIdSize);
  h.record_id = c.get<std::uint16_t>();
  // Only the length field differs: 8 bytes when extended and 2 otherwise, which is the 6-byte gap
  // between 60 and 54.
  h.data_length = extended ? c.get<std::uint64_t>() : c.get<std::uint16_t>();
  h.description = text_field(bytes.subspan(c.pos(), kDescriptionSize));
  return h;
}

Expected<std::vector<std::uint8_t>, LasError> serialize_vlr(const Vlr& vlr) {
  if (vlr.user_id.size() > kUserIdSize) {
    return unexpected(LasError{"the user id is longer than 16 bytes: " + vlr.user_id});
  }
  if (vlr.description.size() > kDescriptionSize) {
    return unexpected(LasError{"the description is longer than 32 bytes: " + vlr.description});
  }
  // A plain VLR stores its length in 16 bits, so 65536 bytes or more would not survive the cast
  // below.
  if (!vlr.extended && vlr.data.size() > 0xFFFF) {
    return unexpected(
        LasError{"a VLR cannot hold " + std::to_string(vlr.data.size()) + " bytes of data"});
  }
  std::vector<std::uint8_t> out;
  out.reserve(vlr.file_size());
  ByteWriter w(out);
  w.put(vlr.reserved);
  w.text(vlr.user_id, kUserIdSize);
  w.put(vlr.record_id);
  if (vlr.extended) {
    w.put(static_cast<std::uint64_t>(vlr.data.size()));
  } else {
    w.put(static_cast<std::uint16_t>(vlr.data.size()));
  }
  w.text(vlr.description, kDescriptionSize);
  w.bytes(vlr.data.data(), vlr.data.size());
  return out;
}

Expected<Vlr, LasError> read_vlr(BufferedReader& reader, bool extended) {
  // Sized for the larger header so that one buffer serves both kinds.
  std::uint8_t head[kEvlrHeaderSize];
  const std::size_t n = extended ? kEvlrHeaderSize : kVlrHeaderSize;
  if (auto r = reader.read_exact({head, n}); !r) return unexpected(LasError{r.error()});
  auto h = parse_vlr_header({head, n}, extended);
  if (!h) return unexpected(h.error());
  const std::uint64_t left =
      reader.size() > reader.position() ? reader.size() - reader.position() : 0;
  // The length is checked against the rest of the file before resize, so a corrupt header cannot
  // cause a huge allocation.
  if (h->data_length > left) return unexpected(LasError{"failed to fill whole buffer"});
  Vlr vlr;
  vlr.reserved = h->reserved;
  vlr.user_id = std::move(h->user_id);
  vlr.record_id = h->record_id;
  vlr.description = std::move(h->description);
  vlr.extended = extended;
  vlr.data.resize(static_cast<std::size_t>(h->data_length));
  if (auto r = reader.read_exact(vlr.data); !r) return unexpected(LasError{r.error()});
  return vlr;
}

}  // namespace tvx::las
