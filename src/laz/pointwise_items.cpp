/*
 * Decodes the point-wise LASzip items: POINT10, GPSTIME11, RGB12 and BYTE at versions 1 and 2, and
 * WAVEPACKET13 at version 1. Each decoder's init takes the raw first record of a chunk, resets its
 * models and integer compressors, and keeps that record as history. Each read then rebuilds the
 * next record by decoding differences from that history and storing the result as the new history.
 * make_pointwise_item_decoder picks the class from the item type and version. All fields are read
 * and written little-endian through load_le and store_le.
 */
#include "laz/pointwise_items.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "common/little_endian.hpp"
#include "laz/integer_compressor.hpp"
#include "laz/lazy_models.hpp"
#include "laz/streaming_median.hpp"

namespace tvx::laz {

namespace {

// 32-bit sums and products that the format lets wrap.
int32_t wadd(int32_t a, int32_t b) {
  // Adding as unsigned wraps modulo 2^32 without signed overflow; for example, INT32_MAX plus 1
  // gives INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wmul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// For example, 300 becomes 255 and -5 becomes 0.
int32_t u8_clamp(int32_t v) { return v <= 0 ? 0 : (v >= 255 ? 255 : v); }

// Contexts by return number r and number of returns n (row n, column r);
// the table also separates the "impossible" combinations some files contain.
constexpr uint8_t kNumberReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},    {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
constexpr uint8_t kNumberReturnLevel[8][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6},
                                              {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
                                              {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2},
                                              {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0}};

// ---------------------------------------------------------------- POINT10 v2

class Point10V2 final : public PointwiseItemDecoder {
 public:
  // The seed record's bytes 12-13 are zeroed in the history, but read always rewrites them from
  // last_intensity_.
  void init(const uint8_t* item) override {
    for (int i = 0; i < 16; ++i) {
      median_x_[i].init();
      median_y_[i].init();
      last_intensity_[i] = 0;
      last_height_[i / 2] = 0;
    }
    m_changed_.init();
    ic_intensity_.init_decompressor();
    m_scan_angle_[0].init();
    m_scan_angle_[1].init();
    ic_psid_.init_decompressor();
    m_bit_byte_.reset();
    m_class_.reset();
    m_user_.reset();
    ic_dx_.init_decompressor();
    ic_dy_.init_decompressor();
    ic_z_.init_decompressor();
    std::memcpy(last_, item, 20);
    last_[12] = last_[13] = 0;
  }

  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    // The six bits of changed say which fields follow: 32 for byte 14, 16 for bytes 12-13, 8 for
    // byte 15, 4 for byte 16, 2 for byte 17 and 1 for bytes 18-19.
    const uint32_t changed = dec.decode_symbol(m_changed_);
    uint32_t r, n, m, l;
    if (changed) {
      if (changed & 32)
        last_[14] = static_cast<uint8_t>(dec.decode_symbol(m_bit_byte_.get(last_[14])));
      // r and n are 3-bit fields of byte 14, so both table lookups stay within 8×8. m indexes the
      // 16 medians and intensities, and l indexes the 8 heights.
      r = last_[14] & 7;
      n = (last_[14] >> 3) & 7;
      m = kNumberReturnMap[n][r];
      l = kNumberReturnLevel[n][r];
      if (changed & 16) {
        const auto v =
            static_cast<uint16_t>(ic_intensity_.decompress(dec, last_intensity_[m], m < 3 ? m : 3));
        store_le<uint16_t>(last_ + 12, v);
        last_intensity_[m] = v;
      } else {
        store_le<uint16_t>(last_ + 12, last_intensity_[m]);
      }
      if (changed & 8) last_[15] = static_cast<uint8_t>(dec.decode_symbol(m_class_.get(last_[15])));
      if (changed & 4) {
        // Bit 6 of byte 14 picks one of two models, and the decoded symbol is added to the
        // previous value modulo 256.
        const uint32_t val = dec.decode_symbol(m_scan_angle_[(last_[14] >> 6) & 1]);
        last_[16] = static_cast<uint8_t>(val + last_[16]);
      }
      if (changed & 2) last_[17] = static_cast<uint8_t>(dec.decode_symbol(m_user_.get(last_[17])));
      if (changed & 1)
        store_le<uint16_t>(last_ + 18, static_cast<uint32_t>(ic_psid_.decompress(
                                           dec, load_le<uint16_t>(last_ + 18), 0)));
    } else {
      r = last_[14] & 7;
      n = (last_[14] >> 3) & 7;
      m = kNumberReturnMap[n][r];
      l = kNumberReturnLevel[n][r];
    }

    // The prediction is the running median of recent x differences in context m, and n == 1 picks
    // the second of two contexts.
    int32_t diff = ic_dx_.decompress(dec, median_x_[m].get(), n == 1);
    store_le<uint32_t>(
        last_, static_cast<uint32_t>(wadd(static_cast<int32_t>(load_le<uint32_t>(last_)), diff)));
    median_x_[m].add(diff);

    // The y context uses the x difference's bit count. For example, k = 7 gives 6, plus 1 when n
    // == 1; values of 20 or more are capped at 20, which with the extra 1 stays within the 22
    // contexts.
    uint32_t k_bits = ic_dx_.get_k();
    diff =
        ic_dy_.decompress(dec, median_y_[m].get(), (n == 1) + (k_bits < 20 ? (k_bits & ~1U) : 20));
    store_le<uint32_t>(last_ + 4, static_cast<uint32_t>(wadd(
                                      static_cast<int32_t>(load_le<uint32_t>(last_ + 4)), diff)));
    median_y_[m].add(diff);

    // The z context averages both bit counts and is capped at 18, so with the extra 1 it stays
    // below 20.
    k_bits = (ic_dx_.get_k() + ic_dy_.get_k()) / 2;
    const int32_t z =
        ic_z_.decompress(dec, last_height_[l], (n == 1) + (k_bits < 18 ? (k_bits & ~1U) : 18));
    // z is stored absolutely from the height of level l, not added to the previous z.
    store_le<uint32_t>(last_ + 8, static_cast<uint32_t>(z));
    last_height_[l] = z;
    std::memcpy(item, last_, 20);
  }

 private:
  uint8_t last_[20]{};
  StreamingMedian5 median_x_[16], median_y_[16];
  uint16_t last_intensity_[16]{};
  int32_t last_height_[8]{};
  ArithmeticModel m_changed_{64, false};
  IntegerCompressor ic_intensity_{16, 4};
  ArithmeticModel m_scan_angle_[2] = {{256, false}, {256, false}};
  IntegerCompressor ic_psid_{16};
  // One model per value of the byte before, as the reference coder keys them.
  LazyModels m_bit_byte_{256, 256, false};
  LazyModels m_class_{256, 256, false};
  LazyModels m_user_{256, 256, false};
  IntegerCompressor ic_dx_{32, 2}, ic_dy_{32, 22}, ic_z_{32, 20};
};

// ---------------------------------------------------------------- POINT10 v1

class Point10V1 final : public PointwiseItemDecoder {
 public:
  void init(const uint8_t* item) override {
    last_x_diff_.fill(0);
    last_y_diff_.fill(0);
    last_incr_ = 0;
    ic_dx_.init_decompressor();
    ic_dy_.init_decompressor();
    ic_z_.init_decompressor();
    ic_intensity_.init_decompressor();
    ic_scan_angle_.init_decompressor();
    ic_psid_.init_decompressor();
    m_changed_.init();
    m_bit_byte_.reset();
    m_class_.reset();
    m_user_.reset();
    std::memcpy(last_, item, 20);
  }

