#pragma once
// Per-item coders of the layered chunk format. Each item owns one or more
// layers (separately range-coded byte streams). The POINT14 coder picks the
// scanner-channel context; the other items follow the context it hands them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "laz/arithmetic_decoder.hpp"
#include "laz/arithmetic_encoder.hpp"

namespace tvx::laz::layered {

enum class Kind { Point14, Rgb14, RgbNir14, WavePacket14, Byte14 };

class ItemDecoder {
 public:
  virtual ~ItemDecoder() = default;
  std::size_t layer_count() const { return dec_.size(); }
  // Opens the chunk's layers for this item and takes the raw first item as
  // the starting state. `context` is set by POINT14 and read by the others.
  void start(const uint8_t* first_item, std::span<const std::span<const uint8_t>> layers,
             uint32_t& context) {
    corrupt_ = false;
    for (std::size_t i = 0; i < dec_.size(); ++i) {
      changed_[i] = !layers[i].empty() || always_open(i);
      if (changed_[i]) dec_[i].init(layers[i]);
    }
    begin(first_item, context);
  }
  virtual void decode(uint8_t* item, uint32_t& context) = 0;
  bool overrun() const {
    if (corrupt_) return true;
    for (std::size_t i = 0; i < dec_.size(); ++i) {
      if (changed_[i] && dec_[i].overrun()) return true;
    }
    return false;
  }

 protected:
  explicit ItemDecoder(std::size_t layers) : dec_(layers), changed_(layers, 0) {}
  virtual bool always_open(std::size_t) const { return false; }
  virtual void begin(const uint8_t* first_item, uint32_t& context) = 0;

  std::vector<ArithmeticDecoder> dec_;
  // A layer of zero bytes means the field never changes within the chunk.
  std::vector<uint8_t> changed_;
  // Set when the input asks for something no encoder writes.
  bool corrupt_ = false;
};

class ItemEncoder {
 public:
  virtual ~ItemEncoder() = default;
  std::size_t layer_count() const { return enc_.size(); }
  void start(const uint8_t* first_item, uint32_t& context) {
    for (std::size_t i = 0; i < enc_.size(); ++i) {
      enc_[i].init();
      changed_[i] = always_written(i);
    }
    begin(first_item, context);
  }
  virtual void encode(const uint8_t* item, uint32_t& context) = 0;
  // Completes the layers; a layer whose field never changed is dropped
  // (size 0), which the decoder reads as "same value as the first point".
  void finish() {
    for (std::size_t i = 0; i < enc_.size(); ++i) {
      if (changed_[i]) enc_[i].done();
    }
  }
  // Lets go of layer storage beyond `bytes` a layer, once the layers are read.
  void release_layers(std::size_t bytes) {
    for (auto& e : enc_) e.release(bytes);
  }
  std::span<const uint8_t> layer(std::size_t i) const {
    if (!changed_[i]) return {};
    return enc_[i].bytes();
  }

 protected:
  explicit ItemEncoder(std::size_t layers) : enc_(layers), changed_(layers, 0) {}
  virtual bool always_written(std::size_t) const { return false; }
  virtual void begin(const uint8_t* first_item, uint32_t& context) = 0;

  std::vector<ArithmeticEncoder> enc_;
  std::vector<uint8_t> changed_;
};

std::unique_ptr<ItemDecoder> make_point14_decoder();
std::unique_ptr<ItemEncoder> make_point14_encoder();
std::unique_ptr<ItemDecoder> make_rgb14_decoder(bool nir);
std::unique_ptr<ItemEncoder> make_rgb14_encoder(bool nir);
std::unique_ptr<ItemDecoder> make_wavepacket14_decoder();
std::unique_ptr<ItemEncoder> make_wavepacket14_encoder();
std::unique_ptr<ItemDecoder> make_byte14_decoder(std::size_t count);
std::unique_ptr<ItemEncoder> make_byte14_encoder(std::size_t count);

}  // namespace tvx::laz::layered
