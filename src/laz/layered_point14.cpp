// POINT14 (formats 6-10, item version 3): nine layers, one set of models per
// scanner channel. The first layer carries the change flags, the channel,
// the return numbers and X/Y; the others carry one field each and are empty
// when that field never changes within the chunk.

#include <array>
#include <cstring>

#include "laz/integer_compressor.hpp"
#include "laz/layered_common.hpp"
#include "laz/layered_items.hpp"

namespace tvx::laz::layered {
namespace {

// Index of each layer in dec_ and enc_. It is also the order of POINT14's entries in the chunk's
// layer-size table, because sizes are handed out in layer order.
enum Layer : std::size_t {
  kXY = 0,
  kZ,
  kClassification,
  kFlags,
  kIntensity,
  kScanAngle,
  kUserData,
  kPointSource,
  kGpsTime,
  kLayerCount
};

// Symbols of m_gpstime_multi: 0 is multiplier 0, and 1 to 499 stand for themselves. 500 means 500
// or more, 501 to 509 stand for -1 to -9, and 510 for -10 or less. 511 marks a full time stamp,
// and 512 to 514 a switch forward by 1 to 3 sequences.
constexpr int32_t kGpsMulti = 500;
constexpr int32_t kGpsMultiMinus = -10;
constexpr uint32_t kGpsMultiCodeFull = kGpsMulti - kGpsMultiMinus + 1;  // 511
constexpr uint32_t kGpsMultiTotal = kGpsMulti - kGpsMultiMinus + 5;     // 515

// All models and predictions of one scanner channel. A channel switch swaps the whole set, so one
// channel's statistics never mix with another's.
struct Context {
  explicit Context(bool compress)
      : compress(compress),
        m_changed_values(8, ArithmeticModel(128, compress)),
        m_scanner_channel(3, compress),
        m_number_of_returns(16, 16, compress),
        m_return_number(16, 16, compress),
        m_return_number_gps_same(13, compress),
        m_classification(64, 256, compress),
        m_flags(64, 64, compress),
        m_user_data(64, 256, compress),
        m_gpstime_multi(kGpsMultiTotal, compress),
        m_gpstime_0diff(5, compress) {}

  // Starts (or restarts) this channel's state from `item`.
  void init(const Point14& item) {
    // Every model restarts, and the Z and intensity predictions all start at the item's values.
    // Sequence 0 holds the item's time stamp with no known difference. gps_time_change is cleared,
    // so the next point's context starts without that bit.
    for (auto& m : m_changed_values) m.init();
    m_scanner_channel.init();
    m_number_of_returns.reset();
    m_return_number.reset();
    m_return_number_gps_same.init();
    init_ic(ic_dx);
    init_ic(ic_dy);
    for (auto& m : x_median) m.init();
    for (auto& m : y_median) m.init();
    init_ic(ic_z);
    last_z.fill(item.z);
    m_classification.reset();
    m_flags.reset();
    m_user_data.reset();
    init_ic(ic_intensity);
    last_intensity.fill(item.intensity);
    init_ic(ic_scan_angle);
    init_ic(ic_point_source);
    m_gpstime_multi.init();
    m_gpstime_0diff.init();
    init_ic(ic_gpstime);
    gps_last = gps_next = 0;
    last_gpstime_diff.fill(0);
    multi_extreme_counter.fill(0);
    last_gpstime = {item.gps_time, 0, 0, 0};
    last = item;
    last.gps_time_change = false;
    unused = false;
  }
  void init_ic(IntegerCompressor& ic) {
    if (compress) {
      ic.init_compressor();
    } else {
      ic.init_decompressor();
    }
  }

  bool compress;
  bool unused = true;
  Point14 last;
  // Previous intensity per slot (cpr << 1) | time-changed, eight slots.
  std::array<uint16_t, 8> last_intensity{};
  // One median of recent X (and, below, Y) differences per xy_ctx, which runs from 0 to 11.
  std::array<StreamingMedian5, 12> x_median{};
  std::array<StreamingMedian5, 12> y_median{};
  // Previous Z per return level l, from 0 to 7.
  std::array<int32_t, 8> last_z{};