  // For example, {5, 1, 3} fails d[0] < d[1], fails d[0] < d[2], then passes d[1] < d[2] and
  // returns 3.
  static int32_t median3(const std::array<int32_t, 3>& d) {
    if (d[0] < d[1]) {
      if (d[1] < d[2]) return d[1];
      if (d[0] < d[2]) return d[2];
      return d[0];
    }
    if (d[0] < d[2]) return d[0];
    if (d[1] < d[2]) return d[2];
    return d[1];
  }

  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    // The medians come from the three previous differences and must be taken before this record's
    // differences enter the ring below.
    const int32_t median_x = median3(last_x_diff_);
    const int32_t median_y = median3(last_y_diff_);
    // Copying the previous record first carries over every field that changed does not flag.
    std::memcpy(item, last_, 20);
    const int32_t x_diff = ic_dx_.decompress(dec, median_x, 0);
    store_le<uint32_t>(
        item, static_cast<uint32_t>(wadd(static_cast<int32_t>(load_le<uint32_t>(item)), x_diff)));
    uint32_t k_bits = ic_dx_.get_k();
    // The y context is the x bit count capped at 19, within ic_dy_'s 20 contexts.
    const int32_t y_diff = ic_dy_.decompress(dec, median_y, k_bits < 19 ? k_bits : 19);
    store_le<uint32_t>(item + 4, static_cast<uint32_t>(wadd(
                                     static_cast<int32_t>(load_le<uint32_t>(item + 4)), y_diff)));
    k_bits = (k_bits + ic_dy_.get_k()) / 2;
    // z is predicted from the previous z rather than from a median.
    store_le<uint32_t>(item + 8, static_cast<uint32_t>(ic_z_.decompress(
                                     dec, static_cast<int32_t>(load_le<uint32_t>(last_ + 8)),
                                     k_bits < 19 ? k_bits : 19)));
    // The bits mean different things here than in v2: 32 is for bytes 12-13 and 16 is for byte 14.
    const uint32_t changed = dec.decode_symbol(m_changed_);
    if (changed) {
      if (changed & 32)
        store_le<uint16_t>(item + 12, static_cast<uint32_t>(ic_intensity_.decompress(
                                          dec, load_le<uint16_t>(last_ + 12), 0)));
      if (changed & 16)
        item[14] = static_cast<uint8_t>(dec.decode_symbol(m_bit_byte_.get(last_[14])));
      if (changed & 8) item[15] = static_cast<uint8_t>(dec.decode_symbol(m_class_.get(last_[15])));
      // Context 1 is used when the averaged bit count is below 3, and context 0 otherwise.
      if (changed & 4)
        item[16] = static_cast<uint8_t>(ic_scan_angle_.decompress(dec, last_[16], k_bits < 3));
      if (changed & 2) item[17] = static_cast<uint8_t>(dec.decode_symbol(m_user_.get(last_[17])));
      if (changed & 1)
        store_le<uint16_t>(item + 18, static_cast<uint32_t>(ic_psid_.decompress(
                                          dec, load_le<uint16_t>(last_ + 18), 0)));
    }
    last_x_diff_[last_incr_] = x_diff;
    last_y_diff_[last_incr_] = y_diff;
    // last_incr_ cycles 0, 1, 2, so the ring always holds the last three differences.
    if (++last_incr_ > 2) last_incr_ = 0;
    std::memcpy(last_, item, 20);
  }

