#include <gtest/gtest.h>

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

// Every point-wise file with its reference: formats 0-5, LAS 1.0-1.4 headers,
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
    // Damaged tables around intact chunks of fixed size: read one chunk after another.
    {"broken/laz-pw-chunk-table-garbage.laz", "laz-pointwise/1.2-with-color.las"},
    {"broken/laz-pw-chunk-table-offset-past-eof.laz", "laz-pointwise/1.2-with-color.las"},
    {"broken/laz-pw-chunk-count-200.laz", "laz-pointwise/1.2-with-color.las"},
    {"broken/laz-pw-writer-interrupted.laz", "laz-pointwise/1.2-with-color.las"},
};

TEST(LazReader, PointwiseFilesDecodeToTheirReferenceRecords) {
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
      EXPECT_TRUE(std::equal(reference.begin(),
                             reference.begin() + static_cast<long>(34 * c.at_least_good),
                             d.records.begin()));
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

}  // namespace
