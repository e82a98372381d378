#pragma once
// Range decoder over a chunk held in memory. Reading past the end of the
// input yields zero bytes and sets overrun(), so damaged data decodes to
// garbage that callers can reject instead of reading out of bounds.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "laz/arithmetic_model.hpp"

namespace tvx::laz {

class ArithmeticDecoder {
 public:
  ArithmeticDecoder() = default;
  explicit ArithmeticDecoder(std::span<const uint8_t> input) { init(input); }

  // Starts decoding `input`. With really_init false the first four bytes are
  // not consumed (the value is set by the caller's protocol instead).
  void init(std::span<const uint8_t> input, bool really_init = true) {
    data_ = input.data();
    size_ = input.size();
    pos_ = 0;
    overrun_ = false;
    length_ = kAcMaxLength;
    value_ = 0;
    if (really_init) {
      for (int i = 0; i < 4; ++i) value_ = (value_ << 8) | next_byte();
    }
  }

  bool overrun() const { return overrun_; }
  // Bytes consumed so far (may exceed the input size after an overrun).
  std::size_t position() const { return pos_; }

  uint32_t decode_bit(ArithmeticBitModel& m) {
    const uint32_t value = value_;
    const uint32_t x = m.bit_0_prob * (length_ >> kBmLengthShift);
    const uint32_t sym = value >= x;
    if (sym == 0) {
      length_ = x;
      ++m.bit_0_count;
    } else {
      value_ = value - x;
      length_ -= x;
    }
    normalize();
    if (--m.bits_until_update == 0) m.update();
    return sym;
  }

  uint32_t decode_symbol(ArithmeticModel& m) {
    // value and length live in locals: the model's tables are uint32_t too,
    // so through the members every table access would force a reload.
    // The searches select with conditional moves rather than branches: which
    // way they go is as good as random, so branches mispredict often.
    uint32_t value = value_;
    uint32_t length = length_;
    uint32_t n, sym, x, y = length;
    const uint16_t* const dist = m.distribution;
    if (m.decoder_table) {
      length >>= kDmLengthShift;
      const uint32_t dv = value / length;
      uint32_t t = dv >> m.table_shift;
      // Only a corrupt stream gets here past the table.
      if (t > m.table_size) t = m.table_size;
      sym = m.decoder_table[t];
      n = m.decoder_table[t + 1] + 1;
      while (n > sym + 1) {
        const uint32_t k = (sym + n) >> 1;
        const bool above = dist[k] > dv;
        n = above ? k : n;
        sym = above ? sym : k;
      }
      x = dist[sym] * length;
      if (sym != m.last_symbol) y = dist[sym + 1] * length;
    } else {
      x = sym = 0;
      length >>= kDmLengthShift;
      n = m.symbols;
      uint32_t k = n >> 1;
      do {
        const uint32_t z = length * dist[k];
        const bool above = z > value;
        n = above ? k : n;
        y = above ? z : y;
        sym = above ? sym : k;
        x = above ? x : z;
      } while ((k = (sym + n) >> 1) != sym);
    }
    value_ = value - x;
    length_ = y - x;
    normalize();
    ++m.symbol_count[sym];
    if (--m.symbols_until_update == 0) m.update();
    return sym;
  }

  uint32_t read_bit() {
    const uint32_t sym = value_ / (length_ >>= 1);
    value_ -= length_ * sym;
    normalize();
    return sym;
  }

  uint32_t read_bits(uint32_t bits) {
    if (bits > 19) {
      const uint32_t low = read_short();
      const uint32_t high = read_bits(bits - 16) << 16;
      return high | low;
    }
    const uint32_t sym = value_ / (length_ >>= bits);
    value_ -= length_ * sym;
    normalize();
    return sym;
  }

  uint8_t read_byte() {
    const uint32_t sym = value_ / (length_ >>= 8);
    value_ -= length_ * sym;
    normalize();
    return static_cast<uint8_t>(sym);
  }

  uint16_t read_short() {
    const uint32_t sym = value_ / (length_ >>= 16);
    value_ -= length_ * sym;
    normalize();
    return static_cast<uint16_t>(sym);
  }

  uint32_t read_int() {
    const uint32_t low = read_short();
    const uint32_t high = read_short();
    return (high << 16) | low;
  }

  uint64_t read_int64() {
    const uint64_t low = read_int();
    const uint64_t high = read_int();
    return (high << 32) | low;
  }

 private:
  uint8_t next_byte() {
    if (pos_ < size_) return data_[pos_++];
    ++pos_;
    overrun_ = true;
    return 0;
  }
  // Brings length_ back to at least kAcMinLength, one input byte per leading
  // zero byte of length_. Branch-free while four input bytes are left: whether
  // a byte is due is as good as random, so a branch here mispredicts often.
  void normalize() {
    if (size_ >= 4 && pos_ <= size_ - 4) {
      const uint32_t shift = static_cast<uint32_t>(std::countl_zero(length_ | 1)) & ~7U;
      uint32_t w;
      std::memcpy(&w, data_ + pos_, 4);
      w = (w >> 24) | ((w >> 8) & 0xFF00U) | ((w << 8) & 0xFF0000U) | (w << 24);
      value_ = static_cast<uint32_t>((uint64_t{value_} << shift) | (uint64_t{w} >> (32 - shift)));
      length_ = static_cast<uint32_t>(uint64_t{length_} << shift);
      pos_ += shift >> 3;
    } else if (length_ < kAcMinLength) {
      renorm();
    }
  }
  void renorm() {
    do {
      value_ = (value_ << 8) | next_byte();
    } while ((length_ <<= 8) < kAcMinLength);
  }

  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  bool overrun_ = false;
  uint32_t value_ = 0;
  uint32_t length_ = kAcMaxLength;
};

}  // namespace tvx::laz