 private:
  uint8_t last_[20]{};
  std::array<int32_t, 3> last_x_diff_{}, last_y_diff_{};
  int last_incr_ = 0;
  IntegerCompressor ic_dx_{32, 1}, ic_dy_{32, 20}, ic_z_{32, 20};
  IntegerCompressor ic_intensity_{16}, ic_scan_angle_{8, 2}, ic_psid_{16};
  ArithmeticModel m_changed_{64, false};
  // One model per value of the byte before, as the reference coder keys them.
  LazyModels m_bit_byte_{256, 256, false};
  LazyModels m_class_{256, 256, false};
  LazyModels m_user_{256, 256, false};
};

// -------------------------------------------------------------- GPSTIME11 v2

constexpr int32_t kMulti = 500;
// The derived values are 511 for a repeated time, 512 for a full time, and 516 symbols in total;
// symbols 513 to 515 switch sequences.
constexpr int32_t kMultiMinus = -10;
constexpr int32_t kMultiUnchanged = kMulti - kMultiMinus + 1;
constexpr int32_t kMultiCodeFull = kMulti - kMultiMinus + 2;
constexpr int32_t kMultiTotal = kMulti - kMultiMinus + 6;

class GpsTime11V2 final : public PointwiseItemDecoder {
 public:
  // Only sequence 0 is seeded; the other three start at 0 until a full time fills them.
  void init(const uint8_t* item) override {
    last_ = next_ = 0;
    last_diff_.fill(0);
    extreme_.fill(0);
    m_multi_.init();
    m_0diff_.init();
    ic_.init_decompressor();
    time_[0] = load_le<uint64_t>(item);
    time_[1] = time_[2] = time_[3] = 0;
  }

  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    // A sequence switch re-reads with another predecessor; a loop instead of
    // recursion keeps damaged input from growing the stack.
    for (;;) {
      // With no difference known, symbol 0 repeats the time, 1 codes a new difference, 2 reads a
      // full time and 3 to 5 switch sequences.
      if (last_diff_[last_] == 0) {
        const int32_t multi = static_cast<int32_t>(dec.decode_symbol(m_0diff_));
        if (multi == 1) {
          last_diff_[last_] = ic_.decompress(dec, 0, 0);
          time_[last_] += static_cast<uint64_t>(static_cast<int64_t>(last_diff_[last_]));
          extreme_[last_] = 0;
        } else if (multi == 2) {
          read_full(dec);
        } else if (multi > 2) {
          // For example, last_ = 3 and multi = 4 give (3 + 2) & 3 = 1; the loop then decodes again
          // for that sequence.
          last_ = (last_ + static_cast<uint32_t>(multi) - 2) & 3;
          continue;
        }
      } else {
        int32_t multi = static_cast<int32_t>(dec.decode_symbol(m_multi_));
        // The difference is predicted from the last difference, but last_diff_ stays as it was.
        if (multi == 1) {
          time_[last_] += static_cast<uint64_t>(
              static_cast<int64_t>(ic_.decompress(dec, last_diff_[last_], 1)));
          extreme_[last_] = 0;
        } else if (multi < kMultiUnchanged) {
          int32_t diff;
          if (multi == 0) {
            diff = ic_.decompress(dec, 0, 7);
            bump_extreme(diff);
          } else if (multi < kMulti) {
            // Symbols 2 to 499 predict multi times the last difference, using context 2 below 10
            // and context 3 from 10 up.
            diff = ic_.decompress(dec, wmul(multi, last_diff_[last_]), multi < 10 ? 2 : 3);
          } else if (multi == kMulti) {
            diff = ic_.decompress(dec, wmul(kMulti, last_diff_[last_]), 4);
            bump_extreme(diff);
          } else {
            // Symbols 501 to 510 become multipliers -1 to -10. For example, 503 gives -3 with
            // context 5, while 510 gives -10 with context 6 and counts as extreme.
            multi = kMulti - multi;
            if (multi > kMultiMinus) {
              diff = ic_.decompress(dec, wmul(multi, last_diff_[last_]), 5);
            } else {
              diff = ic_.decompress(dec, wmul(kMultiMinus, last_diff_[last_]), 6);
              bump_extreme(diff);
            }
          }
          // Symbol 511 skips this branch and the next two, so the previous time is repeated.
          time_[last_] += static_cast<uint64_t>(static_cast<int64_t>(diff));
        } else if (multi == kMultiCodeFull) {
          read_full(dec);
        } else if (multi > kMultiCodeFull) {
          // 513 to 515 advance 1 to 3 sequences, modulo 4.
          last_ = (last_ + static_cast<uint32_t>(multi - kMultiCodeFull)) & 3;
          continue;
        }
      }
      break;
    }
    store_le<uint64_t>(item, time_[last_]);
  }