  // Eight models, picked by last_point_context, that code the 7-bit change mask.
  std::vector<ArithmeticModel> m_changed_values;
  ArithmeticModel m_scanner_channel;
  LazyModels m_number_of_returns;
  LazyModels m_return_number;
  // Codes (r - last_r - 2) mod 16, which lies in 0 to 12 because steps of 0 and ±1 have codes of
  // their own.
  ArithmeticModel m_return_number_gps_same;
  // Each context count is one more than the largest context passed. dx uses n == 1. dy adds
  // even_capped(k, 20), for up to 21. z adds even_capped(k, 18), for up to 19. Intensity uses cpr,
  // scan angle the time-changed flag, and GPS time contexts 0 to 8.
  IntegerCompressor ic_dx{32, 2};
  IntegerCompressor ic_dy{32, 22};
  IntegerCompressor ic_z{32, 20};
  LazyModels m_classification;
  LazyModels m_flags;
  LazyModels m_user_data;
  IntegerCompressor ic_intensity{16, 4};
  IntegerCompressor ic_scan_angle{16, 2};
  IntegerCompressor ic_point_source{16, 1};

  // gps_last is the sequence being continued. gps_next is the ring slot last taken by a full time
  // stamp; the next full one lands in the slot after it.
  uint32_t gps_last = 0;
  uint32_t gps_next = 0;
  // Four time-stamp sequences, each with its last value, its running difference and a count of
  // extreme outcomes. A difference of 0 means none is known, which selects m_gpstime_0diff.
  std::array<uint64_t, 4> last_gpstime{};
  std::array<int32_t, 4> last_gpstime_diff{};
  std::array<int32_t, 4> multi_extreme_counter{};
  ArithmeticModel m_gpstime_multi;
  ArithmeticModel m_gpstime_0diff;
  IntegerCompressor ic_gpstime{32, 9};
};

struct Contexts {
  explicit Contexts(bool compress)
      : c{Context(compress), Context(compress), Context(compress), Context(compress)} {}
  std::array<Context, 4> c;
  uint32_t current = 0;
};

// The X/Y/Z contexts derived from the return number r and the number of
// returns n of the point being coded.
struct ReturnContexts {
  // m (0 to 5) picks the X/Y medians and l (0 to 7) the Z prediction. For example, n = 2 and r = 1
  // give m = 1, l = 1 and cpr = 2.
  uint32_t m, l;
  uint32_t cpr;  // bit 1: first return, bit 0: last return
  ReturnContexts(uint32_t n, uint32_t r)
      : m(kNumberReturnMap6Ctx[n][r]),
        l(kNumberReturnLevel8Ctx[n][r]),
        cpr((r == 1 ? 2U : 0U) + (r >= n ? 1U : 0U)) {}
};

// Rounds k down to even below the cap, and gives the cap otherwise: with cap 20, k = 7 gives 6 and
// k = 25 gives 20.
uint32_t even_capped(uint32_t k, uint32_t cap) { return k < cap ? (k & ~1U) : cap; }

// A value from 0 to 7 taken from the previous point; here first return is bit 0, whereas in cpr it
// is bit 1. A single-return point whose time changed gives 1 + 2 + 4 = 7.
uint32_t last_point_context(const Point14& last) {
  return (last.return_number == 1 ? 1U : 0U) +
         (last.return_number >= last.number_of_returns ? 2U : 0U) +
         (last.gps_time_change ? 4U : 0U);
}

// -------------------------------------------------------------------------------------------

class Point14Decoder final : public ItemDecoder {
 public:
  Point14Decoder() : ItemDecoder(kLayerCount), ctx_(false) {}

