#pragma once
// Little-endian reads and writes of the fixed-size numbers in COPC records.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tvx::copc::bytes {

template <class T>
inline T get(const std::uint8_t* p) {
  static_assert(std::endian::native == std::endian::little);
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
inline void put(std::uint8_t* p, T v) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(p, &v, sizeof(T));
}

template <class T>
inline void append(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  put<T>(out.data() + at, v);
}

}  // namespace tvx::copc::bytes