 private:
  // On the fourth extreme since the last reset, the extreme difference becomes the new prediction.
  void bump_extreme(int32_t diff) {
    if (++extreme_[last_] > 3) {
      last_diff_[last_] = diff;
      extreme_[last_] = 0;
    }
  }
  // The new time goes to the next of the four slots. Its high 32 bits are predicted from the
  // current sequence's high word, and its low 32 bits are read raw. Its zero difference makes the
  // next read take the zero-difference path.
  void read_full(ArithmeticDecoder& dec) {
    next_ = (next_ + 1) & 3;
    uint64_t high = static_cast<uint32_t>(
        ic_.decompress(dec, static_cast<int32_t>(static_cast<uint32_t>(time_[last_] >> 32)), 8));
    time_[next_] = (high << 32) | dec.read_int();
    last_ = next_;
    last_diff_[last_] = 0;
    extreme_[last_] = 0;
  }

  uint32_t last_ = 0, next_ = 0;
  std::array<uint64_t, 4> time_{};
  std::array<int32_t, 4> last_diff_{};
  std::array<int32_t, 4> extreme_{};
  ArithmeticModel m_multi_{kMultiTotal, false};
  ArithmeticModel m_0diff_{6, false};
  IntegerCompressor ic_{32, 9};
};

// -------------------------------------------------------------- GPSTIME11 v1

