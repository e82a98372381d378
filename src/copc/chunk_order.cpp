#include "copc/chunk_order.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tvx::copc::detail {
namespace {

// Offsets in a record of formats 6 to 8.
constexpr std::size_t kReturnByte = 14;  // return number in bits 0-3
constexpr std::size_t kGpsTime = 22;     // f64

// A double's bits as an unsigned number of the same order (NaN after +inf).
std::uint64_t orderable(const std::uint8_t* at) {
  std::uint64_t bits;
  std::memcpy(&bits, at, 8);
  return (bits & (std::uint64_t{1} << 63)) ? ~bits : bits | (std::uint64_t{1} << 63);
}

constexpr std::uint32_t kPlaced = 0xFFFFFFFFu;

struct Key {
  std::uint64_t primary;
  std::uint32_t secondary;
  std::uint32_t index;
  bool operator<(const Key& o) const {
    if (primary != o.primary) return primary < o.primary;
    if (secondary != o.secondary) return secondary < o.secondary;
    return index < o.index;
  }
};

}  // namespace

void order_records(std::span<std::uint8_t> records, std::size_t record_length) {
  if (record_length < kGpsTime + 8) return;
  const std::size_t n = records.size() / record_length;
  if (n < 2 || n >= kPlaced) return;
  std::vector<Key> keys(n);
  std::uint8_t* base = records.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* r = base + i * record_length;
    keys[i] = Key{orderable(r + kGpsTime), static_cast<std::uint32_t>(r[kReturnByte] & 0x0F),
                  static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end());
  // Apply the permutation cycle by cycle with one record of scratch: slot i
  // receives the record that was at keys[i].index.
  std::vector<std::uint8_t> held(record_length);
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].index == i || keys[i].index == kPlaced) continue;
    std::memcpy(held.data(), base + i * record_length, record_length);
    std::size_t slot = i;
    for (;;) {
      const std::size_t from = keys[slot].index;
      keys[slot].index = kPlaced;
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
