#pragma once
// Predictive integer coding: the corrector (real - pred) is sent as its bit
// length k (one adaptive model per context) followed by its position inside
// the k-bit interval. The coder is passed per call so one compressor's models
// can serve several layer streams.

#include <cstdint>
#include <vector>

#include "laz/arithmetic_decoder.hpp"
#include "laz/arithmetic_encoder.hpp"
#include "laz/arithmetic_model.hpp"

namespace tvx::laz {

class IntegerCompressor {
 public:
  IntegerCompressor(uint32_t bits = 16, uint32_t contexts = 1, uint32_t bits_high = 8,
                    uint32_t range = 0);

  void init_decompressor();
  int32_t decompress(ArithmeticDecoder& dec, int32_t pred, uint32_t context);

  void init_compressor();
  void compress(ArithmeticEncoder& enc, int32_t pred, int32_t real, uint32_t context);

  // The bit length k of the last corrector coded.
  uint32_t get_k() const { return k_; }

 private:
  void init_models(bool compress);
  int32_t read_corrector(ArithmeticDecoder& dec, ArithmeticModel& m_bits);
  void write_corrector(ArithmeticEncoder& enc, int32_t c, ArithmeticModel& m_bits);

  // Models are started on first use within a chunk: a chunk of a few hundred
  // points touches only a handful of the bit-length and corrector models, and
  // starting all of them cost more than coding the points.
  ArithmeticModel& bits_model(uint32_t context) {
    ArithmeticModel& m = m_bits_[context];
    if (!bits_ready_[context]) {
      m.init();
      bits_ready_[context] = 1;
    }
    return m;
  }
  ArithmeticModel& corrector_model(uint32_t k) {
    ArithmeticModel& m = m_corrector_[k - 1];
    if (!(corrector_ready_ & (uint64_t{1} << k))) {
      m.init();
      corrector_ready_ |= uint64_t{1} << k;
    }
    return m;
  }

  uint32_t bits_;
  uint32_t contexts_;
  uint32_t bits_high_;
  uint32_t corr_bits_ = 0;
  uint32_t corr_range_ = 0;
  int32_t corr_min_ = 0;
  int32_t corr_max_ = 0;
  uint32_t k_ = 0;
  std::vector<ArithmeticModel> m_bits_;
  ArithmeticBitModel m_corrector0_;
  std::vector<ArithmeticModel> m_corrector_;  // index i-1 holds the model for k = i
  std::vector<uint8_t> bits_ready_;
  uint64_t corrector_ready_ = 0;  // bit k: model for k started
};

}  // namespace tvx::laz