  // Reads the change mask, and any channel switch, with the old channel's models, then decodes
  // each field into the channel's `last` and packs it. A field whose layer is empty, or whose mask
  // bit is clear, keeps its previous value.
  void decode(uint8_t* item, uint32_t& context) override {
    Context* c = &ctx_.c[ctx_.current];
    Point14* last = &c->last;
    ArithmeticDecoder& xy = dec_[kXY];

    const uint32_t changed_values =
        xy.decode_symbol(c->m_changed_values[last_point_context(*last)]);
    // The step symbol 0 to 2 moves 1 to 3 channels forward: from current 3, symbol 1 gives channel
    // 1. A channel entered for the first time starts from the old channel's point, while a channel
    // already used keeps its own.
    if (changed_values & (1U << 6)) {
      const uint32_t diff = xy.decode_symbol(c->m_scanner_channel);
      const uint32_t channel = (ctx_.current + diff + 1) % 4;
      if (ctx_.c[channel].unused) ctx_.c[channel].init(c->last);
      ctx_.current = channel;
      context = channel;
      c = &ctx_.c[channel];
      last = &c->last;
      last->scanner_channel = static_cast<uint8_t>(channel);
    }
    const bool point_source_change = changed_values & (1U << 5);
    const bool gps_time_change = changed_values & (1U << 4);
    const bool scan_angle_change = changed_values & (1U << 3);

    const uint32_t last_n = last->number_of_returns;
    const uint32_t last_r = last->return_number;
    uint32_t n = last_n;
    if (changed_values & (1U << 2)) {
      n = xy.decode_symbol(c->m_number_of_returns.get(last_n));
      last->number_of_returns = static_cast<uint8_t>(n);
    }
    uint32_t r = last_r;
    // Code 1 is +1 and code 2 is -1, modulo 16. Code 3 reads the value outright when the time
    // changed, and otherwise reads a step of 2 to 14.
    switch (changed_values & 3) {
      case 0:
        break;
      case 1:
        r = (last_r + 1) % 16;
        break;
      case 2:
        r = (last_r + 15) % 16;
        break;
      default:
        if (gps_time_change) {
          r = xy.decode_symbol(c->m_return_number.get(last_r));
        } else {
          // Example: last_r 3 and symbol 12 give (3 + 12 + 2) % 16 = 1.
          r = (last_r + xy.decode_symbol(c->m_return_number_gps_same) + 2) % 16;
        }
        break;
    }
    last->return_number = static_cast<uint8_t>(r);

    const ReturnContexts rc(n, r);
    const uint32_t xy_ctx = (rc.m << 1) | (gps_time_change ? 1U : 0U);
    // X is predicted by the median of earlier X differences in the same context and added with
    // wrap-around. The bit length of its corrector then picks Y's context: k = 7 with n = 2 gives
    // 6.
    int32_t diff = c->ic_dx.decompress(xy, c->x_median[xy_ctx].get(), n == 1);
    last->x = wrap_add(last->x, diff);
    c->x_median[xy_ctx].add(diff);
    uint32_t k_bits = c->ic_dx.get_k();
    diff = c->ic_dy.decompress(xy, c->y_median[xy_ctx].get(), (n == 1) + even_capped(k_bits, 20));
    last->y = wrap_add(last->y, diff);
    c->y_median[xy_ctx].add(diff);

    // Z is predicted from the previous Z at the same return level, in a context set by the mean
    // bit length of the X and Y correctors. The result is the absolute Z, not a difference.
    if (changed_[kZ]) {
      k_bits = (c->ic_dx.get_k() + c->ic_dy.get_k()) / 2;
      last->z = c->ic_z.decompress(dec_[kZ], c->last_z[rc.l], (n == 1) + even_capped(k_bits, 18));
      c->last_z[rc.l] = last->z;
    }
    if (changed_[kClassification]) {
      // The context is the previous class's low five bits doubled, plus 1 for a single-return
      // point, giving 64 contexts.
      const uint32_t ccc = ((last->classification & 0x1FU) << 1) + (rc.cpr == 3 ? 1U : 0U);
      last->classification =
          static_cast<uint8_t>(dec_[kClassification].decode_symbol(c->m_classification.get(ccc)));
    }
    if (changed_[kFlags]) {
      const uint32_t flags = dec_[kFlags].decode_symbol(c->m_flags.get(last->flags()));
      last->edge_of_flight_line = (flags >> 5) & 1;
      last->scan_direction = (flags >> 4) & 1;
      last->classification_flags = flags & 0x0F;
    }
    if (changed_[kIntensity]) {
      const uint32_t idx = (rc.cpr << 1) | (gps_time_change ? 1U : 0U);
      const auto intensity = static_cast<uint16_t>(
          c->ic_intensity.decompress(dec_[kIntensity], c->last_intensity[idx], rc.cpr));
      c->last_intensity[idx] = intensity;
      last->intensity = intensity;
    }
    // The angle is read only when its layer is present and mask bit 3 is set; otherwise the
    // previous angle stands. The 16-bit result is reinterpreted as signed.
    if (changed_[kScanAngle] && scan_angle_change) {
      last->scan_angle = static_cast<int16_t>(static_cast<uint16_t>(
          c->ic_scan_angle.decompress(dec_[kScanAngle], last->scan_angle, gps_time_change)));
    }
    if (changed_[kUserData]) {
      last->user_data = static_cast<uint8_t>(
          dec_[kUserData].decode_symbol(c->m_user_data.get(last->user_data / 4)));
    }
    if (changed_[kPointSource] && point_source_change) {
      last->point_source_id = static_cast<uint16_t>(
          c->ic_point_source.decompress(dec_[kPointSource], last->point_source_id, 0));
    }
    if (changed_[kGpsTime] && gps_time_change) {
      read_gps_time(*c);
      last->gps_time = c->last_gpstime[c->gps_last];
    }
    // gps_time_change is stored after packing because it is not part of the record, only of the
    // next point's context.
    last->pack(item);
    last->gps_time_change = gps_time_change;
  }

