// Reader, writer, header and point-record tests over the shared fixtures.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "las/point_format.hpp"
#include "las/reader.hpp"
#include "las/vlr.hpp"
#include "las/writer.hpp"

namespace tvx::las {
namespace {

using tvx::testing::fixture;

using tvx::testing::slurp;

// One folder for the whole program, removed when it ends, so that files a
// failing test never got to remove do not pile up.
std::string temp_path(const std::string& name) {
  // The folder is a function-local static, so it is made on the first call and shared by every
  // later one. Names are not made unique, so two calls with the same name give the same path, and
  // a later write replaces the earlier file.
  static const tvx::testing::TempDir dir;
  return (dir / name).string();
}

// Writes `bytes` to `path`, replacing any file already there. The tests use it to put edited
// fixture copies on disk, because LasReader::open takes a path rather than bytes.
void spit(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// One expected row per fixture: minor version, point format id, whether the format byte marks
// compression, record length, header point count, VLR and EVLR counts and the stored offset to the
// point data. For example, 1.2-with-color.las has no VLRs yet an offset of 229: the 227-byte LAS
// 1.2 header plus two padding bytes.
struct FixtureRow {
  const char* path;
  int minor;
  int format;
  bool compressed;
  int record_length;
  std::uint64_t points;
  std::size_t vlrs;
  std::size_t evlrs;
  std::uint32_t offset_to_point_data;
};

// Values read off the files with an independent script and the fixture README.
const FixtureRow kFixtures[] = {
    {"crs/1.2-empty-geotiff-vlrs.las", 2, 1, false, 34, 43, 5, 0, 8398},
    {"crs/100-points.las", 2, 3, false, 34, 100, 0, 0, 227},
    {"crs/5points_14.las", 4, 6, false, 33, 5, 3, 0, 921},
    {"crs/autzen_geo_proj.las", 2, 1, false, 28, 106, 4, 0, 2002},
    {"crs/bad-geotiff-keys.las", 0, 1, false, 28, 10, 3, 0, 759},
    {"crs/epsg_4326.las", 2, 0, false, 20, 5380, 3, 0, 853},
    {"crs/file_with_both_wkt_and_geotiff_vlrs.las", 4, 6, false, 30, 25408, 4, 0, 1402},
    {"crs/interesting.las", 2, 3, false, 34, 1065, 5, 0, 1488},
    {"crs/ohio-south-ftus-geotiff.las", 2, 1, false, 28, 10, 2, 0, 432},
    {"crs/test_epsg_4047.las", 2, 3, false, 34, 10, 5, 0, 1326},
    {"crs/test_utm16.las", 2, 1, false, 28, 10, 3, 0, 513},
    {"crs/utm16-navd88-compound-las14.las", 4, 6, false, 30, 10, 2, 0, 2221},
    {"crs/utm16-navd88-compound-wkt-in-evlr-las14.las", 4, 6, false, 30, 10, 0, 1, 375},
    {"crs/wontcompress3.las", 4, 6, false, 30, 1000, 2, 0, 1761},
    {"las/1.0_0.las", 0, 0, false, 20, 1, 3, 0, 1007},
    {"las/1.0_1.las", 0, 1, false, 28, 1, 3, 0, 1007},
    {"las/1.1_0.las", 1, 0, false, 20, 1, 3, 0, 1005},
    {"las/1.1_1.las", 1, 1, false, 28, 1, 3, 0, 1005},
    {"las/1.2_0.las", 2, 0, false, 20, 1, 3, 0, 1005},
    {"las/1.2_1.las", 2, 1, false, 28, 1, 3, 0, 1005},
    {"las/1.2_2.las", 2, 2, false, 26, 1, 3, 0, 1005},
    {"las/1.2_3.las", 2, 3, false, 34, 1, 3, 0, 1005},
    {"las/1.2-no-points.las", 2, 3, false, 34, 1065, 0, 0, 229},
    {"las/1.2-with-color-clipped.las", 2, 3, false, 34, 1065, 0, 0, 229},
    {"las/extrabytes-1.4.las", 4, 3, false, 61, 1065, 1, 0, 1389},
    {"las/gps-time-nan.las", 2, 1, false, 28, 1, 0, 0, 227},
    {"las/lots_of_vlr.las", 1, 1, false, 28, 1, 390, 0, 81891},
    {"las/no-points.las", 2, 3, false, 34, 0, 4, 0, 859},
    {"las/unregistered_extra_bytes.las", 4, 6, false, 34, 4, 0, 0, 375},
    {"laz-layered/1_4_w_evlr.las", 4, 6, false, 30, 1000, 2, 1, 2305},
    {"laz-layered/fmt10-eb3-las14.las", 4, 10, false, 70, 480, 4, 0, 1626},
    {"laz-layered/fmt10-las14.las", 4, 10, false, 67, 480, 3, 0, 1188},
    {"laz-layered/fmt9-las14.las", 4, 9, false, 59, 480, 3, 0, 1188},
    {"laz-layered/rand6-las14.las", 4, 6, false, 30, 25000, 0, 0, 375},
    {"laz-layered/rand7-eb2-las14.las", 4, 7, false, 38, 10000, 1, 0, 813},
    {"laz-layered/rand8-eb2-las14.las", 4, 8, false, 40, 10000, 1, 0, 813},
    {"laz-layered/test1_4.las", 4, 6, false, 30, 1000, 2, 0, 2305},
    {"laz-pointwise/1.2-with-color.las", 2, 3, false, 34, 1065, 0, 0, 229},
    {"laz-pointwise/1815.las", 2, 1, false, 28, 1247, 3, 0, 520},
    {"laz-pointwise/extrabytes.las", 2, 3, false, 61, 1065, 1, 0, 1241},
    {"laz-pointwise/fmt4-las13.las", 3, 4, false, 57, 420, 3, 0, 497},
    {"laz-pointwise/fmt5-las13.las", 3, 5, false, 63, 420, 3, 0, 497},
    {"laz-pointwise/no-points-1.3.las", 3, 0, false, 20, 0, 0, 0, 235},
    {"laz-pointwise/point-color-time.las", 2, 3, false, 34, 1065, 4, 0, 1207},
    {"laz-pointwise/point-color.las", 2, 2, false, 26, 1065, 4, 0, 1207},
    {"laz-pointwise/point-time.las", 2, 1, false, 28, 1065, 4, 0, 1207},
    {"laz-pointwise/point10-1.0.las", 0, 0, false, 20, 1, 0, 0, 227},
    {"laz-pointwise/point10-1.1.las", 1, 0, false, 20, 1, 0, 0, 227},
    {"laz-pointwise/point10.las", 2, 0, false, 20, 1065, 4, 0, 1207},
    {"laz-pointwise/simple1_3.las", 3, 4, false, 57, 999, 5, 0, 5785},
    {"laz-layered/1_4_w_evlr.laz", 4, 6, true, 30, 1000, 3, 1, 2399},
    {"laz-layered/fmt10-eb3-las14.laz", 4, 10, true, 70, 480, 5, 0, 1738},
    {"laz-layered/rand8-eb2-las14.laz", 4, 8, true, 40, 10000, 2, 0, 919},
    {"laz-pointwise/fmt4-las13.laz", 3, 4, true, 57, 420, 4, 0, 603},
    {"laz-pointwise/point-time-1.4.las.laz", 4, 1, true, 28, 1065, 3, 0, 1817},
    {"laz-pointwise/point10-1.0.laz", 0, 0, true, 20, 1, 1, 0, 321},
    {"laz-pointwise/no-points-1.3.laz", 3, 0, true, 20, 0, 1, 0, 329},
};

// For each row the stored offset and computed_offset_to_point_data must both match. This shows
// that the header's own sum of header size, VLRs and padding reproduces each file's layout,
// compressed files included.
TEST(LasReaderTest, FixturesOpenWithTheirHeaderFields) {
  for (const auto& row : kFixtures) {
    SCOPED_TRACE(row.path);
    // SCOPED_TRACE above puts the fixture's path on every failure inside this iteration, so one
    // bad row is told apart from the others.
    auto reader = LasReader::open(fixture(row.path));
    ASSERT_TRUE(reader) << reader.error().message;
    const LasHeader& h = reader->header();
    EXPECT_EQ(h.version_major, 1);
    EXPECT_EQ(h.version_minor, row.minor);
    EXPECT_EQ(h.point_format.id, row.format);
    EXPECT_EQ(h.point_format.compressed, row.compressed);
    EXPECT_EQ(h.point_format.record_length(), row.record_length);
    EXPECT_EQ(h.number_of_points, row.points);
    EXPECT_EQ(h.vlrs.size(), row.vlrs);
    EXPECT_EQ(h.evlrs.size(), row.evlrs);
    EXPECT_EQ(h.offset_to_point_data, row.offset_to_point_data);
    // An offset stored as 229 but computed as 227 would mean the two padding bytes were dropped on
    // reading.
    EXPECT_EQ(h.computed_offset_to_point_data(), row.offset_to_point_data);
  }
}

// Each braced block opens its own reader, so the checks do not depend on one another's state.
TEST(LasReaderTest, SpotChecksOfHeaderContents) {
  {
    auto r = LasReader::open(fixture("laz-layered/test1_4.las"));
    ASSERT_TRUE(r) << r.error().message;
    // A public LAS 1.4 file that keeps the legacy count for format 6.
    EXPECT_EQ(r->header().legacy_number_of_points, 1000u);
    EXPECT_EQ(r->header().number_of_points, 1000u);
  }
  {
    auto r = LasReader::open(fixture("crs/utm16-navd88-compound-wkt-in-evlr-las14.las"));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->header().evlrs.size(), 1u);
    const Vlr& e = r->header().evlrs[0];
    EXPECT_EQ(e.user_id, "LASF_Projection");
    EXPECT_EQ(e.record_id, 2112);
    EXPECT_TRUE(e.extended);
    EXPECT_NE(std::string(e.data.begin(), e.data.end()).find("COMPD_CS["), std::string::npos);
  }
  {
    auto r = LasReader::open(fixture("las/1.2_0.las"));
    ASSERT_TRUE(r) << r.error().message;
    const auto& v = r->header().vlrs;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].user_id, "LASF_Projection");
    EXPECT_EQ(v[0].record_id, 34735);
    EXPECT_FALSE(v[0].extended);
  }
  {
    // Two bytes between the header and the point data are kept.
    auto r = LasReader::open(fixture("laz-pointwise/1.2-with-color.las"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->header().vlr_padding.size(), 2u);
  }
}

// Uncompressed fixtures covering point formats 0 to 10.
const char* const kPlainFiles[] = {
    "las/1.2_0.las",
    "las/1.2_1.las",
    "las/1.2_2.las",
    "las/1.2_3.las",
    "laz-pointwise/fmt4-las13.las",
    "laz-pointwise/simple1_3.las",
    "laz-pointwise/fmt5-las13.las",
    "laz-layered/test1_4.las",
    "laz-layered/rand6-las14.las",
    "laz-layered/rand7-eb2-las14.las",
    "laz-layered/rand8-eb2-las14.las",
    "laz-layered/fmt9-las14.las",
    "laz-layered/fmt10-las14.las",
    "laz-layered/fmt10-eb3-las14.las",
    "las/extrabytes-1.4.las",
    "las/unregistered_extra_bytes.las",
    "las/gps-time-nan.las",
    "crs/5points_14.las",
};

TEST(LasPointTest, RawRecordsRoundTripByteForByte) {
  for (const char* path : kPlainFiles) {
    SCOPED_TRACE(path);
    auto reader = LasReader::open(fixture(path));
    ASSERT_TRUE(reader) << reader.error().message;
    const LasHeader& h = reader->header();
    std::vector<std::uint8_t> raw(h.point_format.record_length());
    std::vector<std::uint8_t> back(raw.size());
    std::uint64_t n = 0;
    while (true) {
      auto got = reader->read_raw(raw.data());
      ASSERT_TRUE(got) << got.error().message;
      if (!*got) break;
      auto point = point_from_raw(raw, h);
      ASSERT_TRUE(point) << point.error().message;
      std::fill(back.begin(), back.end(), 0xAB);
      auto w = point_to_raw(*point, h, back.data());
      ASSERT_TRUE(w) << "point " << n << ": " << w.error().message;
      ASSERT_EQ(raw, back) << "point " << n;
      ++n;
    }
    EXPECT_EQ(n, h.number_of_points);
  }
}

TEST(LasPointTest, DecodesFieldsOfKnownRecords) {
  auto reader = LasReader::open(fixture("laz-layered/fmt10-eb3-las14.las"));
  ASSERT_TRUE(reader) << reader.error().message;
  // next() yields an optional around an Expected: empty at the end, otherwise a point or an error.
  // `first && *first` therefore needs a value that is also a point, and the message line handles
  // both ways it can fail.
  auto first = reader->next();
  ASSERT_TRUE(first && *first) << (first ? first->error().message : "end");
  const Point& p = **first;
  const LasHeader& h = reader->header();
  EXPECT_TRUE(p.matches(h.point_format));
  EXPECT_EQ(p.extra_bytes.size(), 3u);
  ASSERT_TRUE(p.gps_time && p.color && p.nir && p.waveform);
  // Only lower and range bounds are checked here, so the test does not pin the exact decoded
  // values of the record.
  EXPECT_GE(*p.gps_time, 301234567.125);
  // The first point's X must lie within the header's bounds, and its return number must lie in
  // 1..number_of_returns.
  EXPECT_GE(p.x, h.bounds.min.x);
  EXPECT_LE(p.x, h.bounds.max.x);
  EXPECT_GE(p.return_number, 1);
  EXPECT_LE(p.return_number, p.number_of_returns);

  // A NaN GPS time in a record is passed through as NaN rather than refused or replaced.
  auto nan_reader = LasReader::open(fixture("las/gps-time-nan.las"));
  ASSERT_TRUE(nan_reader);
  auto nan_point = nan_reader->next();
  ASSERT_TRUE(nan_point && *nan_point);
  ASSERT_TRUE((*nan_point)->gps_time);
  EXPECT_TRUE(std::isnan(*(*nan_point)->gps_time));
}

// Each file's sequence gives its points, then at most one error, then nothing. The first two files
// announce 1065 points but hold 0 and 1064 records, so the error names how many whole records the
// file had.
TEST(LasPointTest, PointSequenceReportsShortDataAndEnds) {
  struct Case {
    const char* path;
    std::uint64_t points;
    const char* error;  // the one error that ends the sequence, if any
  } cases[] = {
      {"las/1.2-no-points.las", 0, "the file ends after 0 point records"},
      {"las/1.2-with-color-clipped.las", 1064, "the file ends after 1064 point records"},
      {"las/no-points.las", 0, nullptr},
      {"laz-pointwise/1.2-with-color.las", 1065, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reader = LasReader::open(fixture(c.path));
    ASSERT_TRUE(reader) << reader.error().message;
    std::uint64_t points = 0, errors = 0;
    // An error item is counted but does not end the loop; only an empty optional does. A second
    // error, or a point after the error, would therefore show up in the counts.
    while (auto item = reader->next()) {
      if (*item) {
        ++points;
      } else {
        ++errors;
        ASSERT_NE(c.error, nullptr);
        EXPECT_EQ(item->error().message, c.error);
      }
    }
    EXPECT_EQ(points, c.points);
    EXPECT_EQ(errors, c.error ? 1u : 0u);
    // Once the sequence has ended, further calls keep returning an empty optional.
    EXPECT_FALSE(reader->next().has_value());
  }
}

// Each of these fails at open, before any point is read. Only a part of each message is compared,
// because the rest carries text from the decoder or the operating system.
TEST(LasReaderTest, DamagedFilesGiveErrors) {
  struct Case {
    const char* path;
    const char* message;  // a part of the expected message
  } cases[] = {
      {"las/garbage_nVariableLength.las", "failed to fill whole buffer"},
      {"las/bad_vlr_count.las", "failed to fill whole buffer"},
      {"broken/laz-pw-laszip-vlr-renamed.laz", "laszip vlr not found"},
      {"copc/does-not-exist.laz", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A missing file is also reported through the Expected returned by open, not by an exception.
    auto reader = LasReader::open(fixture(c.path));
    ASSERT_FALSE(reader);
    EXPECT_NE(reader.error().message.find(c.message), std::string::npos) << reader.error().message;
  }
}

// Header bytes of a small LAS 1.4 file, edited per case below.
std::vector<std::uint8_t> las14_bytes() { return slurp(fixture("crs/5points_14.las")); }

// Copies v's bytes over the vector starting at offset `at`. The range at..at+sizeof(T) must lie
// inside the vector.
template <class T>
void put(std::vector<std::uint8_t>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Each case edits one field of a copy of a LAS 1.4 fixture, writes it out and expects open to fail
// with a message containing the given text. The offsets are those of the header fields the
// messages name: for example, 104 holds the point format byte, 105 the record length and 94 the
// header size. The "huge VLR count" case gives an empty text, which every message contains, so it
// only checks that open fails.
TEST(LasReaderTest, HeaderFieldErrorsHaveTheirMessages) {
  struct Case {
    const char* name;
    void (*edit)(std::vector<std::uint8_t>&);
    const char* message;
  } cases[] = {
      {"signature", [](auto& b) { b[0] = 'X'; }, "the file signature is not 'LASF': XASF"},
      {"format 11", [](auto& b) { b[104] = 11; }, "invalid format number: 11"},
      {"format 127", [](auto& b) { b[104] = 127; }, "invalid format number: 127"},
      {"bit 6 alone", [](auto& b) { b[104] = 0x46; }, "invalid format number: 70"},
      {"record too short", [](auto& b) { put<std::uint16_t>(b, 105, 29); },
       "the point data record length 29 is shorter than the 30 bytes of point format 6"},
      {"version 2.0", [](auto& b) { b[24] = 2; }, "unsupported LAS version: 2.4"},
      {"header size", [](auto& b) { put<std::uint16_t>(b, 94, 100); },
       "the header size 100 is smaller"},
      {"huge VLR count", [](auto& b) { put<std::uint32_t>(b, 100, 0xFFFFFFFFu); }, ""},
      {"EVLR past end",
       [](auto& b) {
         // The start of the first EVLR is set to 2^30, which is 1073741824, far beyond this small
         // file. Five EVLRs are claimed, so the reader has to go and look for them.
         put<std::uint64_t>(b, 235, 1u << 30);
         put<std::uint32_t>(b, 243, 5);
       },
       "the start of the first EVLR (1073741824) is not inside the file"},
      {"huge EVLR",
       [](auto& b) {
         // An EVLR at the end of the file that claims 2^62 bytes of data.
         const std::size_t at = b.size();
         // Zero bytes of kEvlrHeaderSize are appended as an EVLR header at the old end of the
         // file. Its 8-byte data length at offset 20 is set to 2^62, and the header's EVLR start
         // and count are pointed at it. The reader therefore reaches the record and fails reading
         // past the end.
         b.resize(at + kEvlrHeaderSize, 0);
         put<std::uint64_t>(b, at + 20, std::uint64_t{1} << 62);
         put<std::uint64_t>(b, 235, at);
         put<std::uint32_t>(b, 243, 1);
       },
       "failed to fill whole buffer"},
      {"cut in header", [](auto& b) { b.resize(200); }, "failed to fill whole buffer"},
      {"cut in VLRs", [](auto& b) { b.resize(500); }, "failed to fill whole buffer"},
  };
  // All cases share one temporary name, which is written before each open and removed after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = las14_bytes();
    c.edit(bytes);
    const std::string path = temp_path("edit.las");
    spit(path, bytes);
    auto reader = LasReader::open(path);
    // The file is removed before the assertions, because a failing ASSERT returns from the test
    // and would otherwise leave it behind.
    std::remove(path.c_str());
    ASSERT_FALSE(reader);
    EXPECT_NE(reader.error().message.find(c.message), std::string::npos) << reader.error().message;
  }
}

// Every prefix length is tried. A cut file either fails at open or, once open, gives as many items
// (points and errors together) as its header announces.
TEST(LasReaderTest, EveryTruncationIsAnErrorOrAShortSequence) {
  const auto whole = slurp(fixture("laz-layered/1_4_w_evlr.las"));
  const std::string path = temp_path("cut.las");
  // Steps of 7 run through the header and VLRs (this file's point data starts at byte 2305): 2394,
  // then 2401. After that, steps of 997 run through the points: 3398, 4395 and so on.
  for (std::size_t len = 0; len < whole.size(); len += (len < 2400 ? 7 : 997)) {
    spit(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + len));
    auto reader = LasReader::open(path);
    if (!reader) continue;  // the header, VLRs or EVLRs are cut
    std::uint64_t items = 0;
    while (reader->next()) ++items;
    // next() returning an empty optional ends the count, so a reader that never ends would hang
    // this loop.
    EXPECT_EQ(items, reader->header().number_of_points);
  }
  // One path is reused for every length and removed once at the end.
  std::remove(path.c_str());
}

// Compressed files and the uncompressed files holding the same records: the
// records must come out byte for byte.
void expect_same_records(const char* laz_path, const char* las_path) {
  // The compressed and plain readers are read in lockstep: both must report the end on the same
  // call, and every record must match byte for byte. Counts and record lengths are compared first,
  // so the buffers fit both files.
  SCOPED_TRACE(laz_path);
  auto laz = LasReader::open(fixture(laz_path));
  ASSERT_TRUE(laz) << laz.error().message;
  auto las = LasReader::open(fixture(las_path));
  ASSERT_TRUE(las) << las.error().message;
  ASSERT_EQ(laz->header().number_of_points, las->header().number_of_points);
  ASSERT_EQ(laz->header().point_format.record_length(), las->header().point_format.record_length());
  std::vector<std::uint8_t> ra(las->header().point_format.record_length());
  std::vector<std::uint8_t> rb(ra.size());
  std::uint64_t n = 0;
  while (true) {
    auto a = laz->read_raw(ra.data());
    auto b = las->read_raw(rb.data());
    ASSERT_TRUE(a) << "point " << n << ": " << a.error().message;
    ASSERT_TRUE(b);
    // Both reads must agree on whether a record came, so a LAZ stream that ends early or runs long
    // fails here.
    ASSERT_EQ(*a, *b);
    if (!*a) break;
    ASSERT_EQ(ra, rb) << "point " << n;
    ++n;
  }
  EXPECT_EQ(n, las->header().number_of_points);
}

// The pairs cover both fixture folders, point formats 0 to 10, extra bytes, an empty file and
// files split into several chunks.
TEST(LasReaderTest, LazFilesStreamTheRecordsOfTheirReferences) {
  const char* const pairs[][2] = {
      {"laz-pointwise/point10-1.0.laz", "laz-pointwise/point10-1.0.las"},
      {"laz-pointwise/point10.las.laz", "laz-pointwise/point10.las"},
      {"laz-pointwise/point-time.las.laz", "laz-pointwise/point-time.las"},
      {"laz-pointwise/point-color.las.laz", "laz-pointwise/point-color.las"},
      {"laz-pointwise/1.2-with-color-chunk100.laz", "laz-pointwise/1.2-with-color.las"},
      {"laz-pointwise/extrabytes.laz", "laz-pointwise/extrabytes.las"},
      {"laz-pointwise/fmt4-las13.laz", "laz-pointwise/fmt4-las13.las"},
      {"laz-pointwise/fmt5-las13-chunk100.laz", "laz-pointwise/fmt5-las13.las"},
      {"laz-pointwise/no-points-1.3.laz", "laz-pointwise/no-points-1.3.las"},
      {"laz-layered/test1_4-chunk250.laz", "laz-layered/test1_4.las"},
      {"laz-layered/1_4_w_evlr.laz", "laz-layered/1_4_w_evlr.las"},
      {"laz-layered/rand7-eb2-las14.laz", "laz-layered/rand7-eb2-las14.las"},
      {"laz-layered/rand8-eb2-las14-chunk3000.laz", "laz-layered/rand8-eb2-las14.las"},
      {"laz-layered/fmt9-las14-chunk120.laz", "laz-layered/fmt9-las14.las"},
      {"laz-layered/fmt10-eb3-las14-chunk100.laz", "laz-layered/fmt10-eb3-las14.las"},
  };
  // Each pair runs in its own helper call, whose SCOPED_TRACE names the compressed file.
  for (const auto& pair : pairs) expect_same_records(pair[0], pair[1]);
}

// A copy of a fixture with another point count in its header: the legacy
// 32-bit count (LAS 1.0-1.3) or the 64-bit one (1.4), optionally cut after
// `keep_records` records.
std::string recounted(const char* rel, const std::string& name, std::uint64_t count,
                      std::int64_t keep_records = -1) {
  // The offset to the point data (byte 96) and the record length (byte 105) are read first,
  // because together they place the cut. For example, crs/100-points.las with one record kept is
  // cut to 227 + 1 × 34 = 261 bytes.
  auto bytes = slurp(fixture(rel));
  std::uint32_t offset;
  std::uint16_t length;
  std::memcpy(&offset, bytes.data() + 96, 4);
  std::memcpy(&length, bytes.data() + 105, 2);
  // Byte 25 is the minor version. LAS 1.4 files get the new count in their 64-bit field at 247;
  // older ones get it in the 32-bit field at 107, where a count above 2^32-1 would be cut to its
  // low 32 bits.
  if (bytes[25] >= 4) {
    std::memcpy(bytes.data() + 247, &count, 8);
  } else {
    const auto legacy = static_cast<std::uint32_t>(count);
    std::memcpy(bytes.data() + 107, &legacy, 4);
  }
  // A negative `keep_records` leaves the length unchanged.
  if (keep_records >= 0) bytes.resize(offset + static_cast<std::size_t>(keep_records) * length);
  // The copy is written under `name` in the shared folder and stays there for the rest of the run,
  // so each call needs its own name.
  const std::string path = temp_path(name);
  spit(path, bytes);
  return path;
}

// Each case expects a number of good points between the two bounds. It then expects either no
// error and every announced point, or exactly one error whose message contains the given part. An
// empty part accepts any message.
TEST(LasReaderTest, ReadingEndsAtTheFirstPointThatCannotBeRead) {
  struct Case {
    std::string path;
    std::uint64_t good_at_least;  // points before the damage
    std::uint64_t good_at_most;
    const char* error_part;  // nullptr: every announced point reads
  };
  // The recounted plain file announces 4294967295 points but keeps one record, so the file's end
  // stops reading after 1. The recounted LAZ file announces 6e18 points against a table of 4
  // chunks, so the table stops it.
  const Case cases[] = {
      {fixture("broken/laz-layered-truncated-in-chunk2.laz"), 250, 250, "runs past the point data"},
      {fixture("broken/laz-pw-truncated-in-last-chunk.laz"), 1000, 1064, ""},
      {fixture("broken/laz-pw-point-count-too-large.laz"), 1065, 1065, "fewer points"},
      // A damaged table around intact chunks of fixed size is no loss.
      {fixture("broken/laz-pw-chunk-table-garbage.laz"), 1065, 1065, nullptr},
      // Counts no file can hold: the file, or the chunk table, ends the reading.
      {recounted("crs/100-points.las", "one_of_4g.las", 0xFFFFFFFFu, 1), 1, 1,
       "the file ends after 1 point records"},
      {recounted("laz-layered/test1_4-chunk250.laz", "6e18.laz", 6000000000000000000u), 1000, 1000,
       "the chunk table lists 4 chunks, fewer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reader = LasReader::open(c.path);
    ASSERT_TRUE(reader) << reader.error().message;
    std::uint64_t good = 0;
    std::optional<std::string> error;
    while (auto item = reader->next()) {
      // An item after the error fails at once, so the error must be the last thing the sequence
      // gives.
      ASSERT_FALSE(error) << "an item after the error";
      if (*item) {
        ++good;
      } else {
        error = item->error().message;
      }
    }
    EXPECT_GE(good, c.good_at_least);
    EXPECT_LE(good, c.good_at_most);
    if (c.error_part == nullptr) {
      // With no error, the good points must equal the header count, not merely fall between the
      // bounds.
      EXPECT_FALSE(error) << *error;
      EXPECT_EQ(good, reader->header().number_of_points);
    } else {
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(c.error_part), std::string::npos) << *error;
      // The failed point's own position.
      EXPECT_EQ(reader->position(), good + 1);
    }
    // After the error, the reader stays at its end.
    EXPECT_FALSE(reader->next());
  }
}

// `path` rewritten with its chunk-table offset pointing at itself, as a LAZ
// writer that never finished leaves it.
std::string without_table(const std::string& path) {
  // The offset to the point data is read from byte 96 and written as an 8-byte value at that same
  // offset, where a LAZ file's point data begins. The file at `path` is changed in place, so
  // callers pass a copy made by recounted.
  auto bytes = slurp(path);
  std::uint32_t offset;
  std::memcpy(&offset, bytes.data() + 96, 4);
  const std::uint64_t self = offset;
  std::memcpy(bytes.data() + offset, &self, 8);
  spit(path, bytes);
  return path;
}

// The records of every block of a reader, decoded as the conversion does, and
// the error that ended them.
std::pair<std::uint64_t, std::optional<std::string>> read_blocks(const LasReader& reader) {
  // All blocks are decoded with one decoder. After each call, out's size divided by the record
  // length is added to the count, including after the failing call, and the first failure ends the
  // walk with its message.
  std::uint64_t records = 0;
  auto decoder = reader.block_decoder();
  std::vector<std::uint8_t> out;
  for (const PointBlock& b : reader.blocks()) {
    auto r = decoder->decode(b, out);
    // Every block's output is counted, so the total is the number of records delivered before the
    // first error.
    records += out.size() / reader.header().point_format.record_length();
    if (!r) return {records, r.error().message};
  }
  return {records, std::nullopt};
}

// Where a compressed file states its own point count, a header announcing
// fewer points is an error naming both counts, never a result without the last
// points: at open when the chunk table tells, otherwise at the header's last
// point, in sequence and in blocks alike. A count the file does not
// contradict stands, as does every count of a plain LAS file.
TEST(LasReaderTest, AHeaderAnnouncingFewerPointsThanTheChunksHoldIsAnError) {
  // Each case either fails at open with its exact message, or opens and then fails at one point
  // with its exact message, or reads every announced point.
  struct Case {
    std::string path;
    const char* open_error;      // nullptr: opens
    const char* read_error;      // nullptr: every announced point reads
    std::uint64_t fails_at = 0;  // the point that fails; 0: the header's last
  };
  const char* pointwise = "laz-pointwise/1.2-with-color-chunk100.laz";  // 11 chunks of 100
  // With 4 chunks of 250, a count of 999 or 751 ends inside chunk 4, whose stated 250 points make
  // 1000. A count of 750 ends exactly at chunk 3's end and leaves chunk 4 unread, so only "at
  // least 751" is known. In the same way, 1000 in the 11-chunk point-wise file leaves the 11th
  // chunk unread.
  const Case cases[] = {
      // Layered chunks state their own counts; the last one holds 250.
      {recounted("laz-layered/test1_4-chunk250.laz", "999.laz", 999),
       "the header announces 999 points, the chunks hold 1000", nullptr},
      {recounted("laz-layered/test1_4-chunk250.laz", "751.laz", 751),
       "the header announces 751 points, the chunks hold 1000", nullptr},
      // Without the table the last chunk's own count tells, when it is reached.
      {without_table(recounted("laz-layered/test1_4-chunk250.laz", "999-no-table.laz", 999)),
       nullptr, "the header announces 999 points, the chunks hold 1000", 751},
      // Whole chunks left unread.
      {recounted("laz-layered/test1_4-chunk250.laz", "750.laz", 750),
       "the header announces 750 points, the chunks hold at least 751", nullptr},
      {recounted(pointwise, "1000.laz", 1000),
       "the header announces 1000 points, the chunks hold at least 1001", nullptr},
      // Point-wise chunks: the last one's data goes on past the header's last point.
      {recounted(pointwise, "1064.laz", 1064), nullptr,
       "the header announces 1064 points, the chunks hold 1065"},
      {recounted(pointwise, "1001.laz", 1001), nullptr,
       "the header announces 1001 points, the chunks hold 1065"},
      {recounted("laz-pointwise/fmt3-las12-40k.laz", "39999.laz", 39999), nullptr,
       "the header announces 39999 points, the chunks hold 40000"},
      // Without the table the last chunk read must still end where the point
      // data does (here, the end of the file).
      {recounted("broken/laz-pw-writer-interrupted.laz", "no-table.laz", 1064), nullptr,
       "the point data does not end where chunk 10 ends (at byte 20626): the file is damaged, or "
       "holds more points than its header counts"},
      {recounted("broken/laz-pw-writer-interrupted.laz", "no-table-1000.laz", 1000), nullptr,
       "the point data does not end where chunk 9 ends (at byte 19401): the file is damaged, or "
       "holds more points than its header counts"},
      // Nothing tells a plain file's end.
      {recounted("crs/100-points.las", "99.las", 99), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reader = LasReader::open(c.path);
    if (c.open_error) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message, c.open_error);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().message;
    const std::uint64_t announced = reader->header().number_of_points;
    // For the 999 file without its table, chunk 4 starts at point 751, and only there does its
    // count of 250 show 1000 points. So fails_at is 751, with 750 good points before it.
    const std::uint64_t fails_at = c.fails_at != 0 ? c.fails_at : announced;
    // A second reader on the same file walks the blocks, so the block check and the point sequence
    // each start from a freshly opened state.
    auto blocks = LasReader::open(c.path);
    ASSERT_TRUE(blocks);
    // When the reader lists no blocks, only the point sequence below is checked.
    if (!blocks->blocks().empty()) {
      const auto [records, error] = read_blocks(*blocks);
      if (c.read_error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.read_error);
        // The block path must deliver every point before the failing one and no more, just as the
        // sequence does.
        EXPECT_EQ(records, fails_at - 1);
      } else {
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(records, announced);
      }
    }
    std::uint64_t good = 0;
    std::optional<std::string> error;
    while (auto item = reader->next()) {
      if (*item) {
        ++good;
      } else {
        error = item->error().message;
      }
    }
    if (c.read_error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, c.read_error);
      // position() is the 1-based number of the point that failed: 751 in the no-table case, or
      // the announced count otherwise.
      EXPECT_EQ(reader->position(), fails_at);
      EXPECT_EQ(good, fails_at - 1);
    } else {
      EXPECT_FALSE(error) << *error;
      EXPECT_EQ(good, announced);
    }
  }
}

