/*
 * Range encoder turning binary decisions, modelled symbols and raw bit fields into a byte stream
 * it owns. base_ is the low end of the current interval and length_ its width; each call narrows
 * the interval, carries into bytes already emitted when base_ wraps, and shifts out top bytes when
 * length_ falls below kAcMinLength. Models are updated inside the same calls, so a decoder must
 * repeat the same sequence of calls with matching models. done() flushes the final bytes.
 */
#pragma once
// Range encoder producing the same bytes as LASzip's encoder, into a buffer
// it owns.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "laz/arithmetic_model.hpp"

namespace tvx::laz {

class ArithmeticEncoder {
 public:
  ArithmeticEncoder() { init(); }

  // Starts a fresh stream (clears any previous bytes).
  void init() {
    base_ = 0;
    length_ = kAcMaxLength;
    out_.clear();
  }

  void encode_bit(ArithmeticBitModel& m, uint32_t sym) {
    // bit_0_prob is a 13-bit fraction, so x is the part of the interval given to 0; a 0 keeps the
    // lower part and a 1 the upper part.
    const uint32_t x = m.bit_0_prob * (length_ >> kBmLengthShift);
    if (sym == 0) {
      length_ = x;
      ++m.bit_0_count;
    } else {
      const uint32_t init_base = base_;
      base_ += x;
      length_ -= x;
      // Unsigned wrap of base_ shows as the new base being smaller than the old one, which means a
      // carry must go into the bytes already written.
      if (init_base > base_) propagate_carry();
    }
    if (length_ < kAcMinLength) renorm();
    if (--m.bits_until_update == 0) m.update();
  }

  void encode_symbol(ArithmeticModel& m, uint32_t sym) {
    const uint32_t init_base = base_;
    uint32_t x;
    // The last symbol takes everything above its start, so no rounding remainder at the top of the
    // interval is lost.
    if (sym == m.last_symbol) {
      x = m.distribution[sym] * (length_ >> kDmLengthShift);
      base_ += x;
      length_ -= x;
    } else {
      x = m.distribution[sym] * (length_ >>= kDmLengthShift);
      base_ += x;
      length_ = m.distribution[sym + 1] * length_ - x;
    }
    if (init_base > base_) propagate_carry();
    if (length_ < kAcMinLength) renorm();
    ++m.symbol_count[sym];
    if (--m.symbols_until_update == 0) m.update();
  }

  void write_bit(uint32_t sym) { write_raw(1, sym); }

  void write_bits(uint32_t bits, uint32_t sym) {
    // Above 19 bits the low 16 are written first as a short and the rest afterwards, e.g. 24 bits
    // as 16 then 8, the order read_bits expects.
    if (bits > 19) {
      write_short(static_cast<uint16_t>(sym & 0xFFFF));
      sym >>= 16;
      bits -= 16;
    }
    write_raw(bits, sym);
  }

  void write_byte(uint8_t sym) { write_raw(8, sym); }
  void write_short(uint16_t sym) { write_raw(16, sym); }
  void write_int(uint32_t sym) {
    write_short(static_cast<uint16_t>(sym & 0xFFFF));
    write_short(static_cast<uint16_t>(sym >> 16));
  }
  void write_int64(uint64_t sym) {
    write_int(static_cast<uint32_t>(sym & 0xFFFFFFFFU));
    write_int(static_cast<uint32_t>(sym >> 32));
  }

  // Flushes the final bytes; the stream is complete afterwards.
  void done();

  // Frees the stream's storage when it holds more than `bytes`; the bytes are gone.
  void release(std::size_t bytes) {
    // Swapping with an empty vector is what releases the capacity; clear alone would keep it.
    if (out_.capacity() > bytes) std::vector<uint8_t>().swap(out_);
  }

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  void write_raw(uint32_t bits, uint32_t sym) {
    const uint32_t init_base = base_;
    // The interval is split into 2^bits equal parts and sym picks one, so sym must be below
    // 2^bits.
    base_ += sym * (length_ >>= bits);
    if (init_base > base_) propagate_carry();
    if (length_ < kAcMinLength) renorm();
  }
  void propagate_carry() {
    // Walks back from the last byte: each 0xFF becomes 0 and the carry moves on until a byte can
    // be incremented, e.g. 12 FF FF becomes 13 00 00.
    for (std::size_t i = out_.size(); i-- > 0;) {
      if (out_[i] != 0xFF) {
        ++out_[i];
        return;
      }
      out_[i] = 0;
    }
  }
  void renorm() {
    do {
      // Emits the top byte of base_ and scales both values by 256 until length_ is again at least
      // kAcMinLength.
      out_.push_back(static_cast<uint8_t>(base_ >> 24));
      base_ <<= 8;
    } while ((length_ <<= 8) < kAcMinLength);
  }

  uint32_t base_ = 0;
  uint32_t length_ = kAcMaxLength;
  std::vector<uint8_t> out_;
};

}  // namespace tvx::laz
