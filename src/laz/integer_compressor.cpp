/*
 * Codes 32-bit integers as corrections to a prediction with an arithmetic coder. The constructor
 * fixes the corrector range. compress folds real minus pred into that range, and decompress adds
 * the decoded corrector back and wraps it the same way. Each corrector is sent as its bit count k
 * under a per-context model, then as its value within that bit count under a per-k model, with
 * bits above bits_high written raw. The models are built by the init calls.
 */
#include "laz/integer_compressor.hpp"

#include <limits>

namespace tvx::laz {

IntegerCompressor::IntegerCompressor(uint32_t bits, uint32_t contexts, uint32_t bits_high,
                                     uint32_t range)
    : bits_(bits), contexts_(contexts), bits_high_(bits_high) {
  if (range) {
    corr_bits_ = 0;
    // With a range, corr_bits_ is the bit length of range, one less when range is a power of two:
    // 100 gives 7 bits and [-50, 49], while 256 gives 8 bits and [-128, 127].
    corr_range_ = range;
    while (range) {
      range >>= 1;
      ++corr_bits_;
    }
    if (corr_range_ == (1U << (corr_bits_ - 1))) --corr_bits_;
    corr_min_ = -static_cast<int32_t>(corr_range_ / 2);
    corr_max_ = static_cast<int32_t>(static_cast<int64_t>(corr_min_) + corr_range_ - 1);
  } else if (bits_ && bits_ < 32) {
    corr_bits_ = bits_;
    corr_range_ = 1U << bits_;
    corr_min_ = -static_cast<int32_t>(corr_range_ / 2);
    corr_max_ = static_cast<int32_t>(static_cast<int64_t>(corr_min_) + corr_range_ - 1);
  } else {
    // A width of 0 or 32 uses the full int32 range, and corr_range_ 0 makes the wrapping steps
    // below add or subtract nothing.
    corr_bits_ = 32;
    corr_range_ = 0;
    corr_min_ = std::numeric_limits<int32_t>::min();
    corr_max_ = std::numeric_limits<int32_t>::max();
  }
}

void IntegerCompressor::init_models(bool compress) {
  // The models are built only on the first init; later inits only clear the ready flags and reset
  // the k = 0 model.
  if (m_bits_.empty()) {
    m_bits_.reserve(contexts_);
    // A context's k model has corr_bits_ + 1 symbols, one for each k from 0 to corr_bits_; the
    // corrector model for k has 2^k symbols, capped at 2^bits_high.
    for (uint32_t i = 0; i < contexts_; ++i) m_bits_.emplace_back(corr_bits_ + 1, compress);
    m_corrector_.reserve(corr_bits_);
    for (uint32_t i = 1; i <= corr_bits_; ++i) {
      m_corrector_.emplace_back(i <= bits_high_ ? 1U << i : 1U << bits_high_, compress);
    }
  }
  bits_ready_.assign(contexts_, 0);
  m_corrector0_.init();
  corrector_ready_ = 0;
}

void IntegerCompressor::init_decompressor() { init_models(false); }
void IntegerCompressor::init_compressor() { init_models(true); }

int32_t IntegerCompressor::decompress(ArithmeticDecoder& dec, int32_t pred, uint32_t context) {
  // Wrapping arithmetic: the result is taken modulo the corrector range.
  uint32_t real =
      static_cast<uint32_t>(pred) + static_cast<uint32_t>(read_corrector(dec, bits_model(context)));
  // With 8 bits, pred 250 and corrector 10 give 260, which wraps to 4; pred 3 and corrector -5
  // give -2, which wraps to 254.
  if (static_cast<int32_t>(real) < 0) {
    real += corr_range_;
  } else if (real >= corr_range_ && corr_range_ != 0) {
    real -= corr_range_;
  }
  return static_cast<int32_t>(real);
}

void IntegerCompressor::compress(ArithmeticEncoder& enc, int32_t pred, int32_t real,
                                 uint32_t context) {
  int64_t corr = static_cast<int64_t>(real) - pred;
  // Folding keeps the corrector within [corr_min_, corr_max_]: with 8 bits, pred 250 and real 4
  // give -246, folded to 10, which decompress turns back into 4.
  if (corr < corr_min_) {
    corr += corr_range_;
  } else if (corr > corr_max_) {
    corr -= corr_range_;
  }
  // With 32-bit correctors (range 0) the difference wraps into int32.
  write_corrector(enc, static_cast<int32_t>(static_cast<uint32_t>(corr)), bits_model(context));
}

int32_t IntegerCompressor::read_corrector(ArithmeticDecoder& dec, ArithmeticModel& m_bits) {
  k_ = dec.decode_symbol(m_bits);
  // k = 0 stands for the correctors 0 and 1, sent as a single bit.
  if (k_ == 0) return static_cast<int32_t>(dec.decode_bit(m_corrector0_));
  // Only the most negative 32-bit corrector has 32 bits; nothing else is coded.
  if (k_ >= 32) return corr_min_;
  uint32_t c;
  if (k_ <= bits_high_) {
    c = dec.decode_symbol(corrector_model(k_));
  } else {
    const uint32_t k1 = k_ - bits_high_;
    c = dec.decode_symbol(corrector_model(k_));
    const uint32_t c1 = dec.read_bits(k1);
    c = (c << k1) | c1;
  }
  // A c at or above 2^(k-1) is a positive corrector minus 1; lower values are negative correctors
  // shifted up by 2^k - 1. For k = 3, c = 5 gives 6 and c = 2 gives -5.
  const uint64_t half = uint64_t{1} << (k_ - 1);
  if (c >= half) return static_cast<int32_t>(c + 1);
  return static_cast<int32_t>(static_cast<uint32_t>(c - ((uint64_t{1} << k_) - 1)));
}

void IntegerCompressor::write_corrector(ArithmeticEncoder& enc, int32_t c,
                                        ArithmeticModel& m_bits) {
  // c1 is the magnitude for c at or below 0 and c - 1 above it, so 0 and 1 both give k = 0 and
  // only INT32_MIN gives k = 32.
  uint32_t c1 =
      c <= 0 ? static_cast<uint32_t>(0) - static_cast<uint32_t>(c) : static_cast<uint32_t>(c) - 1;
  k_ = 0;
  while (c1) {
    c1 >>= 1;
    ++k_;
  }
  enc.encode_symbol(m_bits, k_);
  if (k_ == 0) {
    enc.encode_bit(m_corrector0_, static_cast<uint32_t>(c));
    return;
  }
  if (k_ >= 32) return;
  uint32_t v = static_cast<uint32_t>(c);
  if (c < 0) {
    // Negative correctors move up into [0, 2^(k-1)) and positive ones move down by 1 into
    // [2^(k-1), 2^k), the inverse of read_corrector: for k = 3, -5 becomes 2 and 6 becomes 5.
    v = static_cast<uint32_t>(static_cast<uint64_t>(v) + ((uint64_t{1} << k_) - 1));
  } else {
    v -= 1;
  }
  if (k_ <= bits_high_) {
    enc.encode_symbol(corrector_model(k_), v);
  } else {
    // Above bits_high, the top bits_high bits go through the model and the low k - bits_high bits
    // are written uncoded.
    const uint32_t k1 = k_ - bits_high_;
    const uint32_t low = v & ((1U << k1) - 1);
    enc.encode_symbol(corrector_model(k_), v >> k1);
    enc.write_bits(k1, low);
  }
}

}  // namespace tvx::laz
