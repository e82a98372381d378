#pragma once
// Variable-length records (54-byte header) and extended variable-length
// records (60-byte header, LAS 1.4). Text fields are held without the NUL
// padding they carry in a file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "las/las_error.hpp"

namespace tvx::las {

inline constexpr std::size_t kVlrHeaderSize = 54;
inline constexpr std::size_t kEvlrHeaderSize = 60;
inline constexpr std::size_t kUserIdSize = 16;
inline constexpr std::size_t kDescriptionSize = 32;

struct Vlr {
  std::string user_id;
  std::uint16_t record_id = 0;
  std::string description;
  std::vector<std::uint8_t> data;
  bool extended = false;
  std::uint16_t reserved = 0;

  // Size in a file: record header plus data.
  std::uint64_t file_size() const {
    return (extended ? kEvlrHeaderSize : kVlrHeaderSize) + data.size();
  }
  bool operator==(const Vlr&) const = default;
};

// The fixed part of a record as stored, before its data.
struct VlrHeader {
  std::uint16_t reserved = 0;
  std::string user_id;
  std::uint16_t record_id = 0;
  std::uint64_t data_length = 0;
  std::string description;
};

// Parses a record header; `bytes` must hold 54 (VLR) or 60 (EVLR) bytes.
Expected<VlrHeader, LasError> parse_vlr_header(std::span<const std::uint8_t> bytes, bool extended);

// Serialises the record header followed by its data. Fails when a text is
// longer than its field or the data is too long for a (non-extended) VLR.
Expected<std::vector<std::uint8_t>, LasError> serialize_vlr(const Vlr& vlr);

// Reads one record at the reader's position. The data length is checked
// against what is left of the file before anything is allocated.
Expected<Vlr, LasError> read_vlr(BufferedReader& reader, bool extended);

// Text of a NUL-padded field: the bytes up to the first NUL.
std::string text_field(std::span<const std::uint8_t> bytes);

}  // namespace tvx::las
