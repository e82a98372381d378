// WAVEPACKET14 (formats 9 and 10, item version 3): descriptor index, byte
// offset, packet size, return point and the X/Y/Z step of the waveform
// packet, coded against the last packet of the same scanner channel.

#include <array>
#include <cstring>

#include "laz/integer_compressor.hpp"
#include "laz/layered_common.hpp"
#include "laz/layered_items.hpp"

namespace tvx::laz::layered {
namespace {

// One item: a descriptor index byte followed by the 28-byte packet that Packet unpacks from offset
// 1 (8 + 4 + 4×4 bytes).
constexpr std::size_t kSize = 29;

struct Packet {
  uint64_t offset;
  uint32_t packet_size;
  // Floats go through the integer compressors as raw bit patterns, so they round-trip exactly.
  int32_t return_point, x, y, z;  // the f32 bits

  static Packet unpack(const uint8_t* p) {
    return {load_le<uint64_t>(p),
            load_le<uint32_t>(p + 8),
            static_cast<int32_t>(load_le<uint32_t>(p + 12)),
            static_cast<int32_t>(load_le<uint32_t>(p + 16)),
            static_cast<int32_t>(load_le<uint32_t>(p + 20)),
            static_cast<int32_t>(load_le<uint32_t>(p + 24))};
  }
  void pack(uint8_t* p) const {
    store_le<uint64_t>(p, offset);
    store_le<uint32_t>(p + 8, packet_size);
    store_le<uint32_t>(p + 12, static_cast<uint32_t>(return_point));
    store_le<uint32_t>(p + 16, static_cast<uint32_t>(x));
    store_le<uint32_t>(p + 20, static_cast<uint32_t>(y));
    store_le<uint32_t>(p + 24, static_cast<uint32_t>(z));
  }
};

// Coding state for one channel; init seeds it from a first item, and each coded item then replaces
// `last`.
struct Context {
  explicit Context(bool compress)
      : compress(compress),
        m_packet_index(256, compress),
        m_offset_diff(4, ArithmeticModel(4, compress)) {}

  void init(const uint8_t* item) {
    m_packet_index.init();
    for (auto& m : m_offset_diff) m.init();
    for (IntegerCompressor* ic : {&ic_offset_diff, &ic_packet_size, &ic_return_point, &ic_xyz}) {
      if (compress) {
        ic->init_compressor();
      } else {
        ic->init_decompressor();
      }
    }
    last_diff_32 = 0;
    sym_last_offset_diff = 0;
    std::memcpy(last.data(), item, kSize);
    unused = false;
  }

  bool compress;
  // True until init copies in a first item.
  bool unused = true;
  std::array<uint8_t, kSize> last{};
  int32_t last_diff_32 = 0;
  uint32_t sym_last_offset_diff = 0;
  ArithmeticModel m_packet_index;
  // Four 4-symbol models, one per previous offset case, so each case is modelled given the case
  // before it.
  std::vector<ArithmeticModel> m_offset_diff;
  IntegerCompressor ic_offset_diff{32, 1};
  IntegerCompressor ic_packet_size{32, 1};
  IntegerCompressor ic_return_point{32, 1};
  // One compressor with three contexts: 0, 1 and 2 for x, y and z.
  IntegerCompressor ic_xyz{32, 3};
};

using Channels = RawItemChannels<Context>;

class WavePacket14Decoder final : public ItemDecoder {
 public:
  WavePacket14Decoder() : ItemDecoder(1), ch_(false) {}

