/*
 * Checks the chunk table code against tables stored in fixture files and against hand-made
 * entries. Stored tables are found with read_chunk_layout, encoded again with encode_chunk_table
 * and compared byte for byte. Hand-made entries go through encode_chunk_table and
 * decode_chunk_table_entries directly. Further tests cover the decoder's count bound and the
 * fallback read_chunk_layout takes when the table offset was never filled in.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "laz/chunk_table.hpp"
#include "laz/laz_test_util.hpp"
#include "laz/laz_vlr.hpp"

using namespace tvx::laz;
using namespace tvx::laz::testing;

namespace {

// The table a file stores at the offset its point data starts with.
std::vector<uint8_t> stored_table(const std::vector<uint8_t>& file) {
  const LasInfo info = las_info(file);
  // The point data begins with the 64-bit table offset, and the slice taken from there runs to the
  // end of the file, so it can hold bytes after the table.
  uint64_t at = get<uint64_t>(file, info.offset_to_point_data);
  return {file.begin() + static_cast<long>(at), file.end()};
}

// Our encoder must write the very bytes LASzip and laz-perf wrote, for fixed
// chunks (point-wise file) and variable chunks (COPC file).
TEST(LazChunkTable, ReadsAndRewritesStoredTablesByteForByte) {
  struct Case {
    const char* file;
    size_t chunks;
  };
  // A chunks value of 0 skips the entry count check; the COPC file is the case with variable
  // chunks.
  const Case cases[] = {{"laz-pointwise/1.2-with-color-chunk100.laz", 11},
                        {"copc/simple.copc.laz", 0},
                        {"laz-layered/rand8-eb2-las14-chunk3000.laz", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = slurp(fixture(c.file));
    const LasInfo info = las_info(file);
    auto vlr = parse_laz_vlr(*info.laszip_vlr);
    ASSERT_TRUE(vlr);
    auto input = tvx::InputFile::open(fixture(c.file));
    ASSERT_TRUE(input);
    auto layout = read_chunk_layout(*input, info.offset_to_point_data, vlr->variable_chunks());
    ASSERT_TRUE(layout) << layout.error().message;
    ASSERT_TRUE(layout->has_table);
    if (c.chunks) {
      EXPECT_EQ(layout->entries.size(), c.chunks);
    }
    uint64_t points = 0;
    // Fixed chunks store no point counts, so only variable chunks are summed and compared with the
    // header's point count.
    for (const auto& e : layout->entries) points += vlr->variable_chunks() ? e.point_count : 0;
    if (vlr->variable_chunks()) {
      EXPECT_EQ(points, info.point_count);
    }
    const auto encoded = encode_chunk_table(layout->entries, vlr->variable_chunks());
    const auto stored = stored_table(file);
    // The encoding only has to match the start of the stored slice, because that slice runs on to
    // the end of the file.
    ASSERT_LE(encoded.size(), stored.size());
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), stored.begin()));
  }
}

TEST(LazChunkTable, RoundTripsExtremeEntries) {
  // As 32-bit integers 0xFFFFFFFF and 0x80000000 are -1 and INT32_MIN, so the steps between
  // neighbours exercise the wrap-around of the predicted differences.
  const std::vector<ChunkEntry> entries = {
      {1, 40}, {50000, 1}, {0xFFFFFFFFULL, 0xFFFFFFFFULL}, {7, 0x80000000ULL}, {1, 2}};
  for (bool variable : {true, false}) {
    const auto bytes = encode_chunk_table(entries, variable);
    uint32_t version, count;
    std::memcpy(&version, bytes.data(), 4);
    std::memcpy(&count, bytes.data() + 4, 4);
    EXPECT_EQ(version, 0U);
    ASSERT_EQ(count, entries.size());
    auto decoded = decode_chunk_table_entries(std::span(bytes).subspan(8), count, variable);
    ASSERT_TRUE(decoded);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ((*decoded)[i].byte_count, entries[i].byte_count);
      // In fixed mode no point counts are written, and the decoder returns 0 for them.
      EXPECT_EQ((*decoded)[i].point_count, variable ? entries[i].point_count : 0);
    }
  }
  EXPECT_EQ(encode_chunk_table({}, true).size(), 8U);
}

TEST(LazChunkTable, ImplausibleCountsAreRejectedWithoutAllocating) {
  const std::vector<uint8_t> body(16, 0xFF);
  // A count of 0xFFFFFFFF is far beyond what a 16-byte body allows, so it fails before any room is
  // reserved.
  auto r = decode_chunk_table_entries(body, 0xFFFFFFFFU, true);
  ASSERT_FALSE(r);
  // A count that fits the size check but not the data runs out cleanly.
  auto r2 = decode_chunk_table_entries(body, 200, true);
  EXPECT_FALSE(r2);
}

// Variable-size chunks cannot be found without their table.
TEST(LazChunkTable, VariableChunksNeedTheTable) {
  auto file = slurp(fixture("copc/simple.copc.laz"));
  const LasInfo info = las_info(file);
  const std::string path = std::string(TVX_BINARY_DIR) + "/laz_chunk_table_no_table.copc.laz";
  const uint64_t self = info.offset_to_point_data;
  // When the table offset equals the point data offset, read_chunk_layout treats the writer as
  // interrupted: variable chunks then fail, while fixed chunks fall back to being read one after
  // another.
  std::memcpy(file.data() + info.offset_to_point_data, &self, 8);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
  }
  auto input = tvx::InputFile::open(path);
  ASSERT_TRUE(input);
  EXPECT_FALSE(read_chunk_layout(*input, info.offset_to_point_data, true));
  EXPECT_TRUE(read_chunk_layout(*input, info.offset_to_point_data, false));
  std::remove(path.c_str());
}

}  // namespace
