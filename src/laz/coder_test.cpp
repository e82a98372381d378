/*
 * Round-trip tests for the arithmetic coder and IntegerCompressor, plus a check of ArithmeticModel
 * against a plain restatement of its update rule. Each round trip records what it writes, encodes
 * with compress-side models and calls done(). It then decodes the bytes with fresh decompress-side
 * models of the same sizes, in the same order, and requires the same values and no overrun.
 * Overrun is also tested directly: a decoder given too few bytes, or bytes of all ones, must keep
 * returning symbols in range.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "laz/arithmetic_decoder.hpp"
#include "laz/arithmetic_encoder.hpp"
#include "laz/integer_compressor.hpp"

using namespace tvx::laz;

namespace {

// A mixed stream exercising every primitive; written then read back in the same order.
TEST(LazCoder, MixedPrimitivesRoundTrip) {
  std::mt19937 rng(7);
  ArithmeticEncoder enc;
  ArithmeticBitModel bit_enc;
  // The decoder side builds models of the same sizes with compress false; equal symbol counts keep
  // both sides' probabilities in step.
  ArithmeticModel small_enc(5, true), big_enc(300, true);
  small_enc.init();
  big_enc.init();
  struct Op {
    int kind;
    uint64_t value;
    uint32_t bits;
  };
  std::vector<Op> ops;
  // Each op keeps its kind and, for write_bits, its width, so the decode loop can make the
  // matching call.
  for (int i = 0; i < 20000; ++i) {
    const int kind = static_cast<int>(rng() % 9);
    Op op{kind, 0, 0};
    switch (kind) {
      case 0:
        // About 8 in 10 bits are 0, so the bit model adapts to a skewed source.
        op.value = (rng() % 10) < 8 ? 0 : 1;
        enc.encode_bit(bit_enc, static_cast<uint32_t>(op.value));
        break;
      case 1:
        op.value = rng() % 5 == 0 ? rng() % 5 : 2;
        enc.encode_symbol(small_enc, static_cast<uint32_t>(op.value));
        break;
      case 2:
        op.value = rng() % 300;
        // Half the draws are 299, the last symbol, so its count grows far beyond the others.
        if (rng() % 2) op.value = 299;
        enc.encode_symbol(big_enc, static_cast<uint32_t>(op.value));
        break;
      case 3:
        op.value = rng() & 1;
        enc.write_bit(static_cast<uint32_t>(op.value));
        break;
      case 4:
        op.bits = 1 + rng() % 32;
        // A shift of 1U by 32 is undefined in C++, so a 32-bit width takes the whole draw instead
        // of a mask.
        op.value = op.bits == 32 ? rng() : rng() & ((1U << op.bits) - 1);
        enc.write_bits(op.bits, static_cast<uint32_t>(op.value));
        break;
      case 5:
        op.value = rng() & 0xFF;
        enc.write_byte(static_cast<uint8_t>(op.value));
        break;
      case 6:
        op.value = rng() & 0xFFFF;
        enc.write_short(static_cast<uint16_t>(op.value));
        break;
      case 7:
        op.value = rng();
        enc.write_int(static_cast<uint32_t>(op.value));
        break;
      default:
        // mt19937 yields 32 bits per call, so two draws fill the 64-bit value.
        op.value = (uint64_t{rng()} << 32) | rng();
        enc.write_int64(op.value);
        break;
    }
    ops.push_back(op);
  }
  enc.done();

  ArithmeticDecoder dec(enc.bytes());
  ArithmeticBitModel bit_dec;
  ArithmeticModel small_dec(5, false), big_dec(300, false);
  small_dec.init();
  big_dec.init();
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    uint64_t got = 0;
    switch (op.kind) {
      case 0:
        got = dec.decode_bit(bit_dec);
        break;
      case 1:
        got = dec.decode_symbol(small_dec);
        break;
      case 2:
        got = dec.decode_symbol(big_dec);
        break;
      case 3:
        got = dec.read_bit();
        break;
      case 4:
        got = dec.read_bits(op.bits);
        break;
      case 5:
        got = dec.read_byte();
        break;
      case 6:
        got = dec.read_short();
        break;
      case 7:
        got = dec.read_int();
        break;
      default:
        got = dec.read_int64();
        break;
    }
    ASSERT_EQ(got, op.value) << "op " << i << " kind " << op.kind;
  }
  EXPECT_FALSE(dec.overrun());
}

// Correctors at the extremes of each width, including wrap-around for 32 bits.
TEST(LazCoder, IntegerCompressorRoundTripAcrossWidths) {
  struct Case {
    uint32_t bits, contexts, bits_high, range;
  };
  // Ranges 100 and 256 set the corrector range directly, and widths 18 and 32 with bits_high 8 or
  // 11 reach the path where the low bits of large correctors are written raw.
  const Case cases[] = {{16, 1, 8, 0},  {32, 2, 8, 0},  {8, 3, 8, 0},  {18, 1, 8, 0},
                        {32, 1, 11, 0}, {0, 1, 8, 100}, {0, 1, 8, 256}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " range " << c.range);
    IntegerCompressor ic_enc(c.bits, c.contexts, c.bits_high, c.range);
    ic_enc.init_compressor();
    ArithmeticEncoder enc;
    const uint32_t width = c.range ? 0 : c.bits;
    // clip maps a raw draw into the values the compressor is set up for: modulo the range, the low
    // `bits` bits, or the whole 32-bit pattern.
    auto clip = [&](uint64_t v) -> int32_t {
      if (c.range) return static_cast<int32_t>(v % c.range);
      if (width >= 32) return static_cast<int32_t>(static_cast<uint32_t>(v));
      return static_cast<int32_t>(v & ((1U << width) - 1));
    };
    std::vector<std::tuple<int32_t, int32_t, uint32_t>> values;
    int32_t pred = 0;
    for (int i = 0; i < 5000; ++i) {
      uint64_t raw;
      // The four patterns are a random value, a small step up from the last value, an extreme (0
      // or all ones) and a step down. A step past the width wraps through clip: with 8 bits, a
      // previous value of 0 minus 1 becomes 255.
      switch (i % 4) {
        case 0:
          raw = rng();
          break;
        case 1:
          raw = static_cast<uint64_t>(static_cast<uint32_t>(pred)) + (rng() % 7);
          break;
        case 2:
          raw = i % 8 == 2 ? 0 : 0xFFFFFFFFULL;
          break;
        default:
          raw = static_cast<uint64_t>(static_cast<uint32_t>(pred)) - 1;
          break;
      }
      const int32_t real = clip(raw);
      const uint32_t ctx = static_cast<uint32_t>(i) % c.contexts;
      ic_enc.compress(enc, pred, real, ctx);
      // The prediction and context are kept with each value, because decompress needs the same
      // prediction to undo the difference.
      values.emplace_back(pred, real, ctx);
      pred = real;
    }
    enc.done();
    IntegerCompressor ic_dec(c.bits, c.contexts, c.bits_high, c.range);
    ic_dec.init_decompressor();
    ArithmeticDecoder dec(enc.bytes());
    for (size_t i = 0; i < values.size(); ++i) {
      const auto [p, real, ctx] = values[i];
      ASSERT_EQ(ic_dec.decompress(dec, p, ctx), real) << "value " << i;
    }
    EXPECT_FALSE(dec.overrun());
  }
}

// A difference of exactly 2^31 is the one 32-bit corrector with k = 32; the
// format codes only k for it (wave-packet floats flipping sign produce it).
TEST(LazCoder, IntegerCompressorHandlesTheMostNegativeCorrector) {
  // Every pair except {5, 7} differs by plus or minus 2^31, which wraps to INT32_MIN, the
  // corrector sent by k alone. {5, 7} between them checks that the stream stays aligned after it.
  const std::pair<int32_t, int32_t> pairs[] = {
      {-1239890751, 907592897}, {0, INT32_MIN}, {INT32_MIN, 0}, {5, 7}, {1, INT32_MIN + 1}};
  IntegerCompressor ic_enc(32, 3);
  ic_enc.init_compressor();
  ArithmeticEncoder enc;
  for (const auto& [p, r] : pairs) ic_enc.compress(enc, p, r, 1);
  enc.done();
  IntegerCompressor ic_dec(32, 3);
  ic_dec.init_decompressor();
  ArithmeticDecoder dec(enc.bytes());
  for (const auto& [p, r] : pairs) EXPECT_EQ(ic_dec.decompress(dec, p, 1), r);
}

TEST(LazCoder, ReadingPastTheEndIsReportedNotFatal) {
  const std::vector<uint8_t> bytes = {0x12, 0x34};
  ArithmeticDecoder dec(bytes);
  // Right after construction on two bytes the decoder already reports overrun. The loop then
  // checks that decoding further past the end still returns symbols in range instead of failing.
  EXPECT_TRUE(dec.overrun());
  ArithmeticModel m(300, false);
  m.init();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(dec.decode_symbol(m), 300U);
    dec.read_int64();
  }
  std::vector<uint8_t> ff(64, 0xFF);
  // Bytes of all ones push the decoded value high; with 2048 symbols every result must still be a
  // valid symbol.
  ArithmeticDecoder dec2(ff);
  ArithmeticModel m2(2048, false);
  m2.init();
  for (int i = 0; i < 200; ++i) EXPECT_LT(dec2.decode_symbol(m2), 2048U);
}

// The model's probabilities are part of the format. A plain 32-bit
// restatement of LASzip's update rule, fed the same symbols, must agree with
// the packed model after every update (long one-sided runs push the counts
// to their largest), and every slot of the decoder's lookup table must name
// the lowest symbol whose interval can hold a value of that slot.
TEST(LazCoder, ModelsFollowTheReferenceUpdateRule) {
  struct Reference {
    uint32_t symbols;
    std::vector<uint32_t> dist, count;
    uint32_t total = 0, cycle = 0, until = 0;
    // Counts start at 1 and the first update uses a cycle of n, so total starts out equal to the
    // sum of the counts. After that, until is set to (n + 6) >> 1, which is 4 for n = 3.
    explicit Reference(uint32_t n) : symbols(n), dist(n), count(n, 1) {
      cycle = n;
      update();
      until = cycle = (n + 6) >> 1;
    }
    void update() {
      // total grows by the number of symbols counted since the last update, so it stays the sum of
      // the counts. Once it passes 2^15, every count is halved, rounding up so that none reaches
      // 0, and total is summed again.
      if ((total += cycle) > (1U << 15)) {
        total = 0;
        for (auto& c : count) total += (c = (c + 1) >> 1);
      }
      // sum stays below total, so scale * sum never exceeds 2^31 and fits in 32 bits. For n = 3
      // after the first update, scale is 715827882 and dist is 0, 10922 and 21845.
      const uint32_t scale = 0x80000000U / total;
      uint32_t sum = 0;
      for (uint32_t k = 0; k < symbols; ++k) {
        dist[k] = (scale * sum) >> 16;
        sum += count[k];
      }
      // Each update comes 5/4 times later than the last, up to (symbols + 6) * 8 symbols apart.
      cycle = std::min((5 * cycle) >> 2, (symbols + 6) << 3);
      until = cycle;
    }
  };
  enum Stream { Top, Bottom, Skewed };
  for (const uint32_t symbols : {3U, 16U, 17U, 33U, 256U, 2048U}) {
    for (const bool compress : {false, true}) {
      for (const Stream stream : {Top, Bottom, Skewed}) {
        SCOPED_TRACE(testing::Message()
                     << symbols << " symbols, compress " << compress << ", stream " << stream);
        std::mt19937 rng(symbols);
        ArithmeticModel m(symbols, compress);
        m.init();
        Reference ref(symbols);
        auto check = [&] {
          for (uint32_t k = 0; k < symbols; ++k) {
            ASSERT_EQ(m.distribution[k], ref.dist[k]) << "symbol " << k;
          }
          if (!m.decoder_table) return;
          // shift maps a 15-bit distribution value to a table slot, taking table_size as a power
          // of two whose log countr_zero gives.
          const uint32_t shift = 15 - std::countr_zero(m.table_size);
          for (uint32_t slot = 1; slot <= m.table_size; ++slot) {
            uint32_t first = 0;
            while (first < symbols && (ref.dist[first] >> shift) < slot) ++first;
            ASSERT_EQ(m.decoder_table[slot], first - 1) << "slot " << slot;
          }
        };
        check();
        for (int i = 0; i < 200000; ++i) {
          // Top and Bottom repeat one symbol so that its count climbs to the halving limit; Skewed
          // draws one of the first three symbols seven times in eight.
          uint32_t sym = stream == Top ? symbols - 1 : 0;
          if (stream == Skewed)
            sym = rng() % 8 ? static_cast<uint32_t>(rng() % 3) : rng() % symbols;
          ++m.symbol_count[sym];
          ++ref.count[sym];
          // Both countdowns must reach zero on the same symbol, or the two update schedules would
          // drift apart.
          const bool due = --m.symbols_until_update == 0;
          ASSERT_EQ(due, --ref.until == 0);
          if (due) {
            m.update();
            ref.update();
            check();
            // An ASSERT inside check only leaves the lambda, so the fatal failure is checked here
            // to stop the loop.
            if (HasFatalFailure()) return;
          }
        }
        // After all the halvings, the count of the repeated symbol must still agree.
        ASSERT_EQ(m.symbol_count[stream == Bottom ? 0 : symbols - 1],
                  ref.count[stream == Bottom ? 0 : symbols - 1]);
      }
    }
  }
}

}  // namespace