  // Reads fields in exactly the encoder's order: index symbol, offset case, its delta or raw
  // value, packet size, return point, then x, y, z.
  void decode(uint8_t* item, uint32_t& context) override {
    std::array<uint8_t, kSize>* last_ptr = nullptr;
    Context& c = ch_.follow(context, last_ptr);
    auto& last_item = *last_ptr;
    // When the encoder saw no item differ from its channel's last one, the layer carries nothing
    // and the last item is repeated.
    if (changed_[0]) {
      ArithmeticDecoder& dec = dec_[0];
      item[0] = static_cast<uint8_t>(dec.decode_symbol(c.m_packet_index));
      const Packet last = Packet::unpack(last_item.data() + 1);
      Packet p{};
      // The model is picked by the previous case before the new case overwrites it.
      c.sym_last_offset_diff = dec.decode_symbol(c.m_offset_diff[c.sym_last_offset_diff]);
      // Case 0 repeats the last offset, 1 continues right after the last packet, 2 adds a 32-bit
      // delta coded against the previous delta, anything else reads the full 64-bit offset.
      switch (c.sym_last_offset_diff) {
        case 0:
          p.offset = last.offset;
          break;
        case 1:
          p.offset = last.offset + last.packet_size;
          break;
        case 2:
          c.last_diff_32 = c.ic_offset_diff.decompress(dec, c.last_diff_32, 0);
          // The delta is sign-extended before the unsigned add, so a negative delta moves the
          // offset back.
          p.offset = last.offset + static_cast<uint64_t>(static_cast<int64_t>(c.last_diff_32));
          break;
        default:
          p.offset = dec.read_int64();
          break;
      }
      p.packet_size = static_cast<uint32_t>(
          c.ic_packet_size.decompress(dec, static_cast<int32_t>(last.packet_size), 0));
      p.return_point = c.ic_return_point.decompress(dec, last.return_point, 0);
      p.x = c.ic_xyz.decompress(dec, last.x, 0);
      p.y = c.ic_xyz.decompress(dec, last.y, 1);
      p.z = c.ic_xyz.decompress(dec, last.z, 2);
      p.pack(item + 1);
      // The full item, index byte included, becomes the reference for this channel's next item.
      std::memcpy(last_item.data(), item, kSize);
    } else {
      std::memcpy(item, last_item.data(), kSize);
    }
  }

 private:
  void begin(const uint8_t* first_item, uint32_t& context) override {
    ch_.begin(first_item, context);
  }
  Channels ch_;
};

class WavePacket14Encoder final : public ItemEncoder {
 public:
  WavePacket14Encoder() : ItemEncoder(1), ch_(true) {}

  void encode(const uint8_t* item, uint32_t& context) override {
    std::array<uint8_t, kSize>* last_ptr = nullptr;
    Context& c = ch_.follow(context, last_ptr);
    auto& last_item = *last_ptr;
    // Any byte difference sets the changed flag, but every item is still coded into the layer.
    if (std::memcmp(item, last_item.data(), kSize) != 0) changed_[0] = 1;
    ArithmeticEncoder& enc = enc_[0];
    enc.encode_symbol(c.m_packet_index, item[0]);
    const Packet p = Packet::unpack(item + 1);
    const Packet last = Packet::unpack(last_item.data() + 1);
    // Unsigned subtraction wraps and the cast yields the signed difference; diff32 equals it only
    // when it fits in 32 bits.
    const auto diff64 = static_cast<int64_t>(p.offset - last.offset);
    const auto diff32 = static_cast<int32_t>(diff64);
    ArithmeticModel& m = c.m_offset_diff[c.sym_last_offset_diff];
    // With last offset 1000 and size 200: 1000 codes case 0, 1200 case 1, 1500 case 2 with delta
    // 500, and a difference outside int32 case 3.
    if (diff64 == diff32) {
      if (diff32 == 0) {
        enc.encode_symbol(m, 0);
        c.sym_last_offset_diff = 0;
      } else if (diff32 == static_cast<int32_t>(last.packet_size)) {
        enc.encode_symbol(m, 1);
        c.sym_last_offset_diff = 1;
      } else {
        enc.encode_symbol(m, 2);
        c.sym_last_offset_diff = 2;
        c.ic_offset_diff.compress(enc, c.last_diff_32, diff32, 0);
        c.last_diff_32 = diff32;
      }
    } else {
      enc.encode_symbol(m, 3);
      c.sym_last_offset_diff = 3;
      enc.write_int64(p.offset);
    }
    c.ic_packet_size.compress(enc, static_cast<int32_t>(last.packet_size),
                              static_cast<int32_t>(p.packet_size), 0);
    c.ic_return_point.compress(enc, last.return_point, p.return_point, 0);
    c.ic_xyz.compress(enc, last.x, p.x, 0);
    c.ic_xyz.compress(enc, last.y, p.y, 1);
    c.ic_xyz.compress(enc, last.z, p.z, 2);
    std::memcpy(last_item.data(), item, kSize);
  }

 private:
  void begin(const uint8_t* first_item, uint32_t& context) override {
    ch_.begin(first_item, context);
  }
  Channels ch_;
};

}  // namespace

std::unique_ptr<ItemDecoder> make_wavepacket14_decoder() {
  return std::make_unique<WavePacket14Decoder>();
}
std::unique_ptr<ItemEncoder> make_wavepacket14_encoder() {
  return std::make_unique<WavePacket14Encoder>();
}

}  // namespace tvx::laz::layered
