#include "copc/chunk_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace tvx::copc::detail {
namespace {

// Offsets in a record of formats 6 to 8.
constexpr std::size_t kX = 0;            // i32
constexpr std::size_t kY = 4;            // i32
constexpr std::size_t kReturnByte = 14;  // return number in bits 0-3
constexpr std::size_t kGpsTime = 22;     // f64

std::int32_t coordinate(const std::uint8_t* at) {
  std::int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// A double's bits as an unsigned number of the same order (NaN after +inf).
std::uint64_t orderable(const std::uint8_t* at) {
  std::uint64_t bits;
  std::memcpy(&bits, at, 8);
  return (bits & (std::uint64_t{1} << 63)) ? ~bits : bits | (std::uint64_t{1} << 63);
}

constexpr std::uint32_t kPlaced = 0xFFFFFFFFu;
// Sort keys a thread keeps between chunks, at most: 3 MiB with both arrays
// (12 bytes a key), more than the usual chunk needs; a larger chunk's keys are
// freed after it, so coding threads do not each hold the largest one's.
constexpr std::size_t kKeptKeys = std::size_t{1} << 17;

// A record's sort key: its time as an orderable number, in two halves so that
// the key takes twelve bytes, and its index.
struct Key {
  std::uint32_t time_low;
  std::uint32_t time_high;
  std::uint32_t index;

  std::uint64_t time() const { return std::uint64_t{time_high} << 32 | time_low; }
};

// One stable counting pass of `from` into `to` by the byte of the time at `shift`.
void scatter_by_time_byte(const std::vector<Key>& from, std::vector<Key>& to,
                          const std::array<std::uint32_t, 256>& counts, int shift) {
  std::array<std::uint32_t, 256> next{};
  std::uint32_t at = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    next[b] = at;
    at += counts[b];
  }
  for (const Key& k : from) to[next[(k.time() >> shift) & 0xFF]++] = k;
}

// Where a record lies: its code holds the piece in the high bits and the
// record's place in the piece in the low ones, so codes compare as the records'
// places in the pieces joined would.
struct Locator {
  std::vector<std::uint8_t*> bases;
  int shift = 32;
  std::uint64_t mask = 0xFFFFFFFFu;
  std::size_t length = 0;