// Every coordinate is a record's integer times the scale plus the offset: a
// scale of 0 or one that is not finite, or an offset that is not finite, is
// refused with the header, naming the axis and the value.
TEST(LasReaderTest, ScalesAndOffsetsThatMakeNoCoordinateAreRefused) {
  // Each axis is tried with 0, -0, NaN and both infinities as a scale, and with only the three
  // non-finite values as an offset: 3 × (5 + 3) = 24 cases. The expected text prints each value
  // the way the message does, including "-0" and "NaN".
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const char* axes[] = {"X", "Y", "Z"};
  for (int axis = 0; axis < 3; ++axis) {
    for (const auto& [value, text] :
         {std::pair{0.0, "0"}, std::pair{-0.0, "-0"}, std::pair{nan, "NaN"}, std::pair{inf, "inf"},
          std::pair{-inf, "-inf"}}) {
      for (const bool is_scale : {true, false}) {
        // An offset of 0 is a fine one.
        if (!is_scale && std::isfinite(value)) continue;
        const std::string expected = std::string("invalid ") + (is_scale ? "scale" : "offset") +
                                     " for " + axes[axis] + ": " + text;
        SCOPED_TRACE(expected);
        auto bytes = las14_bytes();
        // The scale of axis a is at byte 131 + 8a and its offset at 155 + 8a, so the Y scale is at
        // 139 and the Z offset at 171.
        put<double>(bytes, (is_scale ? 131 : 155) + 8 * axis, value);
        const std::string path = temp_path("transform.las");
        spit(path, bytes);
        auto reader = LasReader::open(path);
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().message, expected);
      }
    }
  }
  // Tiny and negative scales still make coordinates.
  for (const double scale : {1e-300, -0.01}) {
    auto bytes = las14_bytes();
    // Byte 139 is the Y scale; 1e-300 and -0.01 are both finite and not zero, so the file must
    // still open.
    put<double>(bytes, 139, scale);
    const std::string path = temp_path("transform.las");
    spit(path, bytes);
    EXPECT_TRUE(LasReader::open(path)) << scale;
  }
}

