#include "copc/chunk_order.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tvx::copc::detail {
namespace {

// Offsets in a record of formats 6 to 8.
constexpr std::size_t kX = 0;            // i32
constexpr std::size_t kY = 4;            // i32
constexpr std::size_t kReturnByte = 14;  // return number in bits 0-3
constexpr std::size_t kGpsTime = 22;     // f64

// A double's bits as an unsigned number of the same order (NaN after +inf).
std::int32_t coordinate(const std::uint8_t* at) {
  std::int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

std::uint64_t orderable(const std::uint8_t* at) {
  std::uint64_t bits;
  std::memcpy(&bits, at, 8);
  return (bits & (std::uint64_t{1} << 63)) ? ~bits : bits | (std::uint64_t{1} << 63);
}

constexpr std::uint32_t kPlaced = 0xFFFFFFFFu;

}  // namespace

void order_records(std::span<std::uint8_t> records, std::size_t record_length) {
  if (record_length < kGpsTime + 8) return;
  const std::size_t n = records.size() / record_length;
  if (n < 2 || n >= kPlaced) return;
  // The order as record indices, sorted in place of the keys themselves: four
  // bytes per record instead of sixteen, reused by the thread from chunk to chunk.
  thread_local std::vector<std::uint32_t> order;
  order.resize(n);
  std::uint8_t* base = records.data();
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint8_t* ra = base + std::size_t{a} * record_length;
    const std::uint8_t* rb = base + std::size_t{b} * record_length;
    const std::uint64_t ta = orderable(ra + kGpsTime);
    const std::uint64_t tb = orderable(rb + kGpsTime);
    if (ta != tb) return ta < tb;
    const int na = ra[kReturnByte] & 0x0F;
    const int nb = rb[kReturnByte] & 0x0F;
    if (na != nb) return na < nb;
    // Some scanners stamp a whole burst of points with one time: the insertion
    // gave them in no useful order, and their position is the next best thing
    // to the acquisition's (a tenth fewer bytes on such data).
    const std::int32_t xa = coordinate(ra + kX);
    const std::int32_t xb = coordinate(rb + kX);
    if (xa != xb) return xa < xb;
    const std::int32_t ya = coordinate(ra + kY);
    const std::int32_t yb = coordinate(rb + kY);
    if (ya != yb) return ya < yb;
    return a < b;
  };
  std::sort(order.begin(), order.end(), before);
  // Apply the permutation cycle by cycle with one record of scratch: slot i
  // receives the record that was at order[i].
  std::vector<std::uint8_t> held(record_length);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] == i || order[i] == kPlaced) continue;
    std::memcpy(held.data(), base + i * record_length, record_length);
    std::size_t slot = i;
    for (;;) {
      const std::size_t from = order[slot];
      order[slot] = kPlaced;
      if (from == i) {
        std::memcpy(base + slot * record_length, held.data(), record_length);
        break;
      }
      std::memcpy(base + slot * record_length, base + from * record_length, record_length);
      slot = from;
    }
  }
}

}  // namespace tvx::copc::detail