 private:
  // The XY layer is opened even at size zero, since every record reads its change mask from it.
  bool always_open(std::size_t layer) const override { return layer == kXY; }

  // The first record's channel becomes current and is passed on to the other items through
  // `context`.
  void begin(const uint8_t* first_item, uint32_t& context) override {
    for (auto& c : ctx_.c) c.unused = true;
    const Point14 p = Point14::unpack(first_item);
    ctx_.current = p.scanner_channel;
    context = ctx_.current;
    ctx_.c[ctx_.current].init(p);
  }

  // After a sequence switch, the loop reads a new symbol against the newly chosen sequence.
  void read_gps_time(Context& c) {
    ArithmeticDecoder& dec = dec_[kGpsTime];
    // A sequence switch re-enters the coding of the same time stamp. An
    // encoder switches at most once per time stamp, so more switches mean
    // damaged input (which could otherwise spin here for a long time).
    for (int switches = 0;; ++switches) {
      if (switches > 1) {
        corrupt_ = true;
        return;
      }
      const uint32_t L = c.gps_last;
      // 0diff symbols: 0 is a difference predicted from 0, which becomes the sequence's
      // difference. 1 is a full time stamp, and 2 to 4 switch forward by 1 to 3 sequences.
      if (c.last_gpstime_diff[L] == 0) {
        const uint32_t multi = dec.decode_symbol(c.m_gpstime_0diff);
        if (multi == 0) {
          c.last_gpstime_diff[L] = c.ic_gpstime.decompress(dec, 0, 0);
          c.last_gpstime[L] += static_cast<uint64_t>(static_cast<int64_t>(c.last_gpstime_diff[L]));
          c.multi_extreme_counter[L] = 0;
        } else if (multi == 1) {
          read_full_gps_time(c, dec);
        } else {
          c.gps_last = (L + multi - 1) & 3;
          continue;
        }
        return;
      }
      const uint32_t multi = dec.decode_symbol(c.m_gpstime_multi);
      // Multiplier 1 is predicted by the running difference itself. It resets the extreme count
      // but leaves the difference unchanged.
      if (multi == 1) {
        const int32_t d = c.ic_gpstime.decompress(dec, c.last_gpstime_diff[L], 1);
        c.last_gpstime[L] += static_cast<uint64_t>(static_cast<int64_t>(d));
        c.multi_extreme_counter[L] = 0;
      } else if (multi < kGpsMultiCodeFull) {
        int32_t d;
        if (multi == 0) {
          d = c.ic_gpstime.decompress(dec, 0, 7);
          count_extreme(c, L, d);
        } else if (multi < static_cast<uint32_t>(kGpsMulti)) {
          d = c.ic_gpstime.decompress(dec,
                                      wrap_mul(static_cast<int32_t>(multi), c.last_gpstime_diff[L]),
                                      multi < 10 ? 2 : 3);
        } else if (multi == static_cast<uint32_t>(kGpsMulti)) {
          d = c.ic_gpstime.decompress(dec, wrap_mul(kGpsMulti, c.last_gpstime_diff[L]), 4);
          count_extreme(c, L, d);
        } else {
          // Symbols 501 to 509 give m = -1 to -9. Symbol 510 gives -10, which stands for -10 and
          // below.
          const int32_t m = kGpsMulti - static_cast<int32_t>(multi);
          if (m > kGpsMultiMinus) {
            d = c.ic_gpstime.decompress(dec, wrap_mul(m, c.last_gpstime_diff[L]), 5);
          } else {
            d = c.ic_gpstime.decompress(dec, wrap_mul(kGpsMultiMinus, c.last_gpstime_diff[L]), 6);
            count_extreme(c, L, d);
          }
        }
        c.last_gpstime[L] += static_cast<uint64_t>(static_cast<int64_t>(d));
      } else if (multi == kGpsMultiCodeFull) {
        read_full_gps_time(c, dec);
      } else {
        c.gps_last = (L + multi - kGpsMultiCodeFull) & 3;
        continue;
      }
      return;
    }
  }