// Every position of a damaged file gives its reference record or an error,
// never a record that differs: a decoder that turns damaged bytes into points
// without a word fails here. Where the damage takes points away, an error must
// come, and every point before the damage must arrive intact.
TEST(LasReaderTest, DamagedLazFilesGiveTheirIntactPointsThenErrors) {
  // Each damaged file names the reference file that holds its intact records, the first position
  // where damage may show, and whether an error has to come.
  struct Case {
    const char* path;
    const char* reference;
    std::uint64_t intact;  // positions before the damage
    bool points_lost;      // the damage takes points away: an error must come
  };
  const Case cases[] = {
      // Cut inside the last of 11 chunks (points 1000-1064).
      {"broken/laz-pw-truncated-in-last-chunk.laz", "laz-pointwise/1.2-with-color.las", 1000, true},
      // The header announces 100 points more than the 11 chunks hold.
      {"broken/laz-pw-point-count-too-large.laz", "laz-pointwise/1.2-with-color.las", 1065, true},
      // Only the chunk table is overwritten; every point is still there.
      {"broken/laz-pw-chunk-table-garbage.laz", "laz-pointwise/1.2-with-color.las", 0, false},
      // Cut inside chunk 2 of 4 (points 250-499); chunks 3 and 4 are gone.
      {"broken/laz-layered-truncated-in-chunk2.laz", "laz-layered/test1_4.las", 250, true},
      // Chunk 2's Z layer claims to run far past the file.
      {"broken/laz-layered-layer-size-huge.laz", "laz-layered/test1_4.las", 250, true},
  };
  // The damaged file and its reference are read in lockstep. Every record the damaged file gives
  // must equal the reference record at the same position, and a record beyond the reference's
  // count fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reader = LasReader::open(fixture(c.path));
    ASSERT_TRUE(reader) << reader.error().message;
    auto reference = LasReader::open(fixture(c.reference));
    ASSERT_TRUE(reference) << reference.error().message;
    const std::uint64_t reference_points = reference->header().number_of_points;
    const std::size_t length = reference->header().point_format.record_length();
    ASSERT_EQ(reader->header().point_format.record_length(), length);

    std::vector<std::uint8_t> got(length), want(length);
    std::uint64_t position = 0, errors = 0;
    std::optional<std::uint64_t> first_error;
    while (true) {
      auto read = reader->read_raw(got.data());
      // Only a successful read that reports no record ends the loop. An error is an item of its
      // own, and it takes a position.
      if (read && !*read) break;
      // position can never reach the header's count inside the loop, so a reader whose sequence
      // never ends fails here instead of hanging the test.
      ASSERT_LT(position, reader->header().number_of_points) << "the sequence does not end";
      const bool has_reference = position < reference_points;
      if (has_reference) {
        // The reference is advanced on error items too, which keeps the positions of both files
        // aligned.
        ASSERT_TRUE(*reference->read_raw(want.data()));
      }
      if (!read) {
        ++errors;
        if (!first_error) first_error = position;
      } else {
        ASSERT_TRUE(has_reference) << "a point at " << position << " that the file does not hold";
        ASSERT_EQ(got, want) << "point " << position << " differs from its reference";
      }
      ++position;
    }
    // The first error ends the sequence; without one it runs to the count.
    EXPECT_EQ(position, first_error ? *first_error + 1 : reader->header().number_of_points);
    if (first_error) {
      // Damage must not surface before the intact positions; an earlier error would mean good
      // records were lost.
      EXPECT_GE(*first_error, c.intact);
    }
    if (c.points_lost) {
      EXPECT_GT(errors, 0u);
    } else {
      EXPECT_EQ(errors, 0u);
    }
  }

  // An unknown item type is refused when the file is opened.
  auto unknown_item = LasReader::open(fixture("broken/broken_type.laz"));
  ASSERT_FALSE(unknown_item);
  EXPECT_FALSE(unknown_item.error().message.empty());
}