class GpsTime11V1 final : public PointwiseItemDecoder {
 public:
  static constexpr int32_t kMultiMax = 512;
  void init(const uint8_t* item) override {
    last_diff_ = 0;
    extreme_ = 0;
    m_multi_.init();
    m_0diff_.init();
    ic_.init_decompressor();
    time_ = load_le<uint64_t>(item);
  }
  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    if (last_diff_ == 0) {
      // Symbol 0 repeats the time, 1 codes a new difference and 2 reads a raw 64-bit time.
      const uint32_t multi = dec.decode_symbol(m_0diff_);
      if (multi == 1) {
        last_diff_ = ic_.decompress(dec, 0, 0);
        time_ += static_cast<uint64_t>(static_cast<int64_t>(last_diff_));
      } else if (multi == 2) {
        time_ = dec.read_int64();
      }
    } else {
      const int32_t multi = static_cast<int32_t>(dec.decode_symbol(m_multi_));
      // Symbols 0 to 509 code a difference, 510 reads a raw time and 511 repeats the time.
      if (multi < kMultiMax - 2) {
        int32_t diff;
        if (multi == 1) {
          diff = ic_.decompress(dec, last_diff_, 1);
          last_diff_ = diff;
          extreme_ = 0;
        } else if (multi == 0) {
          // Symbol 0 predicts a quarter of the last difference, using C++ division, which
          // truncates toward zero.
          diff = ic_.decompress(dec, last_diff_ / 4, 2);
          if (++extreme_ > 3) {
            last_diff_ = diff;
            extreme_ = 0;
          }
        } else if (multi < 10) {
          diff = ic_.decompress(dec, wmul(multi, last_diff_), 3);
        } else if (multi < 50) {
          diff = ic_.decompress(dec, wmul(multi, last_diff_), 4);
        } else {
          diff = ic_.decompress(dec, wmul(multi, last_diff_), 5);
          // Only symbol 509 counts toward replacing the prediction.
          if (multi == kMultiMax - 3 && ++extreme_ > 3) {
            last_diff_ = diff;
            extreme_ = 0;
          }
        }
        time_ += static_cast<uint64_t>(static_cast<int64_t>(diff));
      } else if (multi < kMultiMax - 1) {
        time_ = dec.read_int64();
      }
    }
    store_le<uint64_t>(item, time_);
  }

 private:
  uint64_t time_ = 0;
  int32_t last_diff_ = 0;
  int32_t extreme_ = 0;
  ArithmeticModel m_multi_{kMultiMax, false};
  ArithmeticModel m_0diff_{3, false};
  IntegerCompressor ic_{32, 6};
};

