/*
 * Implements SipHash with C rounds per 8-byte message word and D finalisation rounds, in 64- and
 * 128-bit output forms. absorb derives the four state words from the key and takes the message as
 * little-endian words, ending with one word that carries the last 0 to 7 bytes and the length's
 * low byte. The two output forms differ in the 0xee tweaks and in the 128-bit form's second
 * squeeze. Explicit instantiations supply the 1-3 and 2-4 variants that the header declares
 * extern.
 */
#include "host/siphash.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "common/little_endian.hpp"

namespace tvx::host {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // One SipRound: add, rotate and xor across the two lane pairs.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Absorbs the message, including the final length-tagged word, and returns the
// state ready for finalisation.
template <int C>
State absorb(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // The 128-bit form marks v1 before any input, so its first word differs from the 64-bit hash of
  // the same message.
  if (wide) s.v1 ^= 0xee;
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le<std::uint64_t>(data.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // Zero-filled, so an 11-byte message puts bytes 8 to 10 here and 11 in the top byte of last.
  std::array<std::uint8_t, 8> tail{};
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end(), tail.begin());
  const std::uint64_t last =
      (static_cast<std::uint64_t>(data.size() & 0xff) << 56) | load_le<std::uint64_t>(tail.data());
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  return s;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s = absorb<C>(k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.fold();
}

template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s = absorb<C>(k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int r = 0; r < D; ++r) s.round();
  Hash128 h;
  h.low = s.fold();
  // The second half comes from D more rounds on the state left by the first, after v1 is marked.
  s.v1 ^= 0xdd;
  for (int r = 0; r < D; ++r) s.round();
  h.high = s.fold();
  return h;
}

template std::uint64_t siphash64<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template Hash128 siphash128<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template Hash128 siphash128<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

}  // namespace tvx::host