// The EVLR count is raised to 2 while the file holds one. Strict mode fails the whole header,
// whereas lenient mode keeps the one EVLR read before the failure.
TEST(LasReaderTest, LenientEvlrsKeepThoseReadBeforeAFailure) {
  auto bytes = slurp(fixture("crs/utm16-navd88-compound-wkt-in-evlr-las14.las"));
  // Byte 243 holds the number of EVLRs in a LAS 1.4 header.
  put<std::uint32_t>(bytes, 243, 2);  // a second EVLR that is not there
  const std::string path = temp_path("evlr.las");
  spit(path, bytes);
  auto file = InputFile::open(path);
  ASSERT_TRUE(file);
  {
    BufferedReader reader(*file);
    // Each mode reads through its own BufferedReader over the same open file.
    EXPECT_FALSE(read_header(reader, EvlrMode::Strict));
  }
  {
    BufferedReader reader(*file);
    auto h = read_header(reader, EvlrMode::Lenient);
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->evlrs.size(), 1u);
  }
  std::remove(path.c_str());
}

// For every fixture, read_raw_header followed by serialize_raw_header must reproduce exactly the
// first header_size bytes of the file, including any padding beyond the standard block.
TEST(LasHeaderTest, RawHeaderBlocksRoundTripByteForByte) {
  for (const auto& row : kFixtures) {
    SCOPED_TRACE(row.path);
    const auto bytes = slurp(fixture(row.path));
    auto file = InputFile::open(fixture(row.path));
    ASSERT_TRUE(file);
    BufferedReader reader(*file);
    auto raw = read_raw_header(reader);
    ASSERT_TRUE(raw) << raw.error().message;
    const auto out = serialize_raw_header(*raw);
    ASSERT_EQ(out.size(), raw->header_size);
    // Only out's range is compared, and the file is at least that long because the header was read
    // from it.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
  }
}