// ------------------------------------------------------------------ RGB12 v2

class Rgb12V2 final : public PointwiseItemDecoder {
 public:
  void init(const uint8_t* item) override {
    m_used_.init();
    for (auto& m : m_diff_) m.init();
    for (int i = 0; i < 3; ++i) last_[i] = load_le<uint16_t>(item + 2 * i);
  }
  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    uint32_t c[3];
    // Bits 0 and 1 flag the low and high bytes of the first channel. Bits 2 to 5 flag the other
    // two channels, and are only read when bit 6 says they differ from the first channel.
    const uint32_t sym = dec.decode_symbol(m_used_);
    auto corr = [&](int i) { return static_cast<int32_t>(dec.decode_symbol(m_diff_[i])); };
    if (sym & 1) {
      c[0] = static_cast<uint8_t>(corr(0) + (last_[0] & 255));
    } else {
      c[0] = last_[0] & 0xFF;
    }
    if (sym & 2) {
      c[0] |= static_cast<uint32_t>(static_cast<uint8_t>(corr(1) + (last_[0] >> 8))) << 8;
    } else {
      c[0] |= last_[0] & 0xFF00;
    }
    if (sym & (1 << 6)) {
      // The first channel's change is added to the second channel's last value. For example, a low
      // byte going from 100 to 110 moves a last value of 50 to a prediction of 60, clamped to
      // 0-255, and the decoded symbol corrects it modulo 256.
      int32_t diff = static_cast<int32_t>(c[0] & 0xFF) - (last_[0] & 0xFF);
      if (sym & (1 << 2)) {
        c[1] = static_cast<uint8_t>(corr(2) + u8_clamp(diff + (last_[1] & 255)));
      } else {
        c[1] = last_[1] & 0xFF;
      }
      if (sym & (1 << 4)) {
        // The third channel is predicted from the average change of the first two, and integer
        // division truncates toward zero.
        const int32_t d = (diff + (static_cast<int32_t>(c[1] & 0xFF) - (last_[1] & 0xFF))) / 2;
        c[2] = static_cast<uint8_t>(corr(4) + u8_clamp(d + (last_[2] & 255)));
      } else {
        c[2] = last_[2] & 0xFF;
      }
      diff = static_cast<int32_t>(c[0] >> 8) - (last_[0] >> 8);
      if (sym & (1 << 3)) {
        c[1] |=
            static_cast<uint32_t>(static_cast<uint8_t>(corr(3) + u8_clamp(diff + (last_[1] >> 8))))
            << 8;
      } else {
        c[1] |= last_[1] & 0xFF00;
      }
      if (sym & (1 << 5)) {
        const int32_t d = (diff + (static_cast<int32_t>(c[1] >> 8) - (last_[1] >> 8))) / 2;
        c[2] |= static_cast<uint32_t>(static_cast<uint8_t>(corr(5) + u8_clamp(d + (last_[2] >> 8))))
                << 8;
      } else {
        c[2] |= last_[2] & 0xFF00;
      }
    } else {
      // When bit 6 is clear, all three channels copy the first one.
      c[1] = c[2] = c[0];
    }
    for (int i = 0; i < 3; ++i) {
      last_[i] = static_cast<int32_t>(c[i]);
      store_le<uint16_t>(item + 2 * i, c[i]);
    }
  }

 private:
  int32_t last_[3]{};
  ArithmeticModel m_used_{128, false};
  std::vector<ArithmeticModel> m_diff_ =
      std::vector<ArithmeticModel>(6, ArithmeticModel(256, false));
};

// ------------------------------------------------------------------ RGB12 v1

