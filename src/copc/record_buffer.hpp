#pragma once
// The raw records a node holds until its chunk is made, in pieces of whole
// records that grow with the node: across thousands of nodes under the memory
// budget, a vector's spare half would be a third more memory than the records
// themselves. Sizes in bytes; a record is appended whole, with append(record,
// length), and never spans two pieces.

#include <cstdint>

#include "copc/piece_list.hpp"

namespace tvx::copc::detail {

using RecordBuffer = PieceList<std::uint8_t, 1024>;

}  // namespace tvx::copc::detail
