// RGB14 and RGBNIR14 (item version 3): the colour in one layer, the
// near-infrared value in a second one, with one set of models per scanner
// channel. Each byte of each channel is coded as a difference to the last
// colour, the green and blue bytes predicted from the red change.

#include <array>

#include "laz/layered_common.hpp"
#include "laz/layered_items.hpp"

namespace tvx::laz::layered {
namespace {

// Index into the coder arrays and `changed_`: the colour bytes go to layer 0 and the near-infrared
// bytes to layer 1.
enum Layer : std::size_t { kRgb = 0, kNir = 1 };

// R, G and B are little-endian 16-bit values at offsets 0, 2 and 4; NIR at offset 6 is read only
// when `nir` is set, so a 6-byte RGB item is never read past its end, and its fourth slot stays 0.
std::array<uint16_t, 4> load_colour(const uint8_t* item, bool nir) {
  return {load_le<uint16_t>(item), load_le<uint16_t>(item + 2), load_le<uint16_t>(item + 4),
          nir ? load_le<uint16_t>(item + 6) : uint16_t{0}};
}

// `m_byte_used` codes a 7-bit mask, hence 128 symbols: bits 0 to 5 flag a changed low or high byte
// of R, G and B, and bit 6 flags a colour that is not grey. `m_rgb_diff[k]` codes the byte named
// by mask bit k.
struct Context {
  Context(bool compress, bool nir)
      : nir(nir),
        m_byte_used(128, compress),
        m_rgb_diff(6, ArithmeticModel(256, compress)),
        m_nir_bytes_used(4, compress),
        m_nir_diff(2, ArithmeticModel(256, compress)) {}

  // From the first item of a chunk.
  void init(const uint8_t* item) { start(load_colour(item, nir)); }
  // From the colour of the channel in use before: a channel seen for the
  // first time in a chunk starts where that one left off.
  void init(const uint16_t* colour) { start({colour[0], colour[1], colour[2], colour[3]}); }

  bool nir;
  // Starts true and becomes false only once `start` has reset the models and set `last`.
  bool unused = true;
  std::array<uint16_t, 4> last{};
  ArithmeticModel m_byte_used;
  std::vector<ArithmeticModel> m_rgb_diff;
  ArithmeticModel m_nir_bytes_used;
  std::vector<ArithmeticModel> m_nir_diff;

 private:
  // The NIR models are reset only when `nir` is set, which keeps them in the same state on both
  // sides when they are never used.
  void start(const std::array<uint16_t, 4>& colour) {
    m_byte_used.init();
    for (auto& m : m_rgb_diff) m.init();
    if (nir) {
      m_nir_bytes_used.init();
      for (auto& m : m_nir_diff) m.init();
    }
    last = colour;
    unused = false;
  }
};

using Channels = RawItemChannels<Context>;

class Rgb14Decoder final : public ItemDecoder {
 public:
  explicit Rgb14Decoder(bool nir) : ItemDecoder(nir ? 2 : 1), nir_(nir), ch_(false, nir) {}

