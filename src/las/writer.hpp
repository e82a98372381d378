#pragma once
// Writing LAS headers, records and uncompressed point data.

#include <cstdint>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "las/header.hpp"
#include "las/las_error.hpp"
#include "las/point.hpp"
#include "las/vlr.hpp"

namespace tvx::las {

// Writes the header block, the VLRs and the padding before the point data at
// the file's current position. The header is checked first (see
// LasHeader::to_raw); nothing is written when it is inconsistent.
Expected<void, LasError> write_header_and_vlrs(OutputFile& file, const LasHeader& header);

// Writes each record as an EVLR (60-byte header) at the file's position.
Expected<void, LasError> write_evlrs(OutputFile& file, const std::vector<Vlr>& evlrs);

// A plain uncompressed LAS writer. The header's counts and bounds are rebuilt
// from the points written; `close` writes the EVLRs behind the points and
// rewrites the header.
class LasWriter {
 public:
  // `header` gives version, format, transforms and records; its counts are
  // reset and its bounds start empty. Compressed formats are refused.
  static Expected<LasWriter, LasError> create(const std::string& path, LasHeader header);

  LasWriter(LasWriter&&) noexcept = default;
  LasWriter& operator=(LasWriter&&) noexcept = default;
  ~LasWriter();

  Expected<void, LasError> write(const Point& point);
  // Writes a raw record as it is (record length bytes) and counts it.
  Expected<void, LasError> write_raw(const std::uint8_t* record);
  Expected<void, LasError> close();
  const LasHeader& header() const { return header_; }

 private:
  LasWriter() = default;
  OutputFile file_;
  LasHeader header_;
  std::vector<std::uint8_t> record_;
  bool closed_ = true;
};

}  // namespace tvx::las