  // On the fourth extreme outcome since the counter was last cleared, the latest difference
  // replaces the running one, so the sequence takes on the new rate.
  static void count_extreme(Context& c, uint32_t L, int32_t d) {
    if (++c.multi_extreme_counter[L] > 3) {
      c.last_gpstime_diff[L] = d;
      c.multi_extreme_counter[L] = 0;
    }
  }

  // A full time stamp opens the next ring slot. The high half is predicted from the current
  // sequence's high half in context 8, and the low half is read raw. The new slot then becomes
  // current with no known difference.
  static void read_full_gps_time(Context& c, ArithmeticDecoder& dec) {
    c.gps_next = (c.gps_next + 1) & 3;
    const auto high = static_cast<uint32_t>(c.ic_gpstime.decompress(
        dec, static_cast<int32_t>(static_cast<uint32_t>(c.last_gpstime[c.gps_last] >> 32)), 8));
    c.last_gpstime[c.gps_next] = (uint64_t{high} << 32) | dec.read_int();
    c.gps_last = c.gps_next;
    c.last_gpstime_diff[c.gps_last] = 0;
    c.multi_extreme_counter[c.gps_last] = 0;
  }

  Contexts ctx_;
};

// -------------------------------------------------------------------------------------------

bool gps_time_differs(uint64_t a, uint64_t b) {
  double da, db;
  std::memcpy(&da, &a, 8);
  std::memcpy(&db, &b, 8);
  // The reference coder compares the doubles, which calls +0.0 and -0.0 equal
  // and would hand the decoder the wrong sign; differing bits also count.
  return da != db || a != b;
}

class Point14Encoder final : public ItemEncoder {
 public:
  Point14Encoder() : ItemEncoder(kLayerCount), ctx_(true) {}