  // `follow` returns the model set for the current scanner channel and points `last_ptr` at the
  // colour the prediction starts from. That colour is updated here. When the layer's `changed_`
  // flag is clear, no symbol is read and the colour simply repeats.
  void decode(uint8_t* item, uint32_t& context) override {
    std::array<uint16_t, 4>* last_ptr = nullptr;
    Context& c = ch_.follow(context, last_ptr);
    auto& last = *last_ptr;
    if (changed_[kRgb]) {
      ArithmeticDecoder& dec = dec_[kRgb];
      const uint32_t sym = dec.decode_symbol(c.m_byte_used);
      uint32_t r, g, b;
      if (sym & (1U << 0)) {
        // The red bytes are coded as plain differences to the last red bytes, and `u8_fold` brings
        // the sum back into one byte.
        r = u8_fold(static_cast<int32_t>(dec.decode_symbol(c.m_rgb_diff[0]) + (last[0] & 255U)));
      } else {
        r = last[0] & 0xFFU;
      }
      if (sym & (1U << 1)) {
        r |= uint32_t{u8_fold(
                 static_cast<int32_t>(dec.decode_symbol(c.m_rgb_diff[1]) + (last[0] >> 8)))}
             << 8;
      } else {
        r |= last[0] & 0xFF00U;
      }
      // A clear bit 6 means grey. G and B copy R, and no green or blue symbol was coded.
      if (sym & (1U << 6)) {
        // The change in red's low byte predicts green's. For example, if red goes from 100 to 110,
        // a last green of 50 is predicted as 60, and the symbol is the correction to 60.
        int32_t diff = static_cast<int32_t>(r & 0xFF) - static_cast<int32_t>(last[0] & 0xFF);
        if (sym & (1U << 2)) {
          const auto corr = static_cast<int32_t>(dec.decode_symbol(c.m_rgb_diff[2]));
          g = u8_fold(corr + u8_clamp(diff + (last[1] & 255)));
        } else {
          g = last[1] & 0xFFU;
        }
        if (sym & (1U << 4)) {
          const auto corr = static_cast<int32_t>(dec.decode_symbol(c.m_rgb_diff[4]));
          // Blue is predicted from the average of the red and green changes. Red +10 and green +4
          // give 7, and integer division rounds toward zero.
          diff =
              (diff + (static_cast<int32_t>(g & 0xFF) - static_cast<int32_t>(last[1] & 0xFF))) / 2;
          b = u8_fold(corr + u8_clamp(diff + (last[2] & 255)));
        } else {
          b = last[2] & 0xFFU;
        }
        // The high bytes follow the same scheme. Symbols come in the order low green, low blue,
        // high green, high blue, which the encoder must match.
        diff = static_cast<int32_t>(r >> 8) - static_cast<int32_t>(last[0] >> 8);
        if (sym & (1U << 3)) {
          const auto corr = static_cast<int32_t>(dec.decode_symbol(c.m_rgb_diff[3]));
          g |= uint32_t{u8_fold(corr + u8_clamp(diff + (last[1] >> 8)))} << 8;
        } else {
          g |= last[1] & 0xFF00U;
        }
        if (sym & (1U << 5)) {
          const auto corr = static_cast<int32_t>(dec.decode_symbol(c.m_rgb_diff[5]));
          diff = (diff + (static_cast<int32_t>(g >> 8) - static_cast<int32_t>(last[1] >> 8))) / 2;
          b |= uint32_t{u8_fold(corr + u8_clamp(diff + (last[2] >> 8)))} << 8;
        } else {
          b |= last[2] & 0xFF00U;
        }
      } else {
        g = r;
        b = r;
      }
      last[0] = static_cast<uint16_t>(r);
      last[1] = static_cast<uint16_t>(g);
      last[2] = static_cast<uint16_t>(b);
    }
    // The colour is written even when no symbol was read, so an item in an unchanged layer repeats
    // the last colour.
    store_le<uint16_t>(item, last[0]);
    store_le<uint16_t>(item + 2, last[1]);
    store_le<uint16_t>(item + 4, last[2]);
    if (nir_) {
      if (changed_[kNir]) {
        ArithmeticDecoder& dec = dec_[kNir];
        const uint32_t sym = dec.decode_symbol(c.m_nir_bytes_used);
        uint32_t v;
        if (sym & 1U) {
          v = u8_fold(static_cast<int32_t>(dec.decode_symbol(c.m_nir_diff[0]) + (last[3] & 255U)));
        } else {
          v = last[3] & 0xFFU;
        }
        if (sym & 2U) {
          v |= uint32_t{u8_fold(
                   static_cast<int32_t>(dec.decode_symbol(c.m_nir_diff[1]) + (last[3] >> 8)))}
               << 8;
        } else {
          v |= last[3] & 0xFF00U;
        }
        last[3] = static_cast<uint16_t>(v);
      }
      store_le<uint16_t>(item + 6, last[3]);
    }
  }

 private:
  // Hands the chunk's first raw item to the channel set, which starts the predictions from it.
  void begin(const uint8_t* first_item, uint32_t& context) override {
    ch_.begin(first_item, context);
  }
  bool nir_;
  Channels ch_;
};

class Rgb14Encoder final : public ItemEncoder {
 public:
  explicit Rgb14Encoder(bool nir) : ItemEncoder(nir ? 2 : 1), nir_(nir), ch_(true, nir) {}

