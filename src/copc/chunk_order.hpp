#pragma once
// The order of the records inside one node's chunk. Which points a node holds is
// fixed by the insertion; the order they are stored in is free, and the LAZ coder
// predicts each record from the one before it, so records that follow each other
// in time (and so in space, along a scan line) code to far fewer bytes than the
// order the insertion happened to give them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace tvx::copc::detail {

// Puts the whole records of `records` (formats 6 to 8 layout, `record_length`
// bytes each) in GPS time order, then return number, then X, then Y, then their
// given order, in place. Trailing bytes after the last whole record stay where they are.
void order_records(std::span<std::uint8_t> records, std::size_t record_length);

// Hands `visit` every record of `pieces` (each piece whole records of
// `record_length` bytes, the pieces in the records' given order) once, in the
// order order_records would give them joined, without moving or copying them: a
// large node's records are coded where they lie. Returns false, having visited
// nothing, when the records are too many to be told apart this way (billions);
// the caller then joins them and uses order_records.
bool visit_in_chunk_order(std::span<const std::span<std::uint8_t>> pieces,
                          std::size_t record_length,
                          const std::function<void(const std::uint8_t*)>& visit);

}  // namespace tvx::copc::detail