class Rgb12V1 final : public PointwiseItemDecoder {
 public:
  void init(const uint8_t* item) override {
    m_used_.init();
    ic_.init_decompressor();
    for (int i = 0; i < 3; ++i) last_[i] = load_le<uint16_t>(item + 2 * i);
  }
  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    const uint32_t sym = dec.decode_symbol(m_used_);
    for (uint32_t i = 0; i < 3; ++i) {
      uint32_t lo = last_[i] & 0xFF;
      uint32_t hi = last_[i] >> 8;
      // Bits 2i and 2i+1 flag the low and high byte of channel i. Each byte has its own context, 0
      // to 5, among ic_'s 6.
      if (sym & (1U << (2 * i)))
        lo = static_cast<uint8_t>(ic_.decompress(dec, static_cast<int32_t>(lo), 2 * i));
      if (sym & (1U << (2 * i + 1)))
        hi = static_cast<uint8_t>(ic_.decompress(dec, static_cast<int32_t>(hi), 2 * i + 1));
      last_[i] = static_cast<uint16_t>(lo | (hi << 8));
      store_le<uint16_t>(item + 2 * i, last_[i]);
    }
  }

 private:
  uint16_t last_[3]{};
  ArithmeticModel m_used_{64, false};
  IntegerCompressor ic_{8, 6};
};

// ------------------------------------------------------------ BYTE v2 and v1

class ByteV2 final : public PointwiseItemDecoder {
 public:
  // Each of the n bytes has its own 256-symbol model.
  explicit ByteV2(uint16_t n) : last_(n), models_(n, ArithmeticModel(256, false)) {}
  void init(const uint8_t* item) override {
    for (auto& m : models_) m.init();
    std::memcpy(last_.data(), item, last_.size());
  }
  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    for (size_t i = 0; i < last_.size(); ++i) {
      // Each byte is its previous value plus the symbol, modulo 256.
      last_[i] = static_cast<uint8_t>(last_[i] + dec.decode_symbol(models_[i]));
    }
    std::memcpy(item, last_.data(), last_.size());
  }

 private:
  std::vector<uint8_t> last_;
  std::vector<ArithmeticModel> models_;
};

class ByteV1 final : public PointwiseItemDecoder {
 public:
  // The integer compressor gets n contexts, one for each byte position.
  explicit ByteV1(uint16_t n) : last_(n), ic_(8, n) {}
  void init(const uint8_t* item) override {
    ic_.init_decompressor();
    std::memcpy(last_.data(), item, last_.size());
  }
  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    for (size_t i = 0; i < last_.size(); ++i) {
      last_[i] = static_cast<uint8_t>(ic_.decompress(dec, last_[i], static_cast<uint32_t>(i)));
    }
    std::memcpy(item, last_.data(), last_.size());
  }

 private:
  std::vector<uint8_t> last_;
  IntegerCompressor ic_;
};

// ----------------------------------------------------------- WAVEPACKET13 v1

