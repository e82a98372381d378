#pragma once
// Streams the raw point records of a LAZ file, one chunk in memory at a time,
// and reads single chunks for random access (COPC nodes).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "laz/chunk_table.hpp"
#include "laz/laz_error.hpp"
#include "laz/laz_vlr.hpp"
#include "laz/record_decoder.hpp"

namespace tvx::laz {

// Reads one chunk's bytes from a file and decodes its records.
class ChunkReader {
 public:
  static Expected<ChunkReader, LazError> create(const LazVlr& vlr);
  // Loads the chunk of `byte_count` bytes at `offset` holding `point_count`
  // records. A chunk reaching beyond the end of the file is an error.
  Expected<void, LazError> start(const InputFile& file, uint64_t offset, uint64_t byte_count,
                                 uint64_t point_count);
  // Starts on bytes already in memory (copied).
  Expected<void, LazError> start(std::span<const uint8_t> bytes, uint64_t point_count);
  Expected<void, LazError> read(uint8_t* record);
  uint64_t points_left() const { return left_; }
  size_t record_length() const { return record_length_; }
  // Bytes of the loaded chunk used so far (0 if the layout does not tell).
  uint64_t bytes_used() const { return decoder_->bytes_used(); }
  // The records the loaded chunk holds by its own bytes, where the layout
  // tells (point-wise chunks): decodes it again from its start until its
  // bytes are used up exactly. 0 when that never happens within the chunk
  // size. Ends the chunk's reading.
  uint64_t records_in_chunk();

 private:
  std::unique_ptr<RecordDecoder> decoder_;
  std::vector<uint8_t> buffer_;
  uint64_t left_ = 0;
  size_t record_length_ = 0;
  uint64_t chunk_size_ = 0;
};

// A chunk the table locates: it decodes on its own, on any thread.
struct ChunkSpan {
  uint64_t offset = 0;
  uint64_t bytes = 0;
  uint64_t points = 0;
  // Point-wise chunks tell where their records end; when another chunk
  // follows, that must be this chunk's last byte, or the chunk is corrupt.
  bool check_end = false;
  // The header's count ends in this chunk, the last of a table of fixed-size
  // point-wise chunks: bytes left behind its last point mean that the header
  // announces fewer points than the chunks hold.
  bool check_count = false;
  uint64_t first = 0;  // points of the chunks before this one
};

// Decodes a whole chunk located by a ChunkSpan into `out` (resized to points
// x record length). On failure `out` holds the records decoded before the one
// that failed.
Expected<void, LazError> decode_chunk(ChunkReader& reader, const InputFile& file,
                                      const ChunkSpan& span, size_t index,
                                      std::vector<uint8_t>& out);

class LazPointReader {
 public:
  // Where the file states its own point count, a `point_count` it contradicts
  // is an error ("the header announces 999 points, the chunks hold 1000"): at
  // open when the chunk table tells (variable-size chunks counting other
  // points, whole fixed-size chunks left unread, a last layered chunk stating
  // more points than the count leaves it), otherwise while reading (the
  // layered chunk holding the header's last point, found without a table,
  // fails when it is reached; a point-wise chunk whose data goes on past that
  // point fails at it). A count the file does not
  // contradict is kept.
  static Expected<LazPointReader, LazError> open(const InputFile& file,
                                                 uint64_t offset_to_point_data,
                                                 uint64_t point_count, const LazVlr& vlr);
  // Decodes the next record into `record` (record_length() bytes).
  Expected<void, LazError> read(uint8_t* record);
  uint64_t points_left() const { return points_left_; }
  size_t record_length() const { return chunk_.record_length(); }
  const ChunkLayout& layout() const { return layout_; }
  // The chunks holding the points still to read, in file order, when the
  // table locates every one of them; empty when the points can only be read
  // in sequence (no usable table, one stream of points, or a header counting
  // more points than the chunks hold). Before the first read() only.
  std::vector<ChunkSpan> independent_chunks() const;
  const LazVlr& vlr() const { return vlr_; }

 private:
  LazPointReader(const InputFile& file, ChunkReader chunk)
      : file_(&file), chunk_(std::move(chunk)) {}
  Expected<void, LazError> next_chunk();
  // The loaded chunk is the last of a table of fixed-size point-wise chunks
  // (see ChunkSpan::check_count).
  bool ends_in_last_fixed_pointwise_chunk() const;
  // Point-wise chunks found one after another, without a table: each starts
  // where the decoding of the one before ended, so only the end of the last
  // shows whether they were decoded from the right bytes.
  bool reads_pointwise_chunks_in_sequence() const;
  // The header's last point came from the loaded chunk, read in sequence:
  // its decoding must end where the point data ends.
  Expected<void, LazError> check_sequence_end();

  const InputFile* file_;
  ChunkReader chunk_;
  LazVlr vlr_;
  ChunkLayout layout_;
  size_t chunk_index_ = 0;     // index of the next chunk to load
  uint64_t chunk_offset_ = 0;  // file offset of the loaded chunk
  uint64_t chunk_bytes_ = 0;   // its byte count when known from the table
  uint64_t next_offset_ = 0;   // where the next chunk starts (no table)
  uint64_t points_left_ = 0;
  bool loaded_ = false;
  uint64_t point_count_ = 0;  // the header's
  // The header counts more points than the table's fixed-size chunks can
  // hold, so the last chunk's own end is the only sign of where its points end.
  bool last_chunk_count_unknown_ = false;
};

}  // namespace tvx::laz