// Records are copied through a LasWriter created from the reader's header. The written file is
// then reopened, and its header and records are compared with the input's.
TEST(LasWriterTest, WrittenFilesReadBackWithTheSameHeaderRecordsAndPoints) {
  for (const char* path :
       {"laz-layered/1_4_w_evlr.las", "las/lots_of_vlr.las", "laz-pointwise/fmt5-las13.las",
        "laz-pointwise/1.2-with-color.las", "laz-layered/fmt10-eb3-las14.las"}) {
    SCOPED_TRACE(path);
    auto in = LasReader::open(fixture(path));
    ASSERT_TRUE(in) << in.error().message;
    const std::string out_path = temp_path("copy.las");
    auto writer = LasWriter::create(out_path, in->header());
    ASSERT_TRUE(writer) << writer.error().message;
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> raw(in->header().point_format.record_length());
    while (true) {
      auto got = in->read_raw(raw.data());
      ASSERT_TRUE(got) << got.error().message;
      if (!*got) break;
      records.push_back(raw);
      auto w = writer->write_raw(raw.data());
      ASSERT_TRUE(w) << w.error().message;
    }
    ASSERT_TRUE(writer->close());

    auto back = LasReader::open(out_path);
    ASSERT_TRUE(back) << back.error().message;
    const LasHeader& a = in->header();
    LasHeader b = back->header();
    // The legacy counts are derived on writing (zero for formats 6-10 in LAS 1.4).
    b.legacy_number_of_points = a.legacy_number_of_points;
    b.legacy_number_of_points_by_return = a.legacy_number_of_points_by_return;
    // The EVLR start is taken from the input as well, so the whole-header comparison below does
    // not depend on where the writer placed the EVLRs.
    b.start_of_first_evlr = a.start_of_first_evlr;
    EXPECT_EQ(b.number_of_points, a.number_of_points);
    EXPECT_EQ(b.number_of_points_by_return, a.number_of_points_by_return);
    EXPECT_EQ(b.vlrs, a.vlrs);
    EXPECT_EQ(b.evlrs, a.evlrs);
    EXPECT_EQ(b.point_format, a.point_format);
    // Bounds are those of the points written; the fixtures' headers agree
    // with their points to within their scale.
    EXPECT_NEAR(b.bounds.min.x, a.bounds.min.x, a.scale.x);
    EXPECT_NEAR(b.bounds.max.z, a.bounds.max.z, a.scale.z);
    b.bounds = a.bounds;
    // Once those fields are copied over, whole-header equality covers the rest: version,
    // transforms, VLR and header padding, header size and offset to the point data.
    EXPECT_TRUE(b == a);
    for (const auto& rec : records) {
      auto got = back->read_raw(raw.data());
      ASSERT_TRUE(got && *got);
      ASSERT_EQ(raw, rec);
    }
    std::remove(out_path.c_str());
  }
}