  // Builds the same mask the decoder reads, then codes each flagged byte in exactly the order
  // `decode` reads it back. Any change to the order on one side breaks the other.
  void encode(const uint8_t* item, uint32_t& context) override {
    std::array<uint16_t, 4>* last_ptr = nullptr;
    Context& c = ch_.follow(context, last_ptr);
    auto& last = *last_ptr;
    const std::array<uint16_t, 4> v = load_colour(item, nir_);
    ArithmeticEncoder& enc = enc_[kRgb];
    auto lo = [](uint16_t x) { return static_cast<int32_t>(x & 0xFF); };
    auto hi = [](uint16_t x) { return static_cast<int32_t>(x >> 8); };
    uint32_t sym = (lo(last[0]) != lo(v[0]) ? 1U : 0U) | (hi(last[0]) != hi(v[0]) ? 2U : 0U) |
                   (lo(last[1]) != lo(v[1]) ? 4U : 0U) | (hi(last[1]) != hi(v[1]) ? 8U : 0U) |
                   (lo(last[2]) != lo(v[2]) ? 16U : 0U) | (hi(last[2]) != hi(v[2]) ? 32U : 0U);
    // Grey means R == G == B over all 16 bits. Only then may the green and blue symbols be left
    // out.
    if (v[0] != v[1] || v[0] != v[2]) sym |= 64U;
    enc.encode_symbol(c.m_byte_used, sym);
    // These stay 0 when red's byte is unchanged. This matches the decoder, where the same
    // difference works out to 0.
    int32_t diff_l = 0;
    int32_t diff_h = 0;
    if (sym & 1U) {
      diff_l = lo(v[0]) - lo(last[0]);
      enc.encode_symbol(c.m_rgb_diff[0], u8_fold(diff_l));
    }
    if (sym & 2U) {
      diff_h = hi(v[0]) - hi(last[0]);
      enc.encode_symbol(c.m_rgb_diff[1], u8_fold(diff_h));
    }
    if (sym & 64U) {
      if (sym & 4U) {
        const int32_t corr = lo(v[1]) - u8_clamp(diff_l + lo(last[1]));
        enc.encode_symbol(c.m_rgb_diff[2], u8_fold(corr));
      }
      if (sym & 16U) {
        // `diff_l` is reused as the averaged red and green change, mirroring the decoder's blue
        // predictor.
        diff_l = (diff_l + lo(v[1]) - lo(last[1])) / 2;
        const int32_t corr = lo(v[2]) - u8_clamp(diff_l + lo(last[2]));
        enc.encode_symbol(c.m_rgb_diff[4], u8_fold(corr));
      }
      if (sym & 8U) {
        const int32_t corr = hi(v[1]) - u8_clamp(diff_h + hi(last[1]));
        enc.encode_symbol(c.m_rgb_diff[3], u8_fold(corr));
      }
      if (sym & 32U) {
        diff_h = (diff_h + hi(v[1]) - hi(last[1])) / 2;
        const int32_t corr = hi(v[2]) - u8_clamp(diff_h + hi(last[2]));
        enc.encode_symbol(c.m_rgb_diff[5], u8_fold(corr));
      }
    }
    // The decoder reads this layer only when its flag is set. Otherwise it repeats the last colour
    // without reading any symbol.
    if (sym) changed_[kRgb] = 1;
    if (nir_) {
      ArithmeticEncoder& nenc = enc_[kNir];
      const uint32_t nsym =
          (lo(last[3]) != lo(v[3]) ? 1U : 0U) | (hi(last[3]) != hi(v[3]) ? 2U : 0U);
      nenc.encode_symbol(c.m_nir_bytes_used, nsym);
      if (nsym & 1U) nenc.encode_symbol(c.m_nir_diff[0], u8_fold(lo(v[3]) - lo(last[3])));
      if (nsym & 2U) nenc.encode_symbol(c.m_nir_diff[1], u8_fold(hi(v[3]) - hi(last[3])));
      if (nsym) changed_[kNir] = 1;
    }
    // All four slots are replaced. Without NIR the fourth slot is 0, as `load_colour` returns it.
    last = v;
  }

 private:
  void begin(const uint8_t* first_item, uint32_t& context) override {
    ch_.begin(first_item, context);
  }
  bool nir_;
  Channels ch_;
};

}  // namespace

// The same `nir` flag must be given to the encoder and the decoder, since it sets the layer count
// and the item size read.
std::unique_ptr<ItemDecoder> make_rgb14_decoder(bool nir) {
  return std::make_unique<Rgb14Decoder>(nir);
}
std::unique_ptr<ItemEncoder> make_rgb14_encoder(bool nir) {
  return std::make_unique<Rgb14Encoder>(nir);
}

}  // namespace tvx::laz::layered