class Wavepacket13V1 final : public PointwiseItemDecoder {
 public:
  void init(const uint8_t* item) override {
    last_diff_32_ = 0;
    sym_last_offset_diff_ = 0;
    m_packet_index_.init();
    for (auto& m : m_offset_diff_) m.init();
    ic_offset_diff_.init_decompressor();
    ic_packet_size_.init_decompressor();
    ic_return_point_.init_decompressor();
    ic_xyz_.init_decompressor();
    // Only bytes 1 to 28 are kept as history, because the first byte is coded on its own without
    // prediction.
    std::memcpy(last_, item + 1, 28);
  }
  void read(ArithmeticDecoder& dec, uint8_t* item) override {
    item[0] = static_cast<uint8_t>(dec.decode_symbol(m_packet_index_));
    uint8_t* p = item + 1;
    // The previous offset symbol picks which of the four models decodes this one. Symbol 0 keeps
    // the offset, 1 adds the last value at bytes 8-11, 2 adds a coded 32-bit difference and 3
    // reads 64 raw bits.
    sym_last_offset_diff_ = dec.decode_symbol(m_offset_diff_[sym_last_offset_diff_]);
    const uint64_t last_offset = load_le<uint64_t>(last_);
    uint64_t offset;
    if (sym_last_offset_diff_ == 0) {
      offset = last_offset;
    } else if (sym_last_offset_diff_ == 1) {
      offset = last_offset + load_le<uint32_t>(last_ + 8);
    } else if (sym_last_offset_diff_ == 2) {
      last_diff_32_ = ic_offset_diff_.decompress(dec, last_diff_32_, 0);
      offset = last_offset + static_cast<uint64_t>(static_cast<int64_t>(last_diff_32_));
    } else {
      offset = dec.read_int64();
    }
    store_le<uint64_t>(p, offset);
    // Bytes 9-12 and 13-16 of the item are predicted from the same positions in the previous item.
    store_le<uint32_t>(p + 8, static_cast<uint32_t>(ic_packet_size_.decompress(
                                  dec, static_cast<int32_t>(load_le<uint32_t>(last_ + 8)), 0)));
    store_le<uint32_t>(p + 12, static_cast<uint32_t>(ic_return_point_.decompress(
                                   dec, static_cast<int32_t>(load_le<uint32_t>(last_ + 12)), 0)));
    // The three 4-byte values each have their own context, 0 to 2.
    for (uint32_t i = 0; i < 3; ++i) {
      store_le<uint32_t>(p + 16 + 4 * i,
                         static_cast<uint32_t>(ic_xyz_.decompress(
                             dec, static_cast<int32_t>(load_le<uint32_t>(last_ + 16 + 4 * i)), i)));
    }
    std::memcpy(last_, p, 28);
  }

 private:
  uint8_t last_[28]{};
  int32_t last_diff_32_ = 0;
  uint32_t sym_last_offset_diff_ = 0;
  ArithmeticModel m_packet_index_{256, false};
  std::vector<ArithmeticModel> m_offset_diff_ =
      std::vector<ArithmeticModel>(4, ArithmeticModel(4, false));
  IntegerCompressor ic_offset_diff_{32}, ic_packet_size_{32}, ic_return_point_{32}, ic_xyz_{32, 3};
};

}  // namespace

// Any version other than 1 or 2, any size-0 BYTE item, WAVEPACKET13 at a version other than 1, and
// any type not listed below all leave d empty and return an error.
Expected<std::unique_ptr<PointwiseItemDecoder>, LazError> make_pointwise_item_decoder(
    const LazItem& item) {
  std::unique_ptr<PointwiseItemDecoder> d;
  const bool v1 = item.version == 1;
  const bool v2 = item.version == 2;
  switch (item.type) {
    case ItemType::Point10:
      if (v1) d = std::make_unique<Point10V1>();
      if (v2) d = std::make_unique<Point10V2>();
      break;
    case ItemType::GpsTime11:
      if (v1) d = std::make_unique<GpsTime11V1>();
      if (v2) d = std::make_unique<GpsTime11V2>();
      break;
    case ItemType::Rgb12:
      if (v1) d = std::make_unique<Rgb12V1>();
      if (v2) d = std::make_unique<Rgb12V2>();
      break;
    case ItemType::Byte:
      // A size of 0 would build a decoder that reads nothing, so it is refused here as well.
      if (item.size == 0) break;
      if (v1) d = std::make_unique<ByteV1>(item.size);
      if (v2) d = std::make_unique<ByteV2>(item.size);
      break;
    case ItemType::Wavepacket13:
      if (v1) d = std::make_unique<Wavepacket13V1>();
      break;
    default:
      break;
  }
  if (!d) {
    return unexpected(LazError{item_name(item.type) + " version " + std::to_string(item.version) +
                               " cannot be decoded point-wise"});
  }
  return d;
}

}  // namespace tvx::laz
