#pragma once
// Item decoders of the point-wise LAZ layout (compressors 1 and 2): each
// record is coded item by item in one arithmetic stream, every item predicted
// from the same item of the previous record.

#include <cstdint>
#include <memory>

#include "common/expected.hpp"
#include "laz/arithmetic_decoder.hpp"
#include "laz/laz_error.hpp"
#include "laz/laz_vlr.hpp"

namespace tvx::laz {

class PointwiseItemDecoder {
 public:
  virtual ~PointwiseItemDecoder() = default;
  // Starts a chunk: `item` is the item's part of the chunk's raw first record.
  virtual void init(const uint8_t* item) = 0;
  // Decodes the next record's item into `item`.
  virtual void read(ArithmeticDecoder& dec, uint8_t* item) = 0;
};

Expected<std::unique_ptr<PointwiseItemDecoder>, LazError> make_pointwise_item_decoder(
    const LazItem& item);

}  // namespace tvx::laz
