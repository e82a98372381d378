#pragma once
// Decodes the records of one LAZ chunk held in memory, one record at a time.
// Every reader (LAZ files, COPC nodes) goes through this facade.

#include <cstdint>
#include <memory>
#include <span>

#include "common/expected.hpp"
#include "laz/laz_error.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::laz {

class RecordDecoder {
 public:
  virtual ~RecordDecoder() = default;
  static Expected<std::unique_ptr<RecordDecoder>, LazError> create(const LazVlr& vlr);

  // Starts a chunk whose bytes are `chunk_bytes` (they must outlive the
  // decoding) holding `point_count` records.
  virtual Expected<void, LazError> start_chunk(std::span<const uint8_t> chunk_bytes,
                                               uint64_t point_count) = 0;
  // Decodes the chunk's next record into `record` (record_length() bytes).
  virtual Expected<void, LazError> decode(uint8_t* record) = 0;
  // Bytes of the chunk used by the records decoded so far, when the layout
  // tells (point-wise chunks); 0 if unknown.
  virtual uint64_t bytes_used() const { return 0; }
};

}  // namespace tvx::laz
