#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "laz/laz_reader.hpp"
#include "laz/laz_test_util.hpp"
#include "laz/laz_vlr.hpp"

using namespace tvx::laz;
using namespace tvx::laz::testing;

namespace {

struct Decoded {
  std::vector<uint8_t> records;
  uint64_t points = 0;
  std::string error;  // empty when every point decoded
};

// Decodes a LAZ file from its header, the way a LAS reader would drive us.
Decoded decode_file(const std::string& path) {
  Decoded out;
  const auto bytes = slurp(path);
  const LasInfo info = las_info(bytes);
  if (!info.laszip_vlr) {
    out.error = "no laszip record";
    return out;
  }
  auto vlr = parse_laz_vlr(*info.laszip_vlr);
  if (!vlr) {
    out.error = vlr.error().message;
    return out;
  }
  auto file = tvx::InputFile::open(path);
  if (!file) {
    out.error = file.error();
    return out;
  }
  auto reader = LazPointReader::open(*file, info.offset_to_point_data, info.point_count, *vlr);
  if (!reader) {
    out.error = reader.error().message;
    return out;
  }
  std::vector<uint8_t> record(reader->record_length());
  while (reader->points_left() > 0) {
    auto r = reader->read(record.data());
    if (!r) {
      out.error = r.error().message;
      return out;
    }
    out.records.insert(out.records.end(), record.begin(), record.end());
    ++out.points;
  }
  return out;
}

struct ReferenceCase {
  const char* laz;
  const char* reference;  // LAS file in the same fixtures tree, or a records SHA-256
};

// Every LAZ file with its reference. Point-wise: formats 0-5, LAS 1.0-1.4 headers,
// extra bytes, wave packets, several chunk layouts, compressor 1 and the
// 2^15-symbol model rescaling of long chunks.
const ReferenceCase kReferenceCases[] = {
    {"laz-pointwise/point10-1.0.laz", "laz-pointwise/point10-1.0.las"},
    {"laz-pointwise/point10-1.1.laz", "laz-pointwise/point10-1.1.las"},
    {"laz-pointwise/point10.las.laz", "laz-pointwise/point10.las"},
    {"laz-pointwise/point-time.las.laz", "laz-pointwise/point-time.las"},
    {"laz-pointwise/point-time-1.4.las.laz", "laz-pointwise/point-time.las"},
    {"laz-pointwise/point-color.las.laz", "laz-pointwise/point-color.las"},
    {"laz-pointwise/point-color-time.las.laz", "laz-pointwise/point-color-time.las"},
    {"laz-pointwise/extrabytes.laz", "laz-pointwise/extrabytes.las"},
    {"laz-pointwise/extra.laz", "laz-pointwise/extrabytes.las"},
    {"laz-pointwise/1815.laz", "laz-pointwise/1815.las"},
    {"laz-pointwise/no-points-1.3.laz", "laz-pointwise/no-points-1.3.las"},
    {"laz-pointwise/laszip-generated.laz", "laz-pointwise/1.2-with-color.las"},
    {"laz-pointwise/liblas-generated.laz", "laz-pointwise/1.2-with-color.las"},
    {"laz-pointwise/1.2-with-color-chunk100.laz", "laz-pointwise/1.2-with-color.las"},
    {"laz-pointwise/1.2-with-color-chunk100-tableptr-at-end.laz",
     "laz-pointwise/1.2-with-color.las"},
    {"laz-pointwise/fmt4-las13.laz", "laz-pointwise/fmt4-las13.las"},
    {"laz-pointwise/fmt4-las13-chunk100.laz", "laz-pointwise/fmt4-las13.las"},
    {"laz-pointwise/fmt5-las13.laz", "laz-pointwise/fmt5-las13.las"},
    {"laz-pointwise/fmt5-las13-chunk100.laz", "laz-pointwise/fmt5-las13.las"},
    {"laz-pointwise/simple1_3.laz", "laz-pointwise/simple1_3.las"},
    {"laz-pointwise/simple-laszip-compressor-version-1.2r0.laz",
     "laz-pointwise/1.2-with-color.las"},
    {"laz-pointwise/fmt3-las12-40k.laz",
     "95176a8a26c2adc3eeb099f9d89b2f5457cf5a9c24ea61edf19a2f7574d139e0"},
    {"laz-pointwise/plane.laz", "933d0f7f9519699d14522520a7bb36e798bb07b9a7d60aab2a8b7e98a4d94e6b"},
    // Layered files (formats 6-10) and COPC files (variable chunks) through the same reader.
    {"laz-layered/test1_4-chunk250.laz", "laz-layered/test1_4.las"},
    {"laz-layered/1_4_w_evlr.laz", "laz-layered/1_4_w_evlr.las"},
    {"laz-layered/rand6-las14-chunk5000.laz", "laz-layered/rand6-las14.las"},
    {"laz-layered/rand7-eb2-las14.laz", "laz-layered/rand7-eb2-las14.las"},
    {"laz-layered/rand8-eb2-las14-chunk3000.laz", "laz-layered/rand8-eb2-las14.las"},
    {"laz-layered/fmt9-las14-chunk120.laz", "laz-layered/fmt9-las14.las"},
    {"laz-layered/fmt10-eb3-las14-chunk100.laz", "laz-layered/fmt10-eb3-las14.las"},
    {"laz-layered/append-bug.laz",
     "da661009d733479c3c414a9f9584df5f4066260ae9b091e9e16b542ba7fab34c"},
    {"laz-layered/fullwave.laz",
     "b49cab16bf6befbbc8f00653bda3b288883b82c5c6ef91018252210338ab9f02"},
    {"copc/simple_with_page.copc.laz",
     "361eda6829430490b1bba3a2665408642d16211f6c349b2f11edf451c8164422"},
    {"copc/append-bug-fmt8-eb-pdal284.copc.laz",
     "81f1daae992e7f94788164116bc25b384415bb347fb6ee98db349e37f38af5de"},
    // Damaged tables around intact chunks of fixed size: read one chunk after another.
    {"broken/laz-pw-chunk-table-garbage.laz", "laz-pointwise/1.2-with-color.las"},
    {"broken/laz-pw-chunk-table-offset-past-eof.laz", "laz-pointwise/1.2-with-color.las"},
    {"broken/laz-pw-chunk-count-200.laz", "laz-pointwise/1.2-with-color.las"},
    {"broken/laz-pw-writer-interrupted.laz", "laz-pointwise/1.2-with-color.las"},
};

TEST(LazReader, FilesDecodeToTheirReferenceRecords) {
  for (const auto& c : kReferenceCases) {
    SCOPED_TRACE(c.laz);
    const Decoded d = decode_file(fixture(c.laz));
    ASSERT_EQ(d.error, "");
    const std::string ref = c.reference;
    if (ref.size() == 64 && ref.find('/') == std::string::npos) {
      EXPECT_EQ(sha256_hex(d.records), ref);
    } else {
      const auto expected = las_records(slurp(fixture(ref)));
      ASSERT_EQ(d.records.size(), expected.size());
      EXPECT_TRUE(d.records == expected);
    }
  }
}

// Damaged files must end in an error after at most the intact points, and
// every point returned before the error must be right.
TEST(LazReader, DamagedFilesFailCleanly) {
  struct Case {
    const char* file;
    uint64_t at_least_good;  // intact points that should come out first
  };
  const Case cases[] = {
      {"broken/laz-pw-truncated-in-last-chunk.laz", 1000},
      {"broken/laz-pw-point-count-too-large.laz", 1065},
      {"broken/laz-pw-item-size-mismatch.laz", 0},
      {"broken/laz-pw-laszip-vlr-renamed.laz", 0},
      {"broken/broken_coder.laz", 0},
      {"broken/broken_compressor.laz", 0},
      {"broken/broken_type.laz", 0},
      {"broken/broken_version.laz", 0},
  };
  const auto reference = las_records(slurp(fixture("laz-pointwise/1.2-with-color.las")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Decoded d = decode_file(fixture(c.file));
    EXPECT_NE(d.error, "");
    if (c.at_least_good > 0) {
      ASSERT_GE(d.points, c.at_least_good);
      // Never a made-up point: whatever came out before the error is intact.
      EXPECT_TRUE(std::equal(d.records.begin(), d.records.end(), reference.begin()));
      EXPECT_TRUE(std::equal(reference.begin(),
                             reference.begin() + static_cast<long>(34 * c.at_least_good),
                             d.records.begin()));
    }
  }
}

// A header whose offset to the point data is a few bytes off reads the chunk
// table offset from the wrong bytes, so the chunks are found one after another
// from a misplaced start: decoded from the wrong bytes, the last one cannot end
// where the point data does, and the file is refused rather than read as
// made-up points.
TEST(LazReader, AMisplacedPointDataOffsetIsRefused) {
  const std::string rel = "laz-pointwise/1.2-with-color-chunk100.laz";
  const auto reference = las_records(slurp(fixture("laz-pointwise/1.2-with-color.las")));
  struct Case {
    uint32_t offset;
    bool reads;
  };
  const Case cases[] = {{335, true}, {334, false}, {336, false}, {343, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto bytes = slurp(fixture(rel));
    ASSERT_EQ(las_info(bytes).offset_to_point_data, 335u);
    std::memcpy(bytes.data() + 96, &c.offset, 4);
    const std::string path = std::string(TVX_BINARY_DIR) + "/laz_reader_misplaced.laz";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    const Decoded d = decode_file(path);
    std::remove(path.c_str());
    if (c.reads) {
      ASSERT_EQ(d.error, "");
      EXPECT_TRUE(d.records == reference);
    } else {
      EXPECT_NE(d.error.find("the file is damaged"), std::string::npos) << d.error;
    }
  }
}

TEST(LazReader, BrokenSettingsRecordsNameTheProblem) {
  struct Case {
    const char* file;
    const char* message_part;
  };
  const Case cases[] = {
      {"broken/broken_coder.laz", "coder 15 not supported"},
      {"broken/broken_compressor.laz", "compressor 16 not supported"},
      {"broken/broken_type.laz", "item unknown (22,"},
      {"broken/broken_version.laz", "POINT10 has version 6"},
      {"broken/laz-pw-item-size-mismatch.laz", "RGB12 has size != 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Decoded d = decode_file(fixture(c.file));
    EXPECT_NE(d.error.find(c.message_part), std::string::npos) << d.error;
  }
}

// A copy of a fixture with the 8-byte chunk-table offset pointing at itself,
// as a writer that never finished leaves it.
std::string without_table(const std::string& rel, const std::string& name) {
  auto bytes = slurp(fixture(rel));
  const LasInfo info = las_info(bytes);
  const uint64_t self = info.offset_to_point_data;
  std::memcpy(bytes.data() + info.offset_to_point_data, &self, 8);
  const std::string path = std::string(TVX_BINARY_DIR) + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  return path;
}

TEST(LazReader, FixedChunksWithoutTableAreReadInSequence) {
  struct Case {
    const char* laz;
    const char* reference;
  };
  const Case cases[] = {
      {"laz-pointwise/fmt5-las13-chunk100.laz", "laz-pointwise/fmt5-las13.las"},
      {"laz-layered/test1_4-chunk250.laz", "laz-layered/test1_4.las"},
      {"laz-layered/rand8-eb2-las14-chunk3000.laz", "laz-layered/rand8-eb2-las14.las"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.laz);
    const std::string path = without_table(c.laz, "laz_reader_no_table.laz");
    const Decoded d = decode_file(path);
    std::remove(path.c_str());
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(d.records == las_records(slurp(fixture(c.reference))));
  }
}

TEST(LazReader, DamagedLayeredFilesFailCleanly) {
  const auto reference = las_records(slurp(fixture("laz-layered/test1_4.las")));
  const char* files[] = {"broken/laz-layered-truncated-in-chunk2.laz",
                         "broken/laz-layered-layer-size-huge.laz",
                         "broken/laz-layered-chunk3-bytes-flipped.laz"};
  for (const char* f : files) {
    SCOPED_TRACE(f);
    const Decoded d = decode_file(fixture(f));
    // The chunks before the damage come out intact; what follows is either an
    // error or (flipped bytes carry no checksum) records that differ.
    ASSERT_GE(d.points, 250U);
    EXPECT_TRUE(std::equal(d.records.begin(), d.records.begin() + 250 * 30, reference.begin()));
    EXPECT_TRUE(d.error != "" || d.records != reference);
  }
}

// Random access as COPC readers use it: each chunk on its own, in any order.
TEST(LazReader, ChunkReaderDecodesChunksInAnyOrder) {
  const std::string rel = "laz-pointwise/1.2-with-color-chunk100.laz";
  const auto bytes = slurp(fixture(rel));
  const LasInfo info = las_info(bytes);
  auto vlr = parse_laz_vlr(*info.laszip_vlr);
  ASSERT_TRUE(vlr);
  auto file = tvx::InputFile::open(fixture(rel));
  ASSERT_TRUE(file);
  auto layout = read_chunk_layout(*file, info.offset_to_point_data, false);
  ASSERT_TRUE(layout && layout->has_table);
  std::vector<uint64_t> offsets;
  uint64_t at = layout->chunks_start;
  for (const auto& e : layout->entries) {
    offsets.push_back(at);
    at += e.byte_count;
  }
  const auto reference = las_records(slurp(fixture("laz-pointwise/1.2-with-color.las")));
  auto reader = ChunkReader::create(*vlr);
  ASSERT_TRUE(reader);
  std::vector<uint8_t> record(34);
  for (size_t i : {10, 3, 0, 3}) {
    const uint64_t points = i == 10 ? 65 : 100;
    ASSERT_TRUE(reader->start(*file, offsets[i], layout->entries[i].byte_count, points));
    for (uint64_t p = 0; p < points; ++p) {
      ASSERT_TRUE(reader->read(record.data()));
      ASSERT_EQ(0, std::memcmp(record.data(), reference.data() + (i * 100 + p) * 34, 34));
    }
    EXPECT_FALSE(reader->read(record.data()));
    EXPECT_EQ(reader->bytes_used(), layout->entries[i].byte_count);
  }
  // A chunk said to reach past the end of the file is refused before reading.
  EXPECT_FALSE(reader->start(*file, offsets[10], file->size(), 65));
  EXPECT_FALSE(reader->start(*file, file->size() + 1, 1, 1));
}

// A chunk size or table entry can claim up to 2^32 points. Taking room for
// the claim before decoding asks for hundreds of gigabytes; the chunk must
// instead decode the points its bytes hold and then report the damage.
TEST(LazReader, ChunkClaimingBillionsOfPointsFailsOnItsData) {
  const std::string rel = "laz-pointwise/1.2-with-color-chunk100.laz";
  const auto bytes = slurp(fixture(rel));
  const LasInfo info = las_info(bytes);
  auto vlr = parse_laz_vlr(*info.laszip_vlr);
  ASSERT_TRUE(vlr);
  // The largest fixed size (all ones means chunks of any size).
  const uint32_t claim = kVariableChunkSize - 1;
  vlr->chunk_size = claim;
  auto file = tvx::InputFile::open(fixture(rel));
  ASSERT_TRUE(file);
  // The table's 11 chunks of that size, as the header then has to count them.
  const uint64_t count = 11 * uint64_t{claim};
  auto reader = LazPointReader::open(*file, info.offset_to_point_data, count, *vlr);
  ASSERT_TRUE(reader) << reader.error().message;
  const auto spans = reader->independent_chunks();
  ASSERT_EQ(spans.size(), 11U);
  ASSERT_EQ(spans[0].points, claim);
  auto chunk = ChunkReader::create(*vlr);
  ASSERT_TRUE(chunk);
  std::vector<uint8_t> out;
  EXPECT_FALSE(decode_chunk(*chunk, *file, spans[0], 0, out));
  // The chunk's own hundred points come out intact before the failure.
  const auto reference = las_records(slurp(fixture("laz-pointwise/1.2-with-color.las")));
  ASSERT_GE(out.size(), 100U * 34);
  EXPECT_LT(out.size(), 1000U * 34);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100 * 34, reference.begin()));
}

}  // namespace