  // Mirrors Point14Decoder::decode step by step; the coded symbols must come in exactly the order
  // the decoder reads them.
  void encode(const uint8_t* item, uint32_t& context) override {
    const Point14 p = Point14::unpack(item);
    Context* c = &ctx_.c[ctx_.current];
    Point14* last = &c->last;
    // Taken before any switch, because the decoder picks the mask model from the old channel's
    // previous point.
    const uint32_t lpr = last_point_context(*last);
    const uint32_t channel = p.scanner_channel;
    // Fields are compared with the point the decoder will hold. That is a used channel's own last
    // point; otherwise it is the current channel's point, from which an unused channel is started.
    if (channel != ctx_.current && !ctx_.c[channel].unused) last = &ctx_.c[channel].last;

    const bool point_source_change = p.point_source_id != last->point_source_id;
    const bool gps_time_change = gps_time_differs(p.gps_time, last->gps_time);
    const bool scan_angle_change = p.scan_angle != last->scan_angle;
    const uint32_t last_n = last->number_of_returns;
    const uint32_t last_r = last->return_number;
    const uint32_t n = p.number_of_returns;
    const uint32_t r = p.return_number;

    uint32_t changed_values = ((channel != ctx_.current ? 1U : 0U) << 6) |
                              ((point_source_change ? 1U : 0U) << 5) |
                              ((gps_time_change ? 1U : 0U) << 4) |
                              ((scan_angle_change ? 1U : 0U) << 3) | ((n != last_n ? 1U : 0U) << 2);
    // Example: last_r 15 and r 0 give code 1, since (15 + 1) % 16 = 0.
    if (r != last_r) {
      if (r == (last_r + 1) % 16) {
        changed_values |= 1;
      } else if (r == (last_r + 15) % 16) {
        changed_values |= 2;
      } else {
        changed_values |= 3;
      }
    }
    ArithmeticEncoder& xy = enc_[kXY];
    xy.encode_symbol(c->m_changed_values[lpr], changed_values);

    if (changed_values & (1U << 6)) {
      const int32_t diff = static_cast<int32_t>(channel) - static_cast<int32_t>(ctx_.current);
      // The signed step, from -3 to 3, maps to 0 to 2: going from channel 3 to channel 1 is a step
      // of -2, sent as 1.
      xy.encode_symbol(c->m_scanner_channel, static_cast<uint32_t>(diff > 0 ? diff - 1 : diff + 3));
      if (ctx_.c[channel].unused) {
        ctx_.c[channel].init(c->last);
        last = &ctx_.c[channel].last;
      }
      ctx_.current = channel;
      context = channel;
      c = &ctx_.c[channel];
    }

    if (changed_values & (1U << 2)) xy.encode_symbol(c->m_number_of_returns.get(last_n), n);
    if ((changed_values & 3) == 3) {
      if (gps_time_change) {
        xy.encode_symbol(c->m_return_number.get(last_r), r);
      } else {
        // Example: last_r 3 and r 1 give diff -2, sent as 12.
        const int32_t diff = static_cast<int32_t>(r) - static_cast<int32_t>(last_r);
        xy.encode_symbol(c->m_return_number_gps_same,
                         static_cast<uint32_t>(diff > 1 ? diff - 2 : diff + 14));
      }
    }

    const ReturnContexts rc(n, r);
    const uint32_t xy_ctx = (rc.m << 1) | (gps_time_change ? 1U : 0U);
    // Subtracted unsigned so that the wrap is defined; the decoder's wrap_add undoes it.
    int32_t diff =
        static_cast<int32_t>(static_cast<uint32_t>(p.x) - static_cast<uint32_t>(last->x));
    c->ic_dx.compress(xy, c->x_median[xy_ctx].get(), diff, n == 1);
    c->x_median[xy_ctx].add(diff);
    uint32_t k_bits = c->ic_dx.get_k();
    diff = static_cast<int32_t>(static_cast<uint32_t>(p.y) - static_cast<uint32_t>(last->y));
    c->ic_dy.compress(xy, c->y_median[xy_ctx].get(), diff, (n == 1) + even_capped(k_bits, 20));
    c->y_median[xy_ctx].add(diff);

    // Z is coded for every record, and its layer is always kept.
    k_bits = (c->ic_dx.get_k() + c->ic_dy.get_k()) / 2;
    c->ic_z.compress(enc_[kZ], c->last_z[rc.l], p.z, (n == 1) + even_capped(k_bits, 18));
    c->last_z[rc.l] = p.z;

    // The symbol is always coded. If the class never differs from the previous point, the layer is
    // dropped and the decoder keeps the first value.
    if (p.classification != last->classification) changed_[kClassification] = 1;
    const uint32_t ccc = ((last->classification & 0x1FU) << 1) + (rc.cpr == 3 ? 1U : 0U);
    enc_[kClassification].encode_symbol(c->m_classification.get(ccc), p.classification);

    const uint32_t last_flags = last->flags();
    const uint32_t flags = p.flags();
    if (flags != last_flags) changed_[kFlags] = 1;
    enc_[kFlags].encode_symbol(c->m_flags.get(last_flags), flags);

    // The changed flag compares against the previous point, while the prediction comes from the
    // slot for this return and time state.
    if (p.intensity != last->intensity) changed_[kIntensity] = 1;
    const uint32_t idx = (rc.cpr << 1) | (gps_time_change ? 1U : 0U);
    c->ic_intensity.compress(enc_[kIntensity], c->last_intensity[idx], p.intensity, rc.cpr);
    c->last_intensity[idx] = p.intensity;

    if (scan_angle_change) {
      changed_[kScanAngle] = 1;
      c->ic_scan_angle.compress(enc_[kScanAngle], last->scan_angle, p.scan_angle, gps_time_change);
    }
    if (p.user_data != last->user_data) changed_[kUserData] = 1;
    enc_[kUserData].encode_symbol(c->m_user_data.get(last->user_data / 4), p.user_data);

    if (point_source_change) {
      changed_[kPointSource] = 1;
      c->ic_point_source.compress(enc_[kPointSource], last->point_source_id, p.point_source_id, 0);
    }
    if (gps_time_change) {
      changed_[kGpsTime] = 1;
      write_gps_time(*c, p.gps_time);
    }
    *last = p;
    // Set after the copy, because unpack leaves the flag false.
    last->gps_time_change = gps_time_change;
  }