// 0x83 and 0xC3 both give format 3 marked as compressed. Bytes without bit 7 that name no defined
// format are refused, and the message prints the byte in decimal, so 0x46 appears as 70.
TEST(LasPointFormatTest, FormatBytesAndDebugText) {
  struct Case {
    std::uint8_t byte;
    int id;
    bool compressed;
    int length;
  } ok[] = {{0, 0, false, 20},   {1, 1, false, 28},    {2, 2, false, 26},   {3, 3, false, 34},
            {4, 4, false, 57},   {5, 5, false, 63},    {6, 6, false, 30},   {7, 7, false, 36},
            {8, 8, false, 38},   {9, 9, false, 59},    {10, 10, false, 67}, {0x83, 3, true, 34},
            {0xC3, 3, true, 34}, {0x8A, 10, true, 67}, {0x8B, 0, true, 20}, {0xFF, 0, true, 20}};
  for (const auto& c : ok) {
    auto f = PointFormat::from_byte(c.byte);
    ASSERT_TRUE(f) << int(c.byte);
    EXPECT_EQ(f->id, c.id);
    EXPECT_EQ(f->compressed, c.compressed);
    EXPECT_EQ(f->record_length(), c.length);
  }
  // Each refused byte's message must be exactly the prefix followed by the byte's decimal value.
  for (std::uint8_t bad : {11, 12, 63, 64, 70, 127}) {
    auto f = PointFormat::from_byte(bad);
    ASSERT_FALSE(f) << int(bad);
    EXPECT_EQ(f.error().message, "invalid format number: " + std::to_string(bad));
  }
  auto f7 = PointFormat::from_id(7);
  ASSERT_TRUE(f7);
  f7->extra_bytes = 2;
  f7->compressed = true;
  // The debug text lists the format's flags and extra-byte count in a fixed order. The
  // point-writing error below searches for its start.
  EXPECT_EQ(f7->debug(),
            "Format { has_gps_time: true, has_color: true, is_extended: true, has_waveform: "
            "false, has_nir: false, extra_bytes: 2, is_compressed: true }");
  EXPECT_EQ(PointFormat::from_id(2)->display(), "point format 2");
}