  std::uint8_t* operator()(std::uint32_t code) const {
    return bases[std::uint64_t{code} >> shift] + (code & mask) * length;
  }
};

// Sort keys a thread keeps from chunk to chunk.
std::vector<Key>& kept_keys() {
  thread_local std::vector<Key> keys;
  return keys;
}

void release_if_large(std::vector<Key>& v) {
  if (v.capacity() > kKeptKeys) std::vector<Key>().swap(v);
}

// Puts the codes of the `n` records of `pieces` in chunk order in kept_keys().
void sort_keys(std::span<const std::span<std::uint8_t>> pieces, const Locator& record,
               std::size_t n) {
  // A least-significant-digit radix sort of the keys, return number first, then
  // the time byte by byte: the records arrive shuffled, and a comparison sort
  // reading keys out of them cost a third of the chunk's coding time. Bytes all
  // records share (the high ones of times close together) take no pass. Each
  // pass is stable, so equal keys stay in code order.
  std::vector<Key>& keys = kept_keys();
  thread_local std::vector<Key> spare;
  keys.resize(n);
  spare.resize(n);
  std::array<std::uint32_t, 16> by_return{};
  std::array<std::array<std::uint32_t, 256>, 8> by_byte{};
  std::size_t i = 0;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::size_t count = pieces[p].size() / record.length;
    for (std::size_t j = 0; j < count; ++j, ++i) {
      const std::uint8_t* r = pieces[p].data() + j * record.length;
      const std::uint64_t t = orderable(r + kGpsTime);
      ++by_return[r[kReturnByte] & 0x0F];
      for (int b = 0; b < 8; ++b) ++by_byte[b][(t >> (8 * b)) & 0xFF];
      keys[i] = Key{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32),
                    static_cast<std::uint32_t>(p << record.shift | j)};
    }
  }
  if (std::find(by_return.begin(), by_return.end(), n) == by_return.end()) {
    std::array<std::uint32_t, 16> next{};
    std::uint32_t at = 0;
    for (std::size_t v = 0; v < 16; ++v) {
      next[v] = at;
      at += by_return[v];
    }
    for (const Key& k : keys) spare[next[record(k.index)[kReturnByte] & 0x0F]++] = k;
    keys.swap(spare);
  }
  for (int b = 0; b < 8; ++b) {
    if (std::find(by_byte[b].begin(), by_byte[b].end(), n) != by_byte[b].end()) continue;
    scatter_by_time_byte(keys, spare, by_byte[b], 8 * b);
    keys.swap(spare);
  }
  // The second array is done with: a large chunk's goes back before it is coded.
  release_if_large(spare);
  // Some scanners stamp a whole burst of points with one time: the insertion
  // gave them in no useful order, and their position is the next best thing
  // to the acquisition's (a tenth fewer bytes on such data). Runs of one time
  // and return number are put in X, then Y order.
  auto same_time_and_return = [&](const Key& a, const Key& b) {
    return a.time() == b.time() &&
           (record(a.index)[kReturnByte] & 0x0F) == (record(b.index)[kReturnByte] & 0x0F);
  };
  auto by_position = [&](const Key& a, const Key& b) {
    const std::int32_t xa = coordinate(record(a.index) + kX);
    const std::int32_t xb = coordinate(record(b.index) + kX);
    if (xa != xb) return xa < xb;
    const std::int32_t ya = coordinate(record(a.index) + kY);
    const std::int32_t yb = coordinate(record(b.index) + kY);
    if (ya != yb) return ya < yb;
    return a.index < b.index;
  };
  for (std::size_t s = 0; s < n;) {
    std::size_t e = s + 1;
    while (e < n && same_time_and_return(keys[s], keys[e])) ++e;
    if (e - s > 1) std::sort(keys.begin() + s, keys.begin() + e, by_position);
    s = e;
  }
}

}  // namespace

void order_records(std::span<std::uint8_t> records, std::size_t record_length) {
  if (record_length < kGpsTime + 8) return;
  const std::size_t n = records.size() / record_length;
  if (n < 2 || n >= kPlaced) return;
  std::uint8_t* base = records.data();
  Locator record;
  record.bases.push_back(base);
  record.length = record_length;
  const std::span<std::uint8_t> whole = records.first(n * record_length);
  sort_keys({&whole, 1}, record, n);
  std::vector<Key>& keys = kept_keys();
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
  release_if_large(keys);
}

bool visit_in_chunk_order(std::span<const std::span<std::uint8_t>> pieces,
                          std::size_t record_length,
                          const std::function<void(const std::uint8_t*)>& visit) {
  if (record_length == 0) return true;
  std::size_t n = 0;
  std::size_t largest = 0;
  for (const auto& piece : pieces) {
    const std::size_t count = piece.size() / record_length;
    n += count;
    largest = std::max(largest, count);
  }
  if (n == 0) return true;
  Locator record;
  record.length = record_length;
  // As few bits for the record's place as its piece needs, the rest for the piece.
  record.shift = std::bit_width(largest);
  // Codes are 32 bits: the last piece's number, shifted past the record bits,
  // must still fit.
  if (n >= kPlaced || ((std::uint64_t{pieces.size() - 1} << record.shift) >> 32) != 0) {
    return false;
  }
  record.mask = (std::uint64_t{1} << record.shift) - 1;
  for (const auto& piece : pieces) record.bases.push_back(piece.data());
  if (record_length < kGpsTime + 8 || n < 2) {
    // Nothing to order by: the given order.
    for (const auto& piece : pieces) {
      for (std::size_t j = 0; j + record_length <= piece.size(); j += record_length) {
        visit(piece.data() + j);
      }
    }
    return true;
  }
  sort_keys(pieces, record, n);
  std::vector<Key>& keys = kept_keys();
  // The records are read out of order: ask for a few ahead of time.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(record(keys[i + kAhead].index));
    visit(record(keys[i].index));
  }
  release_if_large(keys);
  return true;
}

}  // namespace tvx::copc::detail
