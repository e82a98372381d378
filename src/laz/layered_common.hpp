#pragma once
// Shared pieces of the layered (LAS 1.4) point codec: the unpacked point
// and the context tables. Encoder
// and decoder must agree on every one of these, bit for bit.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/little_endian.hpp"
#include "laz/arithmetic_model.hpp"
#include "laz/lazy_models.hpp"
#include "laz/streaming_median.hpp"

namespace tvx::laz::layered {

inline uint8_t u8_fold(int32_t v) { return static_cast<uint8_t>(v); }
inline int32_t u8_clamp(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Sums that the reference coder forms in 32-bit signed arithmetic and lets
// wrap; done unsigned here so the wrap is defined.
inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Rounds a float to the nearest integer, half away from zero, the way the
// reference coder does (float arithmetic, truncating conversion). Values
// outside int32 give INT32_MIN, which is what the x86 conversion yields.
inline int32_t quantize_i32(float f) {
  const float r = f >= 0.0f ? f + 0.5f : f - 0.5f;
  if (!(r > -2147483904.0f && r < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// The point record of formats 6-10 (first 30 bytes), unpacked.
struct Point14 {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  uint16_t intensity = 0;
  uint8_t return_number = 0;         // 4 bits
  uint8_t number_of_returns = 0;     // 4 bits
  uint8_t classification_flags = 0;  // 4 bits
  uint8_t scanner_channel = 0;       // 2 bits
  uint8_t scan_direction = 0;        // 1 bit
  uint8_t edge_of_flight_line = 0;   // 1 bit
  uint8_t classification = 0;
  uint8_t user_data = 0;
  int16_t scan_angle = 0;
  uint16_t point_source_id = 0;
  uint64_t gps_time = 0;  // the bits of the f64
  bool gps_time_change = false;

  static Point14 unpack(const uint8_t* p) {
    Point14 r;
    r.x = static_cast<int32_t>(load_le<uint32_t>(p));
    r.y = static_cast<int32_t>(load_le<uint32_t>(p + 4));
    r.z = static_cast<int32_t>(load_le<uint32_t>(p + 8));
    r.intensity = load_le<uint16_t>(p + 12);
    r.return_number = p[14] & 0x0F;
    r.number_of_returns = p[14] >> 4;
    r.classification_flags = p[15] & 0x0F;
    r.scanner_channel = (p[15] >> 4) & 3;
    r.scan_direction = (p[15] >> 6) & 1;
    r.edge_of_flight_line = p[15] >> 7;
    r.classification = p[16];
    r.user_data = p[17];
    r.scan_angle = static_cast<int16_t>(load_le<uint16_t>(p + 18));
    r.point_source_id = load_le<uint16_t>(p + 20);
    r.gps_time = load_le<uint64_t>(p + 22);
    return r;
  }

  void pack(uint8_t* p) const {
    store_le<uint32_t>(p, static_cast<uint32_t>(x));
    store_le<uint32_t>(p + 4, static_cast<uint32_t>(y));
    store_le<uint32_t>(p + 8, static_cast<uint32_t>(z));
    store_le<uint16_t>(p + 12, intensity);
    p[14] = static_cast<uint8_t>((return_number & 0x0F) | (number_of_returns << 4));
    p[15] = static_cast<uint8_t>((classification_flags & 0x0F) | ((scanner_channel & 3) << 4) |
                                 ((scan_direction & 1) << 6) | (edge_of_flight_line << 7));
    p[16] = classification;
    p[17] = user_data;
    store_le<uint16_t>(p + 18, static_cast<uint16_t>(scan_angle));
    store_le<uint16_t>(p + 20, point_source_id);
    store_le<uint64_t>(p + 22, gps_time);
  }

  // Edge of flight line, scan direction and classification flags in one
  // 6-bit value; the scanner channel travels separately.
  uint32_t flags() const {
    return (uint32_t{edge_of_flight_line} << 5) | (uint32_t{scan_direction} << 4) |
           classification_flags;
  }
};

inline constexpr uint8_t kNumberReturnMap6Ctx[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5},
    {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3},
    {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5}};

inline constexpr uint8_t kNumberReturnLevel8Ctx[16][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7},
    {1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7},
    {2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7},
    {3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7},
    {4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7},
    {5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7},
    {6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7},
    {7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7},
    {7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7},
    {7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6},
    {7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5},
    {7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4},
    {7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3},
    {7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2},
    {7, 7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1},
    {7, 7, 7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0}};

// The four scanner-channel contexts of an item coder. A context offers
// `init(const uint8_t* first_item)` for the start of a chunk, `last` (the
// previous item's state) with an `init(last.data())` that starts a context from
// another one's state, and `unused`. The item follows the context the POINT14
// coder hands over.
template <class Context>
struct RawItemChannels {
  template <class... Args>
  explicit RawItemChannels(const Args&... args)
      : c{Context(args...), Context(args...), Context(args...), Context(args...)} {}
  void begin(const uint8_t* first_item, uint32_t context) {
    for (auto& x : c) x.unused = true;
    current = context;
    c[current].init(first_item);
  }
  // Returns the context whose models code this item; `last` may belong to the
  // previous context: the reference coder keeps the previous context's last
  // item when it returns to a context already in use.
  Context& follow(uint32_t context, decltype(Context::last)*& last) {
    last = &c[current].last;
    if (current != context) {
      current = context;
      if (c[current].unused) {
        c[current].init(last->data());
        last = &c[current].last;
      }
    }
    return c[current];
  }
  std::array<Context, 4> c;
  uint32_t current = 0;
};

}  // namespace tvx::laz::layered