// inverse maps a coordinate to the stored integer, (value - offset) / scale, rounding halves away
// from zero: -2.5 gives -3 and 2.5 gives 3. 1.005 / 0.01 falls just under 100.5 and gives 100. NaN
// gives 0, and both 32-bit limits themselves fit.
TEST(LasPointTest, InverseTransformRoundsAndReportsOutOfRange) {
  struct Case {
    Transform t;
    double value;
    std::int32_t raw;
  } ok[] = {
      {{1, 0}, -2.5, -3},
      {{1, 0}, 2.5, 3},
      {{0.01, 0}, 1.005, 100},  // 1.005 / 0.01 is 100.49999999999999
      {{0.001, 500000}, 500001.2345, 1235},
      {{1, 0}, std::nan(""), 0},
      {{1, 0}, 2147483647, 2147483647},
      {{1, 0}, -2147483648.0, -2147483647 - 1},
  };
  for (const auto& c : ok) {
    auto r = c.t.inverse(c.value);
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(*r, c.raw) << c.value;
  }
  // These fall outside the 32-bit range: 30000000 / 0.01 = 3e9 is above 2147483647, and (-1e10 +
  // 1.5) / 0.001 = -9999999998500. 2147483647.5 rounds to 2147483648, one past the top. Each
  // message shows the rounded value.
  struct Bad {
    Transform t;
    double value;
    const char* message;
  } bad[] = {
      {{0.01, 0},
       30000000,
       "the transform `0.01 * x + 0` cannot be inversely applied to 3000000000"},
      {{0.001, -1.5},
       -1e10,
       "the transform `0.001 * x + -1.5` cannot be inversely applied to -9999999998500"},
      {{1, 0}, 2147483647.5, "the transform `1 * x + 0` cannot be inversely applied to 2147483648"},
  };
  for (const auto& c : bad) {
    auto r = c.t.inverse(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// A header made in memory with the given format and minor version. A scale of 0.01 makes 3e7 leave
// the 32-bit range, which the tests below use.
LasHeader header_with_format(std::uint8_t id, std::uint8_t minor) {
  LasHeader h;
  h.version_minor = minor;
  h.point_format = *PointFormat::from_id(id);
  h.scale = {0.01, 0.01, 0.01};
  return h;
}

TEST(LasPointTest, LegacyAndExtendedAttributesConvert) {
  const LasHeader legacy = header_with_format(1, 2);
  const LasHeader extended = header_with_format(6, 4);
  std::uint8_t rec[64] = {};

  // A legacy overlap point (class 12) keeps its class and gains the flag in
  // format 6; a rank of -11 degrees becomes -1833 steps of 0.006 degrees.
  const std::uint8_t legacy_rec[28] = {
      1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0x12, 0x2C, static_cast<std::uint8_t>(-11),
      7, 5, 0};
  // The legacy record decodes into the point's return fields, class, flags and scan angle that the
  // expectations list.
  auto p = point_from_raw(legacy_rec, legacy);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->return_number, 2);
  EXPECT_EQ(p->number_of_returns, 2);
  EXPECT_EQ(p->classification, 12);
  EXPECT_TRUE(p->is_overlap);
  EXPECT_TRUE(p->is_synthetic);
  EXPECT_FLOAT_EQ(p->scan_angle, -11);
  // Writing the legacy point in format 6 moves the returns, flags and class into the extended
  // layout checked at bytes 14 to 16 and 18.
  ASSERT_TRUE(point_to_raw(*p, extended, rec));
  EXPECT_EQ(rec[14], 0x22);
  EXPECT_EQ(rec[15], 0x09);  // synthetic + overlap
  EXPECT_EQ(rec[16], 12);
  std::int16_t angle;
  std::memcpy(&angle, rec + 18, 2);
  EXPECT_EQ(angle, -1833);

  // Extended attributes that a legacy record cannot hold are errors, except
  // the overlap flag, which legacy formats write as class 12.
  Point q = *p;
  q.is_overlap = false;
  q.classification = 40;
  auto r = point_to_raw(q, legacy, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "classification 40 does not fit a legacy point format");
  q.classification = 5;
  // A return number of 9 does not fit the 3-bit return field of a legacy record.
  q.return_number = 9;
  EXPECT_FALSE(point_to_raw(q, legacy, rec));
  q.return_number = 1;
  // Scanner channels exist only in the extended formats, so a channel of 2 cannot be written to a
  // legacy record.
  q.scanner_channel = 2;
  EXPECT_FALSE(point_to_raw(q, legacy, rec));
  q.scanner_channel = 0;
  q.is_overlap = true;
  ASSERT_TRUE(point_to_raw(q, legacy, rec));
  // With the overlap flag set, a legacy record stores class 12 in the low five bits of its
  // classification byte instead of class 5.
  EXPECT_EQ(rec[15] & 0x1F, 12);

  // Attributes must match the format.
  Point no_time = *p;
  // Format 6 requires a GPS time, so a point without one is refused, and the message carries the
  // format's debug text.
  no_time.gps_time.reset();
  auto m = point_to_raw(no_time, extended, rec);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message.find("Format { has_gps_time: true"), std::string::npos);

  // Coordinates leaving the 32-bit range.
  Point far = *p;
  // 3e7 / 0.01 = 3e9, which leaves the 32-bit range.
  far.x = 3e7;
  auto o = point_to_raw(far, extended, rec);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message,
            "the transform `0.01 * x + 0` cannot be inversely applied to 3000000000");
}