 private:
  bool always_written(std::size_t layer) const override { return layer == kXY || layer == kZ; }

  void begin(const uint8_t* first_item, uint32_t& context) override {
    for (auto& c : ctx_.c) c.unused = true;
    const Point14 p = Point14::unpack(first_item);
    ctx_.current = p.scanner_channel;
    context = ctx_.current;
    ctx_.c[ctx_.current].init(p);
  }

  // Finds the first of the sequences start, start+1, ... 3 (counted from the
  // current one) whose last time stamp is within 32 bits of `t`.
  static int find_sequence(const Context& c, uint64_t t, int start) {
    // A sequence is accepted when the difference fits in a signed 32-bit value. Returns its
    // offset, or -1 when none fits.
    for (int i = start; i < 4; ++i) {
      const int64_t d = static_cast<int64_t>(t - c.last_gpstime[(c.gps_last + i) & 3]);
      if (d == static_cast<int32_t>(d)) return i;
    }
    return -1;
  }

  void write_full_gps_time(Context& c, uint64_t t, ArithmeticModel& model) {
    ArithmeticEncoder& enc = enc_[kGpsTime];
    // The full-time marker is symbol 1 in the five-symbol 0diff model and symbol 511 in the multi
    // model.
    enc.encode_symbol(model, model.symbols == 5 ? 1 : kGpsMultiCodeFull);
    c.ic_gpstime.compress(
        enc, static_cast<int32_t>(static_cast<uint32_t>(c.last_gpstime[c.gps_last] >> 32)),
        static_cast<int32_t>(static_cast<uint32_t>(t >> 32)), 8);
    enc.write_int(static_cast<uint32_t>(t));
    c.gps_next = (c.gps_next + 1) & 3;
    c.gps_last = c.gps_next;
    c.last_gpstime_diff[c.gps_last] = 0;
    c.multi_extreme_counter[c.gps_last] = 0;
  }

  static void count_extreme(Context& c, uint32_t L, int32_t d) {
    if (++c.multi_extreme_counter[L] > 3) {
      c.last_gpstime_diff[L] = d;
      c.multi_extreme_counter[L] = 0;
    }
  }

