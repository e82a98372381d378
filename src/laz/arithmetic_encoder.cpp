#include "laz/arithmetic_encoder.hpp"

namespace tvx::laz {

void ArithmeticEncoder::done() {
  const uint32_t init_base = base_;
  bool another_byte = true;
  if (length_ > 2 * kAcMinLength) {
    base_ += kAcMinLength;
    length_ = kAcMinLength >> 1;
  } else {
    base_ += kAcMinLength >> 1;
    length_ = kAcMinLength >> 9;
    another_byte = false;
  }
  if (init_base > base_) propagate_carry();
  renorm();
  // Trailing zeros keep the decoder's look-ahead reads inside the stream.
  out_.push_back(0);
  out_.push_back(0);
  if (another_byte) out_.push_back(0);
}

}  // namespace tvx::laz
