/*
 * Tests the settings record with GoogleTest. A point-wise record must survive serialize and parse
 * unchanged. The layered settings for formats 6 to 10 must have the expected items and re-parse
 * cleanly. Each kind of record the decoders cannot handle must be refused with an error that names
 * the cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "laz/laz_vlr.hpp"
#include "laz/record_decoder.hpp"

using namespace tvx::laz;

namespace {

// The record is four items under compressor 2, each at version 2, and each passes check_item.
LazVlr pointwise_vlr() {
  LazVlr v;
  v.compressor = kCompressorPointwiseChunked;
  v.version_major = 2;
  v.version_minor = 2;
  v.version_revision = 0;
  v.chunk_size = 50000;
  v.items = {{ItemType::Point10, 20, 2},
             {ItemType::GpsTime11, 8, 2},
             {ItemType::Rgb12, 6, 2},
             {ItemType::Byte, 27, 2}};
  return v;
}

TEST(LazVlr, SerializeAndParseRoundTrip) {
  const LazVlr v = pointwise_vlr();
  const auto bytes = v.serialize();
  // The fixed 34 bytes plus 4 entries of 6 bytes make 58.
  ASSERT_EQ(bytes.size(), 34U + 6 * 4);
  auto parsed = parse_laz_vlr(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->serialize(), bytes);
  EXPECT_EQ(parsed->items, v.items);
  // The sum of the item sizes is 20 + 8 + 6 + 27.
  EXPECT_EQ(parsed->record_length(), 61U);
  EXPECT_FALSE(parsed->variable_chunks());
  // The default -1 passes through serialize and parse unchanged.
  EXPECT_EQ(parsed->number_of_special_evlrs, -1);
}

TEST(LazVlr, LayeredSettingsForEachFormat) {
  struct Case {
    uint8_t format;
    uint16_t extra;
    std::vector<LazItem> items;
  };
  // The expected item lists follow the order layered_laz_vlr adds items, with the extra-byte count
  // as the BYTE14 size.
  const Case cases[] = {
      {6, 0, {{ItemType::Point14, 30, 3}}},
      {7, 2, {{ItemType::Point14, 30, 3}, {ItemType::Rgb14, 6, 3}, {ItemType::Byte14, 2, 3}}},
      {8, 0, {{ItemType::Point14, 30, 3}, {ItemType::RgbNir14, 8, 3}}},
      {9, 0, {{ItemType::Point14, 30, 3}, {ItemType::Wavepacket14, 29, 3}}},
      {10,
       3,
       {{ItemType::Point14, 30, 3},
        {ItemType::RgbNir14, 8, 3},
        {ItemType::Wavepacket14, 29, 3},
        {ItemType::Byte14, 3, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    // kVariableChunkSize is nonzero, so it passes the chunk-size check and variable_chunks()
    // reports it.
    auto v = layered_laz_vlr(c.format, c.extra, kVariableChunkSize);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->compressor, kCompressorLayeredChunked);
    EXPECT_EQ(v->coder, 0);
    EXPECT_TRUE(v->variable_chunks());
    EXPECT_EQ(v->items, c.items);
    // Re-parsing runs check_item over the built items, so builder and checker must agree on sizes
    // and versions.
    auto again = parse_laz_vlr(v->serialize());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->items, c.items);
  }
  // Formats 3 and 11 lie just outside the 6 to 10 range.
  EXPECT_FALSE(layered_laz_vlr(3, 0, 50000));
  EXPECT_FALSE(layered_laz_vlr(11, 0, 50000));
}

// Anything we cannot decode exactly is refused with a reason, never guessed at.
TEST(LazVlr, RejectsWhatItCannotDecode) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message_part;
  };
  // Edits a copy of the valid record and serializes it, so each case differs from a passing record
  // in one way only.
  auto with = [](auto edit) {
    LazVlr v = pointwise_vlr();
    edit(v);
    return v.serialize();
  };
  // One byte short of the 58 the four items need.
  auto truncated = pointwise_vlr().serialize();
  truncated.pop_back();
  auto longer = pointwise_vlr().serialize();
  longer.push_back(0);
  // Each case is matched by a substring of the error text, so rewording a message in parse_laz_vlr
  // or check_item can break a case.
  const Case cases[] = {
      {"too short for the fixed part", std::vector<uint8_t>(33, 0), "fewer than the 34"},
      {"item list cut short", truncated, "items need"},
      {"trailing bytes", longer, "items need"},
      {"compressor 4", with([](LazVlr& v) { v.compressor = 4; }), "compressor 4 not supported"},
      {"coder 1", with([](LazVlr& v) { v.coder = 1; }), "coder 1 not supported"},
      {"unknown item", with([](LazVlr& v) { v.items[1].type = static_cast<ItemType>(22); }),
       "item unknown (22,"},
      {"deprecated SHORT item", with([](LazVlr& v) { v.items[3].type = ItemType::Short; }),
       "item unknown (1,"},
      {"POINT10 v3", with([](LazVlr& v) { v.items[0].version = 3; }), "POINT10 has version 3"},
      {"RGB12 of 8 bytes", with([](LazVlr& v) { v.items[2].size = 8; }), "RGB12 has size != 6"},
      {"BYTE of 0 bytes", with([](LazVlr& v) { v.items[3].size = 0; }), "BYTE has size 0"},
      {"WAVEPACKET13 v2", with([](LazVlr& v) {
         // The size of 29 is correct, so only the version triggers the error.
         v.items[3] = {ItemType::Wavepacket13, 29, 2};
       }),
       "WAVEPACKET13 has version 2"},
      {"layered item point-wise", with([](LazVlr& v) {
         // A layered item under compressor 2 must be refused.
         v.items[0] = {ItemType::Point14, 30, 3};
       }),
       "needs layered"},
      {"layered v4", with([](LazVlr& v) {
         // The version is refused even though the item is allowed under the layered compressor.
         v.compressor = 3;
         v.items = {{ItemType::Point14, 30, 4}};
       }),
       "POINT14 has version 4"},
      {"point-wise item layered", with([](LazVlr& v) {
         // A point-wise item under compressor 3 must be refused.
         v.compressor = 3;
         v.items = {{ItemType::Point10, 20, 2}};
       }),
       "cannot be used with layered"},
      {"chunk size 0", with([](LazVlr& v) { v.chunk_size = 0; }), "chunk size 0"},
      {"no items", with([](LazVlr& v) { v.items.clear(); }), "no items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_laz_vlr(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
  }
}

// The test asserts only that compressor 0 settings give no decoder; parse_laz_vlr itself accepts
// them.
TEST(LazVlr, RecordDecoderRefusesUncompressedSettings) {
  LazVlr v = pointwise_vlr();
  v.compressor = kCompressorNone;
  EXPECT_FALSE(RecordDecoder::create(v));
}

}  // namespace
