/*
 * Tests for the COPC value types and error texts: the order of a key's children, the 32-byte entry
 * layout, how many entries a hierarchy page read yields for a given size, the info record layout,
 * node cube geometry, the debug texts of vectors and boxes, and the error messages. The last test
 * also checks which errors count as a point outside the bounds.
 */
#include "copc/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "copc/error.hpp"

namespace tvx::copc {
namespace {

// A child's level is one more than its parent's, and each coordinate is doubled, plus bit 0 of the
// index for x, bit 1 for y and bit 2 for z.
TEST(CopcRecords, ChildrenOrderXFastestThenYThenZ) {
  const VoxelKey root{0, 0, 0, 0};
  const std::array<VoxelKey, 8> want_root = {{{1, 0, 0, 0},
                                              {1, 1, 0, 0},
                                              {1, 0, 1, 0},
                                              {1, 1, 1, 0},
                                              {1, 0, 0, 1},
                                              {1, 1, 0, 1},
                                              {1, 0, 1, 1},
                                              {1, 1, 1, 1}}};
  EXPECT_EQ(root.children(), want_root);
  // For parent {2, 1, 3, 0}, x is 2 or 3, y is 6 or 7 and z is 0 or 1. Index 1 = {3, 3, 6, 0} has
  // only bit 0 set.
  const std::array<VoxelKey, 8> want = {{{3, 2, 6, 0},
                                         {3, 3, 6, 0},
                                         {3, 2, 7, 0},
                                         {3, 3, 7, 0},
                                         {3, 2, 6, 1},
                                         {3, 3, 6, 1},
                                         {3, 2, 7, 1},
                                         {3, 3, 7, 1}}};
  EXPECT_EQ((VoxelKey{2, 1, 3, 0}).children(), want);
}

TEST(CopcRecords, EntryBytesRoundTrip) {
  const Entry e{{1, 0, 1, 1}, 4096, 1200, 350};
  std::array<std::uint8_t, 32> b{};
  encode_entry(e, b.data());
  // Little-endian fields. Level, x, y and z are int32 in bytes 0 to 15. The offset is uint64 in
  // bytes 16 to 23, so 4096 = 0x1000 puts 0x10 at byte 17. byte_size is in 24 to 27, so 1200 =
  // 0x04B0 gives B0 04. point_count is in 28 to 31, so 350 = 0x015E gives 5E 01.
  const std::array<std::uint8_t, 32> want = {1, 0, 0,    0,    0, 0, 0,    0,    1, 0, 0,
                                             0, 1, 0,    0,    0, 0, 0x10, 0,    0, 0, 0,
                                             0, 0, 0xB0, 0x04, 0, 0, 0x5E, 0x01, 0, 0};
  EXPECT_EQ(b, want);
  EXPECT_EQ(decode_entry(b.data()), e);
  // A point_count of -1, which marks a child page, is stored in two's complement, so every byte
  // from 28 to 31 becomes 0xFF.
  encode_entry(Entry{{2, 0, 0, 0}, 1, 160, -1}, b.data());
  EXPECT_EQ(b[28], 0xFF);
  EXPECT_EQ(b[31], 0xFF);
}

TEST(CopcRecords, HierarchyPageSizes) {
  std::vector<Entry> entries;
  // Four distinct entries, so the page record is 4 * 32 = 128 bytes and any misplaced entry is
  // caught by the comparison below.
  for (int i = 0; i < 4; ++i) entries.push_back(Entry{{i, i, 0, 0}, 100u + i, 10 + i, i});
  const RecordData rec = HierarchyPage::into_evlr(entries);
  EXPECT_EQ(rec.user_id, "copc");
  EXPECT_EQ(rec.record_id, 1000);
  EXPECT_EQ(rec.description, "EPT Hierarchy");
  ASSERT_EQ(rec.data.size(), 128u);
  EXPECT_TRUE(HierarchyPage::into_evlr({}).data.empty());

  struct Case {
    std::size_t data_len;
    std::uint64_t size;
    int want;  // -1: failure
  };
  // The size is rounded down to whole entries. 100 gives 3 entries and 31 gives 0, which succeeds
  // without reading. Asking for 2 entries (64 bytes) from 40 bytes fails. The maximum uint64 size
  // asks for far more entries than 128 bytes hold, so it also fails.
  const Case cases[] = {{128, 100, 3},
                        {128, 31, 0},
                        {40, 64, -1},
                        {128, 128, 4},
                        {128, std::numeric_limits<std::uint64_t>::max(), -1}};
  for (const auto& c : cases) {
    std::size_t cursor = 0;
    auto got =
        HierarchyPage::read_from_slice(std::span(rec.data.data(), c.data_len), cursor, c.size);
    if (c.want < 0) {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error().message(), "failed to fill whole buffer");
      // On failure the cursor stops at the end of the data it was given, not at the start of the
      // page.
      EXPECT_EQ(cursor, c.data_len);
    } else {
      ASSERT_TRUE(got) << c.size;
      ASSERT_EQ(got->size(), static_cast<std::size_t>(c.want));
      // The cursor advances by 32 for each entry read, not by the requested size: a size of 100
      // leaves it at 96.
      EXPECT_EQ(cursor, static_cast<std::size_t>(c.want) * 32);
      for (int i = 0; i < c.want; ++i) EXPECT_EQ((*got)[i], entries[i]);
    }
  }
}

TEST(CopcRecords, CopcInfoLayout) {
  // Aggregate order: centre x, y, z, halfsize, spacing, root hierarchy offset and size, then the
  // minimum and maximum GPS time.
  CopcInfo info{1.5, -2.0, 3.25, 50.0, 0.5, 1234, 64, 10.0, 20.0};
  const RecordData vlr = info.into_vlr();
  EXPECT_EQ(vlr.user_id, "copc");
  EXPECT_EQ(vlr.record_id, 1);
  EXPECT_EQ(vlr.description, "COPC info VLR");
  ASSERT_EQ(vlr.data.size(), 160u);
  // Bytes 72 to 159 are the reserved words and are written as zeros.
  for (std::size_t i = 72; i < 160; ++i) EXPECT_EQ(vlr.data[i], 0) << i;

  std::vector<std::uint8_t> data = vlr.data;
  // Filling the reserved bytes with 0xAB shows that only the first 72 bytes are decoded.
  for (std::size_t i = 72; i < 160; ++i) data[i] = 0xAB;  // reserved words are ignored
  auto back = CopcInfo::read_from(data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->center_x, 1.5);
  EXPECT_EQ(back->center_y, -2.0);
  EXPECT_EQ(back->center_z, 3.25);
  EXPECT_EQ(back->halfsize, 50.0);
  EXPECT_EQ(back->spacing, 0.5);
  EXPECT_EQ(back->root_hier_offset, 1234u);
  EXPECT_EQ(back->root_hier_size, 64u);
  EXPECT_EQ(back->gpstime_minimum, 10.0);
  EXPECT_EQ(back->gpstime_maximum, 20.0);

  // One byte short of the 72 needed gives an Io error with the same end-of-data message as a short
  // hierarchy page.
  auto short_info = CopcInfo::read_from(std::span(data.data(), 71));
  ASSERT_FALSE(short_info);
  EXPECT_EQ(short_info.error().kind(), CopcError::Kind::Io);
  EXPECT_EQ(short_info.error().message(), "failed to fill whole buffer");
}

void expect_bounds(const Bounds& b, Vector min, Vector max) {
  EXPECT_EQ(b.min.x, min.x);
  EXPECT_EQ(b.min.y, min.y);
  EXPECT_EQ(b.min.z, min.z);
  EXPECT_EQ(b.max.x, max.x);
  EXPECT_EQ(b.max.y, max.y);
  EXPECT_EQ(b.max.z, max.z);
}

// The root cube is centred at (100, 200, 50) with a half-side of 50, so it spans [50, 150] x [150,
// 250] x [0, 100].
TEST(CopcRecords, NodeCube) {
  CopcInfo info;
  info.center_x = 100;
  info.center_y = 200;
  info.center_z = 50;
  info.halfsize = 50;
  // At level 1 the side is 50. Key x = 1 gives 50 + 50 = 100, y = 0 gives 150, and z = 1 gives 0 +
  // 50 = 50. Each max is its min plus 50.
  expect_bounds(node_cube(info, {1, 1, 0, 1}), {100, 150, 50}, {150, 200, 100});
  expect_bounds(node_cube(info, {0, 0, 0, 0}), {50, 150, 0}, {150, 250, 100});
  // At level 2 the side is 25. x = 3 gives 50 + 75 = 125, y = 0 gives 150, and z = 2 gives 0 + 50
  // = 50.
  expect_bounds(node_cube(info, {2, 3, 0, 2}), {125, 150, 50}, {150, 175, 75});
}

// Whole values keep a ".0" and negative zero keeps its sign. Very large or small magnitudes switch
// to exponent form without a ".0" (1e16, 1.5e-5). Non-finite values print as NaN, inf and -inf.
TEST(CopcRecords, DebugTexts) {
  EXPECT_EQ(
      debug_text(Bounds{{0, 0, 0}, {1, 2, 3}}),
      "Bounds { min: Vector { x: 0.0, y: 0.0, z: 0.0 }, max: Vector { x: 1.0, y: 2.0, z: 3.0 } }");
  EXPECT_EQ(debug_text(Bounds{{0, 10.5, -3}, {1e16, 10.5, 0.0001}}),
            "Bounds { min: Vector { x: 0.0, y: 10.5, z: -3.0 }, max: Vector { x: 1e16, y: 10.5, z: "
            "0.0001 } }");
  EXPECT_EQ(debug_text(Vector{-0.0, 0.000015, -2.5e20}),
            "Vector { x: -0.0, y: 1.5e-5, z: -2.5e20 }");
  EXPECT_EQ(debug_text(Vector{std::nan(""), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()}),
            "Vector { x: NaN, y: inf, z: -inf }");
}

// Unlike the debug texts, the resolution message prints whole numbers without ".0": -1 and 0.
TEST(CopcErrors, Messages) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CopcError error;
    const char* message;
  };
  const Case cases[] = {
      {CopcError(CopcError::Kind::WriterClosed), "This writer has already been closed"},
      {CopcError(CopcError::Kind::NoPointsAdded), "There are no points added to this file"},
      {CopcError(CopcError::Kind::InvalidExtension),
       "The extension of the file to write does not match .copc.laz"},
      {CopcError(CopcError::Kind::CopcInfoVlrNotFound),
       "The source to be read does not contain a COPC info vlr"},
      {CopcError(CopcError::Kind::EptHierarchyVlrNotFound),
       "The source to be read does not contain a EPT hierarchy vlr"},
      {CopcError(CopcError::Kind::LaszipVlrNotFound), "laszip vlr not found"},
      {CopcError(CopcError::Kind::EmptyPointIterator),
       "The provided iterator for writing points to copc did not contain any points"},
      {CopcError(CopcError::Kind::PointNotAdded),
       "The point could not be added to any node in the octree"},
      {CopcError(CopcError::Kind::InvalidNodeSize),
       "the set min or max sizes for point in node is invalid"},
      {CopcError::invalid_resolution(0.0), "The requested error is not possible: 0"},
      {CopcError::invalid_resolution(-2.5), "The requested error is not possible: -2.5"},
      {CopcError::invalid_resolution(-1.0), "The requested error is not possible: -1"},
      {CopcError::invalid_resolution(std::nan("")), "The requested error is not possible: NaN"},
      {CopcError::invalid_resolution(inf), "The requested error is not possible: inf"},
      {CopcError::invalid_bounds(Bounds{{1, 2, 3}, {1, 5, 6}}),
       "the bounds in the passed in header is not normal: Bounds { min: Vector { x: 1.0, y: 2.0, "
       "z: 3.0 }, max: Vector { x: 1.0, y: 5.0, z: 6.0 } }"},
      {CopcError::invalid_point(PointError::not_in_bounds()),
       "A point in the iterator was not inside the bounds of the header"},
      {CopcError::invalid_point(PointError::attributes_do_not_match(
           FormatAttributes{true, true, true, false, false, 2, true})),
       "The point attributes of a point in the iterator don't match the header: Format { "
       "has_gps_time: true, has_color: true, is_extended: true, has_waveform: false, has_nir: "
       "false, extra_bytes: 2, is_compressed: true }"},
      {CopcError::las("invalid point format: point format 2"),
       "invalid point format: point format 2"},
      {CopcError::unexpected_eof(), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // Only the bounds point error is told apart as such, whatever a message says.
    EXPECT_EQ(
        c.error.is_point_not_in_bounds(),
        std::string(c.message) == "A point in the iterator was not inside the bounds of the header")
        << c.message;
  }
  // An Io error carrying the exact bounds text still does not count, so the check goes by the
  // error's kind, not its message.
  EXPECT_FALSE(CopcError::io("A point in the iterator was not inside the bounds of the header")
                   .is_point_not_in_bounds());
}

}  // namespace
}  // namespace tvx::copc
