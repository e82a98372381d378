#pragma once
// SipHash (Aumasson and Bernstein), keyed by two 64-bit halves. The asset table
// uses the 1-3 variant in its 128-bit output mode; the round counts are template
// parameters so the 2-4 reference vectors can check the same code.

#include <cstdint>
#include <span>
#include <string_view>

namespace tvx::host {

struct Hash128 {
  std::uint64_t low = 0;   // first eight output bytes, little-endian
  std::uint64_t high = 0;  // last eight output bytes, little-endian
};

template <int C, int D>
std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
template <int C, int D>
Hash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

extern template std::uint64_t siphash64<1, 3>(std::uint64_t, std::uint64_t,
                                              std::span<const std::uint8_t>);
extern template std::uint64_t siphash64<2, 4>(std::uint64_t, std::uint64_t,
                                              std::span<const std::uint8_t>);
extern template Hash128 siphash128<1, 3>(std::uint64_t, std::uint64_t,
                                         std::span<const std::uint8_t>);
extern template Hash128 siphash128<2, 4>(std::uint64_t, std::uint64_t,
                                         std::span<const std::uint8_t>);

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return siphash128<1, 3>(k0, k1,
                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace tvx::host
