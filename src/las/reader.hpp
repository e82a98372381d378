#pragma once
// Reading LAS and LAZ files: the header with its records, then the points in
// file order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "las/header.hpp"
#include "las/las_error.hpp"
#include "las/point.hpp"

namespace tvx::las {

// A run of consecutive point records that decodes on its own.
struct PointBlock {
  std::uint64_t first = 0;  // position of its first point, from 0
  std::uint64_t count = 0;
  std::size_t index = 0;  // the block's place in the list
};

// Decodes blocks of raw records. One per thread; any number side by side.
class BlockDecoder {
 public:
  virtual ~BlockDecoder() = default;
  // The block's records into `out` (resized to count x record length). On
  // failure `out` holds the records read before the point that failed, and
  // no later block can be read either.
  virtual Expected<void, LasError> decode(const PointBlock& block,
                                          std::vector<std::uint8_t>& out) = 0;
  // The same in pieces, front to back, for a block too large to hold decoded
  // whole: the `count` records of `block` from its record `from` into `out`.
  // A block's pieces go to one decoder in order, each from where the last
  // ended; from 0 starts the block. On failure as decode(), for the piece.
  // Decoders that read whole blocks only refuse.
  virtual Expected<void, LasError> decode_piece(const PointBlock& block, std::uint64_t from,
                                                std::uint64_t count,
                                                std::vector<std::uint8_t>& out) {
    (void)block, (void)from, (void)count;
    out.clear();
    return unexpected(LasError{"this input is read in whole blocks only"});
  }
};

// Where raw point records come from: the uncompressed records of a LAS file
// or a LAZ decoder.
class RawPointSource {
 public:
  virtual ~RawPointSource() = default;
  // Fills one record (the header's record length).
  virtual Expected<void, LasError> read(std::uint8_t* record) = 0;
  // The points cut into blocks that decode independently; empty when they
  // can only be read in sequence. Before the first read() only.
  virtual std::vector<PointBlock> blocks() const { return {}; }
  virtual std::unique_ptr<BlockDecoder> block_decoder() const { return nullptr; }
};

class LasReader {
 public:
  // Opens and validates: signature, version, point format byte (0..10, or
  // with bit 7 set), record length, scales and offsets, the VLRs and EVLRs,
  // and for compressed files the laszip VLR ("laszip vlr not found") and the
  // LAZ chunk table, against which the header's point count is held where
  // the file states its own (see laz::LazPointReader::open).
  static Expected<LasReader, LasError> open(const std::string& path);
  static Expected<LasReader, LasError> open(InputFile file);

  LasReader(LasReader&&) noexcept;
  LasReader& operator=(LasReader&&) noexcept;
  ~LasReader();

  const LasHeader& header() const;

  // One item per point position up to the header's count: the point, or the
  // error reading it. The first error ends the sequence: past damaged or
  // missing data there is no telling where the next record starts, and a
  // header may announce far more points than the file holds.
  std::optional<Expected<Point, LasError>> next();
  // The next raw record (record length bytes) into `record`; false after the
  // last point or after a failed read.
  Expected<bool, LasError> read_raw(std::uint8_t* record);
  // Number of point positions used so far, the failed one included: after an
  // error, the position of the point that could not be read (from 1).
  std::uint64_t position() const;

  // The points cut into blocks that decode independently of each other, in
  // file order, for reading on several threads; empty when they can only be
  // read in sequence through next() and read_raw(). Before any point is read.
  // A block list never ends before the header's count: a file holding fewer
  // points fails in its last block.
  std::vector<PointBlock> blocks() const;
  // A decoder for those blocks; the reader must outlive it.
  std::unique_ptr<BlockDecoder> block_decoder() const;

 private:
  struct State;
  explicit LasReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tvx::las
