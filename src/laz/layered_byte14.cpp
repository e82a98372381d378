// BYTE14 (extra bytes of formats 6-10, item version 3): one layer per byte,
// each byte coded as its difference to the last value of the same scanner
// channel.

#include <array>
#include <cstring>

#include "laz/layered_common.hpp"
#include "laz/layered_items.hpp"

namespace tvx::laz::layered {
namespace {

// Per-channel state: the previous item's bytes in `last` and one 256-symbol model per byte
// position, so each byte adapts on its own.
struct Context {
  Context(std::size_t count, bool compress)
      : last(count, 0), m_bytes(count, ArithmeticModel(256, compress)) {}
  // Called at chunk start with the raw first item, and by RawItemChannels::follow with another
  // channel's `last` when a channel is entered for the first time.
  void init(const uint8_t* item) {
    for (auto& m : m_bytes) m.init();
    std::memcpy(last.data(), item, last.size());
    unused = false;
  }
  bool unused = true;
  std::vector<uint8_t> last;
  std::vector<ArithmeticModel> m_bytes;
};

using Channels = RawItemChannels<Context>;

class Byte14Decoder final : public ItemDecoder {
 public:
  explicit Byte14Decoder(std::size_t count) : ItemDecoder(count), ch_(count, false) {}

  void decode(uint8_t* item, uint32_t& context) override {
    std::vector<uint8_t>* last_ptr = nullptr;
    Context& c = ch_.follow(context, last_ptr);
    auto& last = *last_ptr;
    for (std::size_t i = 0; i < last.size(); ++i) {
      // A byte whose layer was empty never changed in the chunk, so it keeps its starting value.
      // Otherwise the symbol is added modulo 256: last 250 plus symbol 10 gives 260, folded to 4.
      if (changed_[i]) {
        last[i] = u8_fold(static_cast<int32_t>(last[i] + dec_[i].decode_symbol(c.m_bytes[i])));
      }
      item[i] = last[i];
    }
  }

 private:
  void begin(const uint8_t* first_item, uint32_t& context) override {
    ch_.begin(first_item, context);
  }
  Channels ch_;
};

class Byte14Encoder final : public ItemEncoder {
 public:
  explicit Byte14Encoder(std::size_t count) : ItemEncoder(count), ch_(count, true) {}

  void encode(const uint8_t* item, uint32_t& context) override {
    std::vector<uint8_t>* last_ptr = nullptr;
    Context& c = ch_.follow(context, last_ptr);
    auto& last = *last_ptr;
    for (std::size_t i = 0; i < last.size(); ++i) {
      // Item 4 after last 250 gives -246, folded to 10, which the decoder's sum turns back into 4.
      const int32_t diff = static_cast<int32_t>(item[i]) - last[i];
      enc_[i].encode_symbol(c.m_bytes[i], u8_fold(diff));
      // The symbol is coded even when zero. A layer that only ever saw zeros is dropped at finish,
      // and the decoder then repeats the first item's byte.
      if (diff) {
        changed_[i] = 1;
        last[i] = item[i];
      }
    }
  }

 private:
  void begin(const uint8_t* first_item, uint32_t& context) override {
    ch_.begin(first_item, context);
  }
  Channels ch_;
};

}  // namespace

std::unique_ptr<ItemDecoder> make_byte14_decoder(std::size_t count) {
  return std::make_unique<Byte14Decoder>(count);
}
std::unique_ptr<ItemEncoder> make_byte14_encoder(std::size_t count) {
  return std::make_unique<Byte14Encoder>(count);
}

}  // namespace tvx::laz::layered