  // A switch only ever goes to a sequence where the difference fits, so the loop runs at most
  // twice, as the decoder expects.
  void write_gps_time(Context& c, uint64_t t) {
    ArithmeticEncoder& enc = enc_[kGpsTime];
    for (;;) {
      const uint32_t L = c.gps_last;
      const int64_t diff64 = static_cast<int64_t>(t - c.last_gpstime[L]);
      const auto diff = static_cast<int32_t>(diff64);
      const bool fits = diff64 == diff;
      // With no running difference, a difference that fits is sent predicted from 0, and it
      // becomes the sequence's difference.
      if (c.last_gpstime_diff[L] == 0) {
        if (fits) {
          enc.encode_symbol(c.m_gpstime_0diff, 0);
          c.ic_gpstime.compress(enc, 0, diff, 0);
          c.last_gpstime_diff[L] = diff;
          c.multi_extreme_counter[L] = 0;
        } else {
          const int i = find_sequence(c, t, 1);
          if (i > 0) {
            enc.encode_symbol(c.m_gpstime_0diff, static_cast<uint32_t>(i + 1));
            c.gps_last = (L + static_cast<uint32_t>(i)) & 3;
            continue;
          }
          write_full_gps_time(c, t, c.m_gpstime_0diff);
        }
        // After a full time stamp, gps_last is the new slot, so t is stored there.
        c.last_gpstime[c.gps_last] = t;
        return;
      }
      if (!fits) {
        const int i = find_sequence(c, t, 1);
        if (i > 0) {
          enc.encode_symbol(c.m_gpstime_multi, kGpsMultiCodeFull + static_cast<uint32_t>(i));
          c.gps_last = (L + static_cast<uint32_t>(i)) & 3;
          continue;
        }
        write_full_gps_time(c, t, c.m_gpstime_multi);
        c.last_gpstime[c.gps_last] = t;
        return;
      }
      const int32_t last_diff = c.last_gpstime_diff[L];
      // The ratio is rounded in float. With a last difference of 1000, a difference of 2996 gives
      // 3: symbol 3, prediction 3000, context 2. A difference of -2500 gives -3: symbol 503,
      // context 5.
      const int32_t multi = quantize_i32(static_cast<float>(diff) / static_cast<float>(last_diff));
      if (multi == 1) {
        enc.encode_symbol(c.m_gpstime_multi, 1);
        c.ic_gpstime.compress(enc, last_diff, diff, 1);
        c.multi_extreme_counter[L] = 0;
      } else if (multi > 0) {
        if (multi < kGpsMulti) {
          enc.encode_symbol(c.m_gpstime_multi, static_cast<uint32_t>(multi));
          c.ic_gpstime.compress(enc, wrap_mul(multi, last_diff), diff, multi < 10 ? 2 : 3);
        } else {
          enc.encode_symbol(c.m_gpstime_multi, kGpsMulti);
          c.ic_gpstime.compress(enc, wrap_mul(kGpsMulti, last_diff), diff, 4);
          count_extreme(c, L, diff);
        }
      } else if (multi < 0) {
        if (multi > kGpsMultiMinus) {
          enc.encode_symbol(c.m_gpstime_multi, static_cast<uint32_t>(kGpsMulti - multi));
          c.ic_gpstime.compress(enc, wrap_mul(multi, last_diff), diff, 5);
        } else {
          enc.encode_symbol(c.m_gpstime_multi, kGpsMulti - kGpsMultiMinus);
          c.ic_gpstime.compress(enc, wrap_mul(kGpsMultiMinus, last_diff), diff, 6);
          count_extreme(c, L, diff);
        }
      } else {
        // A ratio that rounds to 0, meaning a difference under half the running one, is sent
        // predicted from 0 in context 7 and counts as extreme.
        enc.encode_symbol(c.m_gpstime_multi, 0);
        c.ic_gpstime.compress(enc, 0, diff, 7);
        count_extreme(c, L, diff);
      }
      c.last_gpstime[L] = t;
      return;
    }
  }

  Contexts ctx_;
};

}  // namespace

std::unique_ptr<ItemDecoder> make_point14_decoder() { return std::make_unique<Point14Decoder>(); }
std::unique_ptr<ItemEncoder> make_point14_encoder() { return std::make_unique<Point14Encoder>(); }

}  // namespace tvx::laz::layered