// All 65536 raw extended scan-angle values are decoded to degrees and encoded back. The whole
// 30-byte record must come back unchanged, so no step is lost in the degree form.
TEST(LasPointTest, EveryExtendedScanAngleSurvivesTheDegreeForm) {
  const LasHeader h = header_with_format(6, 4);
  std::uint8_t rec[30] = {};
  std::uint8_t back[30] = {};
  // int is the loop variable because an int16_t counter could never pass 32767 and the loop would
  // not end.
  for (int a = -32768; a <= 32767; ++a) {
    const auto v = static_cast<std::int16_t>(a);
    std::memcpy(rec + 18, &v, 2);
    auto p = point_from_raw(rec, h);
    ASSERT_TRUE(p);
    ASSERT_TRUE(point_to_raw(*p, h, back));
    ASSERT_EQ(0, std::memcmp(rec, back, 30)) << a;
  }
}

// set_classification refuses 12 and keeps the previous class. Every other code tried, up to 255,
// is taken as given.
TEST(LasPointTest, ClassTwelveIsRefusedAsAClass) {
  Point p;
  p.classification = 5;
  auto r = p.set_classification(12);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.classification, 5);
  for (int code : {0, 11, 13, 31, 32, 255}) {
    ASSERT_TRUE(p.set_classification(static_cast<std::uint8_t>(code)));
    EXPECT_EQ(p.classification, code);
  }
}

// Return number 0 counts the point but fills no by-return slot, while 15 fills slot 14. The bounds
// start at {0,0,0}–{1,1,1} rather than empty(), so those corners remain where no point goes beyond
// them.
TEST(LasHeaderTest, PointUpdateCountsReturnsAndWidensBounds) {
  LasHeader h = header_with_format(6, 4);
  h.bounds = {{0, 0, 0}, {1, 1, 1}};
  Point p;
  p.x = -5;
  p.y = 0.5;
  p.z = 7;
  p.return_number = 0;
  h.add_point(p);
  p.return_number = 15;
  // The NaN X leaves the bounds as they were: min.x stays -5 and max.x stays 1, as std::min and
  // std::max in LasBounds::include return their first argument when a comparison with NaN is
  // false.
  p.x = std::nan("");
  h.add_point(p);
  p.return_number = 1;
  p.y = 3;
  h.add_point(p);
  EXPECT_EQ(h.number_of_points, 3u);
  EXPECT_EQ(h.number_of_points_by_return[0], 1u);
  EXPECT_EQ(h.number_of_points_by_return[14], 1u);
  EXPECT_EQ(h.bounds, (LasBounds{{-5, 0, 0}, {1, 3, 7}}));
}

// The builder starts from a LAS 1.2 fixture's raw header. The new transforms supply the header's
// scale and offset, and the raw point count passes through to the built header unchanged.
TEST(LasHeaderTest, BuilderReplacesFormatTransformsAndRecords) {
  auto file = InputFile::open(fixture("las/1.2_3.las"));
  ASSERT_TRUE(file);
  BufferedReader reader(*file);
  auto raw = read_raw_header(reader);
  ASSERT_TRUE(raw);
  auto builder = HeaderBuilder::from_raw(*raw);
  ASSERT_TRUE(builder) << builder.error().message;
  Vlr wkt{"LASF_Projection", 2112, "", {'G', 'E', 'O', 'G'}, false, 0};
  builder->transforms({0.001, 10}, {0.001, 20}, {0.001, 30})
      .bounds({{1, 2, 3}, {4, 5, 6}})
      .vlrs({wkt});
  auto built = builder->build();
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->vlrs.size(), 1u);
  // The offset to the point data is 227 + 54 + 4: the 1.2 header, one plain VLR header, and the 4
  // data bytes of the single VLR.
  EXPECT_EQ(built->offset_to_point_data, 227u + 54u + 4u);
  EXPECT_EQ(built->header_size, 227u);
  EXPECT_EQ(built->number_of_points, 1u);  // counts pass through
  EXPECT_EQ(built->offset, (Vector3{10, 20, 30}));
  EXPECT_EQ(built->bounds.max.z, 6);

  // A format the version does not define, and a VLR too long for its header.
  auto f6 = *builder;
  f6.point_format(*PointFormat::from_id(6));
  auto e1 = f6.build();
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message, "point format 6 is not supported by LAS 1.2");
  auto big = *builder;
  // 70000 bytes cannot be stated in a plain VLR's 16-bit length, whose maximum is 65535.
  big.vlrs({Vlr{"x", 1, "", std::vector<std::uint8_t>(70000), false, 0}});
  auto e2 = big.build();
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message, "a VLR cannot hold 70000 bytes of data");

  // An undefined format number is refused as early as from_raw.
  raw->point_data_record_format = 12;
  EXPECT_FALSE(HeaderBuilder::from_raw(*raw));
}

// The serialised form is 63 bytes when extended and 57 when plain: 60- and 54-byte headers plus 3
// data bytes. The user id starts after 2 reserved bytes and is padded with zeros to 16, so byte 17
// is 0.
TEST(LasVlrTest, RecordHeadersSerialiseAndParse) {
  Vlr v{"copc", 1000, "EPT Hierarchy", {1, 2, 3}, true, 0};
  auto bytes = serialize_vlr(v);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 63u);
  EXPECT_EQ((*bytes)[2], 'c');
  EXPECT_EQ((*bytes)[17], 0);
  auto h = parse_vlr_header(*bytes, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->user_id, "copc");
  EXPECT_EQ(h->record_id, 1000);
  EXPECT_EQ(h->data_length, 3u);
  EXPECT_EQ(h->description, "EPT Hierarchy");

  v.extended = false;
  bytes = serialize_vlr(v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 57u);
  // In the plain form, the 16-bit data length sits at byte 20 and holds 3.
  EXPECT_EQ((*bytes)[20], 3);

  // A user id may hold 16 characters and a description 32. A plain VLR holds under 65536 data
  // bytes, while an extended one holds 65536.
  EXPECT_FALSE(serialize_vlr(Vlr{std::string(17, 'u'), 1, "", {}, false, 0}));
  EXPECT_FALSE(serialize_vlr(Vlr{"u", 1, std::string(33, 'd'), {}, false, 0}));
  EXPECT_FALSE(serialize_vlr(Vlr{"u", 1, "", std::vector<std::uint8_t>(65536), false, 0}));
  EXPECT_TRUE(serialize_vlr(Vlr{"u", 1, "", std::vector<std::uint8_t>(65536), true, 0}));
}

}  // namespace
}  // namespace tvx::las
