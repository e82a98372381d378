// Layered chunk codec: decoding of LASzip/laz-perf/PDAL output against the
// reference records, byte-identical re-encoding of every chunk, damaged
// input, and round trips of hand-made records that reach the rarer paths.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <random>

#include "laz/chunk_compressor.hpp"
#include "laz/layered_common.hpp"
#include "laz/layered_decoder.hpp"
#include "laz/layered_test_util.hpp"

namespace tvx::laz {
namespace {

using testing::fixture;
using testing::LazFile;
using testing::load_laz;
using testing::slurp;

// Decodes every chunk of `f`; stops at the first error.
Expected<std::vector<uint8_t>, LazError> decode_all(const LazFile& f) {
  auto d = LayeredChunkDecoder::create(f.vlr.items);
  if (!d) return unexpected(d.error());
  const size_t len = (*d)->record_length();
  std::vector<uint8_t> out;
  for (const auto& chunk : f.chunks) {
    auto started = (*d)->start_chunk(chunk.bytes);
    if (!started) return unexpected(started.error());
    for (uint64_t i = 0; i < chunk.points; ++i) {
      out.resize(out.size() + len);
      auto ok = (*d)->decode(out.data() + out.size() - len);
      if (!ok) return unexpected(ok.error());
    }
  }
  return out;
}

struct FixtureCase {
  const char* laz;
  const char* reference;  // a .las file, or the SHA-256 of the records
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.laz; }

class LayeredFixture : public ::testing::TestWithParam<FixtureCase> {};

// Every layered fixture decodes to its reference records, and every one of
// its chunks is reproduced byte for byte by the encoder from those records.
TEST_P(LayeredFixture, DecodesAndReencodesExactly) {
  const FixtureCase& c = GetParam();
  auto f = load_laz(fixture(c.laz));
  ASSERT_TRUE(f) << c.laz;
  ASSERT_EQ(f->vlr.compressor, kCompressorLayeredChunked);
  auto records = decode_all(*f);
  ASSERT_TRUE(records) << records.error().message;
  const std::string ref = c.reference;
  if (ref.ends_with(".las")) {
    const auto expected = testing::las_records(slurp(fixture(ref)));
    ASSERT_EQ(records->size(), expected.size());
    EXPECT_TRUE(*records == expected);
  } else {
    EXPECT_EQ(testing::sha256_hex(*records), ref);
  }

  const size_t len = f->info.record_length;
  size_t first = 0;
  for (size_t i = 0; i < f->chunks.size(); ++i) {
    const auto& chunk = f->chunks[i];
    auto encoded = compress_chunk(
        f->vlr.items, std::span<const uint8_t>(*records).subspan(first * len, chunk.points * len),
        len);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_TRUE(
        std::equal(encoded->begin(), encoded->end(), chunk.bytes.begin(), chunk.bytes.end()))
        << "chunk " << i << ": " << encoded->size() << " bytes vs " << chunk.bytes.size();
    first += chunk.points;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, LayeredFixture,
    ::testing::Values(
        FixtureCase{"laz-layered/rand6-las14.laz", "laz-layered/rand6-las14.las"},
        FixtureCase{"laz-layered/rand6-las14-chunk5000.laz", "laz-layered/rand6-las14.las"},
        FixtureCase{"laz-layered/rand7-eb2-las14.laz", "laz-layered/rand7-eb2-las14.las"},
        FixtureCase{"laz-layered/rand8-eb2-las14.laz", "laz-layered/rand8-eb2-las14.las"},
        FixtureCase{"laz-layered/rand8-eb2-las14-chunk3000.laz", "laz-layered/rand8-eb2-las14.las"},
        FixtureCase{"laz-layered/test1_4-chunk250.laz", "laz-layered/test1_4.las"},
        FixtureCase{"laz-layered/1_4_w_evlr.laz", "laz-layered/1_4_w_evlr.las"},
        FixtureCase{"laz-layered/fmt9-las14.laz", "laz-layered/fmt9-las14.las"},
        FixtureCase{"laz-layered/fmt9-las14-chunk120.laz", "laz-layered/fmt9-las14.las"},
        FixtureCase{"laz-layered/fmt10-las14.laz", "laz-layered/fmt10-las14.las"},
        FixtureCase{"laz-layered/fmt10-eb3-las14.laz", "laz-layered/fmt10-eb3-las14.las"},
        FixtureCase{"laz-layered/fmt10-eb3-las14-chunk100.laz", "laz-layered/fmt10-eb3-las14.las"},
        FixtureCase{"laz-layered/append-bug.laz",
                    "da661009d733479c3c414a9f9584df5f4066260ae9b091e9e16b542ba7fab34c"},
        FixtureCase{"laz-layered/fullwave.laz",
                    "b49cab16bf6befbbc8f00653bda3b288883b82c5c6ef91018252210338ab9f02"},
        FixtureCase{"copc/simple.copc.laz",
                    "361eda6829430490b1bba3a2665408642d16211f6c349b2f11edf451c8164422"},
        FixtureCase{"copc/1.2-with-color-pdal284.copc.laz",
                    "07c9d1ced0a99b0b0d1c5e1ac3d499e8ad6f92c0d2c2fc4f95731a878c83856c"},
        FixtureCase{"copc/append-bug-fmt8-eb-pdal284.copc.laz",
                    "81f1daae992e7f94788164116bc25b384415bb347fb6ee98db349e37f38af5de"}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string name = info.param.laz;
      name = name.substr(name.find('/') + 1);
      name = name.substr(0, name.rfind(".laz"));
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---------------------------------------------------------------------------------------------
// Item lists

TEST(LayeredItems, RejectsWhatItCannotCodeExactly) {
  const struct {
    std::vector<LazItem> items;
    const char* why;
  } cases[] = {
      {{{ItemType::Point14, 30, 4}}, "version 4"},
      {{{ItemType::Point14, 30, 3}, {ItemType::Rgb14, 6, 4}}, "version 4"},
      {{{ItemType::Point14, 30, 2}}, "version 2"},
      {{{ItemType::Point10, 20, 2}}, "POINT10"},
      {{{ItemType::Rgb14, 6, 3}, {ItemType::Point14, 30, 3}}, "POINT14 not first"},
      {{{ItemType::Point14, 30, 3}, {ItemType::Point14, 30, 3}}, "two POINT14"},
      {{{ItemType::Point14, 30, 3}, {ItemType::Rgb12, 6, 2}}, "RGB12"},
      {{{ItemType::Point14, 28, 3}}, "POINT14 size"},
      {{{ItemType::Point14, 30, 3}, {ItemType::RgbNir14, 6, 3}}, "RGBNIR14 size"},
      {{{ItemType::Point14, 30, 3}, {ItemType::Byte14, 0, 3}}, "BYTE14 size 0"},
      {{}, "no items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = LayeredChunkDecoder::create(c.items);
    ASSERT_FALSE(d);
    EXPECT_FALSE(d.error().message.empty());
    EXPECT_FALSE(LayeredChunkEncoder::create(c.items));
  }
  auto v4 = LayeredChunkDecoder::create(std::vector<LazItem>{{ItemType::Point14, 30, 4}});
  EXPECT_NE(v4.error().message.find("version 4"), std::string::npos) << v4.error().message;
}

TEST(LayeredItems, CompressChunkChecksRecordLengthAndIgnoresPartialRecord) {
  const std::vector<LazItem> items{{ItemType::Point14, 30, 3}};
  std::vector<uint8_t> records(30 * 3 + 7, 0);
  EXPECT_FALSE(compress_chunk(items, records, 31));
  auto whole = compress_chunk(items, std::span<const uint8_t>(records).first(90), 30);
  auto partial = compress_chunk(items, records, 30);
  ASSERT_TRUE(whole && partial);
  EXPECT_EQ(*whole, *partial);
  auto empty = compress_chunk(items, {}, 30);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------------------------
// Damaged chunks

TEST(LayeredDamage, DecoderNeedsAStartedChunk) {
  auto d = LayeredChunkDecoder::create(std::vector<LazItem>{{ItemType::Point14, 30, 3}});
  ASSERT_TRUE(d);
  uint8_t rec[30];
  EXPECT_FALSE((*d)->decode(rec));
}

// Cutting a valid chunk anywhere, or inflating any layer size, gives an error
// (at start or while decoding), never a read outside the chunk.
TEST(LayeredDamage, TruncatedChunksAndBadLayerSizes) {
  auto f = load_laz(fixture("laz-layered/fmt10-eb3-las14-chunk100.laz"));
  ASSERT_TRUE(f);
  const auto& chunk = f->chunks[1];
  const std::vector<uint8_t> original(chunk.bytes.begin(), chunk.bytes.end());
  auto d = LayeredChunkDecoder::create(f->vlr.items);
  ASSERT_TRUE(d);
  std::vector<uint8_t> rec((*d)->record_length());
  auto decode_chunk = [&](std::span<const uint8_t> bytes) -> bool {
    if (!(*d)->start_chunk(bytes)) return false;
    for (uint64_t i = 0; i < chunk.points; ++i) {
      if (!(*d)->decode(rec.data())) return false;
    }
    return true;
  };
  ASSERT_TRUE(decode_chunk(original));
  for (size_t cut :
       {size_t{0}, size_t{10}, size_t{70}, size_t{120}, original.size() / 2, original.size() - 1}) {
    SCOPED_TRACE(cut);
    // A copy of exactly `cut` bytes, so the sanitizers see any read past it.
    const std::vector<uint8_t> part(original.begin(), original.begin() + static_cast<long>(cut));
    EXPECT_FALSE(decode_chunk(part));
  }
  const size_t sizes_at = (*d)->record_length() + 4;
  const size_t layers = 9 + 2 + 1 + 3;  // POINT14, RGBNIR14, WAVEPACKET14, BYTE14(3)
  for (size_t layer = 0; layer < layers; ++layer) {
    for (uint32_t value : {0x7FFFFFF0U, 0xFFFFFFFFU}) {
      std::vector<uint8_t> bad = original;
      std::memcpy(bad.data() + sizes_at + 4 * layer, &value, 4);
      EXPECT_FALSE((*d)->start_chunk(bad)) << "layer " << layer;
    }
  }
}

// A layer cut short while the layout stays consistent (its size says what
// is left): decoding runs out of layer bytes and must say so.
TEST(LayeredDamage, ShortenedLayerIsAnError) {
  auto f = load_laz(fixture("laz-layered/fmt10-eb3-las14-chunk100.laz"));
  ASSERT_TRUE(f);
  const std::vector<uint8_t> original(f->chunks[0].bytes.begin(), f->chunks[0].bytes.end());
  auto d = LayeredChunkDecoder::create(f->vlr.items);
  ASSERT_TRUE(d);
  const size_t sizes_at = (*d)->record_length() + 4;
  const size_t layers = 15;
  std::vector<uint32_t> sizes(layers);
  for (size_t i = 0; i < layers; ++i)
    sizes[i] = load_le<uint32_t>(original.data() + sizes_at + 4 * i);
  std::vector<uint8_t> rec((*d)->record_length());
  // XY, Z, GPS time, RGB, wave packet.
  for (size_t layer : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{11}}) {
    ASSERT_GT(sizes[layer], 8U) << layer;
    for (uint32_t keep : {0U, 3U, sizes[layer] / 2}) {
      SCOPED_TRACE(::testing::Message() << "layer " << layer << " keeps " << keep);
      size_t start = sizes_at + 4 * layers;
      for (size_t i = 0; i < layer; ++i) start += sizes[i];
      std::vector<uint8_t> bad(original.begin(),
                               original.begin() + static_cast<long>(start + keep));
      bad.insert(bad.end(), original.begin() + static_cast<long>(start + sizes[layer]),
                 original.end());
      store_le<uint32_t>(bad.data() + sizes_at + 4 * layer, keep);
      if (!(*d)->start_chunk(bad)) continue;
      bool failed = false;
      for (uint64_t i = 0; i < f->chunks[0].points && !failed; ++i)
        failed = !(*d)->decode(rec.data());
      // Z, GPS time, RGB and wave packet layers of size 0 read as "never
      // changes", which decodes (to wrong values); anything else must fail.
      if (keep > 0 || layer == 0) {
        EXPECT_TRUE(failed);
      }
    }
  }
}

TEST(LayeredDamage, BrokenFixtures) {
  const auto reference = testing::las_records(slurp(fixture("laz-layered/test1_4.las")));
  const size_t len = 30;
  auto base = load_laz(fixture("laz-layered/test1_4-chunk250.laz"));
  ASSERT_TRUE(base);
  auto d = LayeredChunkDecoder::create(base->vlr.items);
  ASSERT_TRUE(d);
  std::vector<uint8_t> rec(len);

  // Decodes chunk `i` of `file` (chunk positions from the undamaged file);
  // returns the number of leading records equal to the reference, or -1 when
  // the chunk reports an error.
  auto run = [&](const std::vector<uint8_t>& file, size_t i) -> int {
    const uint64_t at = static_cast<uint64_t>(base->chunks[i].bytes.data() - base->bytes.data());
    const uint64_t end = std::min<uint64_t>(at + base->chunks[i].bytes.size(), file.size());
    const std::vector<uint8_t> bytes(file.begin() + static_cast<long>(at),
                                     file.begin() + static_cast<long>(end));
    if (!(*d)->start_chunk(bytes)) return -1;
    int equal = 0;
    bool prefix = true;
    for (size_t k = 0; k < 250; ++k) {
      if (!(*d)->decode(rec.data())) return -1;
      prefix = prefix && std::memcmp(rec.data(), reference.data() + (i * 250 + k) * len, len) == 0;
      equal += prefix ? 1 : 0;
    }
    return equal;
  };

  const auto truncated = slurp(fixture("broken/laz-layered-truncated-in-chunk2.laz"));
  EXPECT_EQ(run(truncated, 0), 250);
  EXPECT_EQ(run(truncated, 1), -1);

  const auto huge = slurp(fixture("broken/laz-layered-layer-size-huge.laz"));
  EXPECT_EQ(run(huge, 0), 250);
  EXPECT_EQ(run(huge, 1), -1);
  EXPECT_EQ(run(huge, 2), 250);

  // The stored point count is not used: the file decodes normally.
  auto count300 = load_laz(fixture("broken/laz-layered-chunk-point-count-300.laz"));
  ASSERT_TRUE(count300);
  auto all = decode_all(*count300);
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all == reference);

  // Flipped bytes inside chunk 3's first layer: the first two points (raw
  // point and the one decoded before the damage) survive, the others are
  // wrong or an error; the chunks around it are unaffected.
  const auto flipped = slurp(fixture("broken/laz-layered-chunk3-bytes-flipped.laz"));
  EXPECT_EQ(run(flipped, 1), 250);
  const int third = run(flipped, 2);
  EXPECT_TRUE(third == -1 || (third >= 2 && third < 250)) << third;
  EXPECT_EQ(run(flipped, 3), 250);
}

// ---------------------------------------------------------------------------------------------
// Round trips of hand-made records

std::vector<uint8_t> roundtrip(const std::vector<LazItem>& items, const std::vector<uint8_t>& recs,
                               std::vector<uint8_t>* chunk_out = nullptr) {
  const auto enc = LayeredChunkEncoder::create(items);
  EXPECT_TRUE(enc);
  const size_t len = (*enc)->record_length();
  for (size_t i = 0; i + len <= recs.size(); i += len) EXPECT_TRUE((*enc)->add(recs.data() + i));
  auto chunk = (*enc)->finish();
  EXPECT_TRUE(chunk);
  if (chunk_out) *chunk_out = *chunk;
  auto d = LayeredChunkDecoder::create(items);
  EXPECT_TRUE(d);
  EXPECT_TRUE((*d)->start_chunk(*chunk));
  std::vector<uint8_t> out(recs.size());
  for (size_t i = 0; i + len <= recs.size(); i += len) {
    auto ok = (*d)->decode(out.data() + i);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
    if (!ok) break;
  }
  return out;
}

void set_gps(uint8_t* rec, double t) { std::memcpy(rec + 22, &t, 8); }

// Random records of formats 6-10 with extra bytes: fields switch between
// constant runs and noise, the scanner channel jumps, GPS time takes small
// steps, big jumps and returns to earlier sequences, wave packets follow
// each other or jump. Encoded and decoded chunk by chunk.
TEST(LayeredRoundTrip, RandomRecordsAllItems) {
  std::mt19937 rng(12345);
  auto rnd = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const std::vector<std::vector<LazItem>> lists = {
      {{ItemType::Point14, 30, 3}},
      {{ItemType::Point14, 30, 3}, {ItemType::Rgb14, 6, 3}, {ItemType::Byte14, 5, 3}},
      {{ItemType::Point14, 30, 3}, {ItemType::RgbNir14, 8, 3}},
      {{ItemType::Point14, 30, 3}, {ItemType::Wavepacket14, 29, 3}},
      {{ItemType::Point14, 30, 3},
       {ItemType::RgbNir14, 8, 3},
       {ItemType::Wavepacket14, 29, 3},
       {ItemType::Byte14, 3, 3}},
  };
  for (const auto& items : lists) {
    size_t len = 0;
    for (const auto& it : items) len += it.size;
    for (int trial = 0; trial < 4; ++trial) {
      const size_t n = trial == 0 ? 1 : (trial == 1 ? 2 : 700);
      std::vector<uint8_t> recs(n * len);
      std::vector<uint8_t> prev(len, 0);
      double gps = 1000.0;
      uint64_t wave_offset = 60;
      for (size_t i = 0; i < n; ++i) {
        uint8_t* r = recs.data() + i * len;
        std::memcpy(r, prev.data(), len);
        const uint32_t mode = rnd(8);
        for (int b = 0; b < 12; ++b)
          r[b] = static_cast<uint8_t>(rnd(256) & (mode < 4 ? 0x0F : 0xFF));
        if (rnd(3) == 0) r[12] = static_cast<uint8_t>(rnd(256));
        if (rnd(4) == 0) r[14] = static_cast<uint8_t>(rnd(256));
        if (rnd(3) == 0) r[15] = static_cast<uint8_t>(rnd(256));  // flags and channel
        if (rnd(6) == 0) r[16] = static_cast<uint8_t>(rnd(256));
        if (rnd(9) == 0) r[17] = static_cast<uint8_t>(rnd(256));
        if (rnd(5) == 0) r[18] = static_cast<uint8_t>(rnd(256));
        if (rnd(20) == 0) r[21] = static_cast<uint8_t>(rnd(256));
        const uint32_t g = rnd(10);
        if (g < 5) {
          gps += 1e-5;
        } else if (g == 5) {
          gps += 1e6 * rnd(100);
        } else if (g == 6) {
          gps = 1000.0 + rnd(4);
        }
        set_gps(r, gps);
        size_t off = 30;
        for (size_t k = 1; k < items.size(); ++k) {
          uint8_t* it = r + off;
          if (items[k].type == ItemType::Wavepacket14) {
            const uint32_t w = rnd(5);
            if (w == 0) wave_offset += load_le<uint32_t>(it + 9);
            if (w == 1) wave_offset += rnd(1000);
            if (w == 2) wave_offset += uint64_t{rnd(16)} << 33;
            it[0] = static_cast<uint8_t>(rnd(3));
            store_le<uint64_t>(it + 1, wave_offset);
            if (rnd(3) == 0) store_le<uint32_t>(it + 9, rnd(3) ? 256 : 240);
            for (int b = 13; b < 29; ++b) {
              if (rnd(4) == 0) it[b] = static_cast<uint8_t>(rnd(256));
            }
          } else if (rnd(3) == 0) {
            for (size_t b = 0; b < items[k].size; ++b) {
              it[b] = static_cast<uint8_t>(rnd(2) ? rnd(256) : it[b]);
            }
            if (items[k].type != ItemType::Byte14 && rnd(2)) {
              std::memcpy(it + 2, it, 2);  // grey: R = G = B
              std::memcpy(it + 4, it, 2);
            }
          }
          off += items[k].size;
        }
        std::memcpy(prev.data(), r, len);
      }
      SCOPED_TRACE(::testing::Message() << items.size() << " items, " << n << " records");
      EXPECT_TRUE(roundtrip(items, recs) == recs);
    }
  }
}

// Fields that never change in a chunk get zero-length layers; the decoder
// must then repeat the first point's values, also across channel switches.
TEST(LayeredRoundTrip, ConstantFieldsGiveEmptyLayers) {
  const std::vector<LazItem> items{{ItemType::Point14, 30, 3},
                                   {ItemType::RgbNir14, 8, 3},
                                   {ItemType::Wavepacket14, 29, 3},
                                   {ItemType::Byte14, 2, 3}};
  const size_t len = 30 + 8 + 29 + 2;
  std::vector<uint8_t> recs(50 * len, 0);
  for (size_t i = 0; i < 50; ++i) {
    uint8_t* r = recs.data() + i * len;
    store_le<uint32_t>(r, static_cast<uint32_t>(i * 7));  // X changes
    r[14] = 0x11;
    r[15] = static_cast<uint8_t>(0x05 | ((i / 3 % 4) << 4));  // channel switches
    r[16] = 2;
    r[17] = 9;
    set_gps(r, 5.0);
    for (int b = 30; b < 38; ++b) r[b] = 0x42;
    r[38] = 1;
    r[67] = 7;
    r[68] = static_cast<uint8_t>(i % 2);  // second extra byte changes
  }
  std::vector<uint8_t> chunk;
  EXPECT_TRUE(roundtrip(items, recs, &chunk) == recs);
  // Layer sizes: 9 of POINT14, 2 of RGBNIR14, 1 wave packet, 2 bytes.
  std::vector<uint32_t> sizes;
  for (size_t i = 0; i < 14; ++i)
    sizes.push_back(load_le<uint32_t>(chunk.data() + len + 4 + 4 * i));
  EXPECT_GT(sizes[0], 0U);                                       // XY
  EXPECT_GT(sizes[1], 0U);                                       // Z is always written
  for (size_t i = 2; i <= 8; ++i) EXPECT_EQ(sizes[i], 0U) << i;  // class .. gps
  EXPECT_EQ(sizes[9], 0U);                                       // RGB
  EXPECT_EQ(sizes[10], 0U);                                      // NIR
  EXPECT_EQ(sizes[11], 0U);                                      // wave packet
  EXPECT_EQ(sizes[12], 0U);                                      // byte 0
  EXPECT_GT(sizes[13], 0U);                                      // byte 1
  EXPECT_EQ(load_le<uint32_t>(chunk.data() + len), 50U);         // point count
}

// The reference coder compares GPS times as doubles; +0.0 and -0.0 must
// still come back with their own sign.
TEST(LayeredRoundTrip, SignedZeroGpsTimeSurvives) {
  const std::vector<LazItem> items{{ItemType::Point14, 30, 3}};
  std::vector<uint8_t> recs(4 * 30, 0);
  const double times[] = {0.0, -0.0, -0.0, 0.0};
  for (size_t i = 0; i < 4; ++i) {
    recs[i * 30 + 14] = 0x11;
    set_gps(recs.data() + i * 30, times[i]);
  }
  const auto out = roundtrip(items, recs);
  for (size_t i = 0; i < 4; ++i) {
    double t;
    std::memcpy(&t, out.data() + i * 30 + 22, 8);
    EXPECT_EQ(std::signbit(t), std::signbit(times[i])) << i;
  }
}

}  // namespace
}  // namespace tvx::laz
