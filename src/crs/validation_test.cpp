/*
 * Tests for validate_file and validate_epsg and for the JSON form of their results. Each
 * InspectFiles test gets a scratch directory named after the test. Variant files come from
 * fixtures in two ways: write_las reuses a fixture's header with new VLRs and EVLRs and writes no
 * points, while read_bytes, put_le and write_bytes patch raw header bytes. Table-driven tests wrap
 * each case in SCOPED_TRACE so that a failure names its case. The JSON tests compare whole dumps,
 * so they pin both the key order and the null values.
 */
#include "crs/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crs/epsg_table.hpp"
#include "crs/test_records.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"

namespace tvx::crs {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<char>;

// Fixture root supplied by the build as a macro; each path below is relative to it.
const std::string kFixtures = TVX_FIXTURES_DIR;
const std::string kNoCrsWarning =
    "Warning: No CRS information found. Output may not display correctly.";

class InspectFiles : public ::testing::Test {
 protected:
  // The directory is removed before it is created, so files left by an earlier run cannot change
  // the sizes or contents a test reads.
  void SetUp() override {
    dir_ = fs::path(TVX_BINARY_DIR) / "crs_validation_test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file in binary mode; a path that cannot be opened gives an empty vector rather
  // than an error.
  static Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary ofstream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned and validated.
  std::string write_bytes(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A point-less LAS file with the header of `base` and the given records.
  std::string write_las(const std::string& name, const std::string& base,
                        std::vector<las::Vlr> vlrs, std::vector<las::Vlr> evlrs = {}) {
    // Only the fixture's header is kept (point format, scales, counts); the writer is closed
    // without any points, and the resulting file is what validate_file inspects.
    auto reader = las::LasReader::open(kFixtures + "/" + base);
    EXPECT_TRUE(reader.has_value());
    las::LasHeader header = reader->header();
    header.vlrs = std::move(vlrs);
    header.evlrs = std::move(evlrs);
    const std::string path = (dir_ / name).string();
    // EXPECT rather than ASSERT because ASSERT_* can only return from a void function; a failure
    // is reported and the path is still returned.
    auto writer = las::LasWriter::create(path, header);
    EXPECT_TRUE(writer.has_value()) << writer.error().message;
    auto closed = writer->close();
    EXPECT_TRUE(closed.has_value()) << closed.error().message;
    return path;
  }

  fs::path dir_;
};

using testing::record;

// Writes the low `width` bytes of value, least significant first, starting at b[at]; for example
// 1234 (0x04D2) with width 8 gives D2 04 00 00 00 00 00 00. The caller keeps at + width within the
// vector, because operator[] does no bounds check.
void put_le(Bytes& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST_F(InspectFiles, CrsRecordsCopcAndMessage) {
  // Minimal WKT whose own authority names EPSG 26916. It is enough for code extraction but is not
  // a full definition.
  const std::string wkt = R"(PROJCS["x",AUTHORITY["EPSG","26916"]])";
  struct Case {
    const char* name;
    std::vector<las::Vlr> vlrs;
    std::vector<las::Vlr> evlrs;
    bool is_copc, has_crs;
    std::optional<std::uint16_t> epsg;
    std::optional<std::string> message;
  };
  // User-id matching is case sensitive ("lasf_projection" and "Liblas" count for nothing). Record
  // id 2112 or 34735 counts under any user id, and LASF_Projection counts with any record id. A
  // WKT held only in an EVLR still yields the EPSG code but not hasCrs, so the warning stays. A
  // COPC record replaces the no-CRS warning with the COPC message whether or not a CRS is present.
  const Case cases[] = {
      {"geotiff parameters in lower case",
       {record("lasf_projection", 34736)},
       {},
       false,
       false,
       std::nullopt,
       kNoCrsWarning},
      {"any user id with 2112",
       {record("someone", 2112, wkt)},
       {},
       false,
       true,
       std::nullopt,
       std::nullopt},
      {"any user id with 34735",
       {record("someone", 34735)},
       {},
       false,
       true,
       std::nullopt,
       std::nullopt},
      {"liblas", {record("liblas", 1)}, {}, false, true, std::nullopt, std::nullopt},
      {"Liblas", {record("Liblas", 1)}, {}, false, false, std::nullopt, kNoCrsWarning},
      {"LASF_Projection with any id",
       {record("LASF_Projection", 9)},
       {},
       false,
       true,
       std::nullopt,
       std::nullopt},
      {"WKT", {record("LASF_Projection", 2112, wkt)}, {}, false, true, 26916, std::nullopt},
      {"WKT only in an EVLR",
       {},
       {record("LASF_Projection", 2112, wkt, "", true)},
       false,
       false,
       26916,
       kNoCrsWarning},
      {"COPC without CRS",
       {record("copc", 1, std::string(160, '\0'))},
       {},
       true,
       false,
       std::nullopt,
       "File is already in COPC format"},
      {"COPC with CRS",
       {record("copc", 1, std::string(160, '\0')), record("LASF_Projection", 2112, wkt)},
       {},
       true,
       true,
       26916,
       "File is already in COPC format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same f.las from the wontcompress3.las header, so each case sees only
    // its own records.
    const std::string path = write_las("f.las", "crs/wontcompress3.las", c.vlrs, c.evlrs);
    auto v = validate_file(path);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_TRUE(v->valid);
    EXPECT_EQ(v->is_copc, c.is_copc);
    EXPECT_EQ(v->has_crs, c.has_crs);
    EXPECT_EQ(v->epsg_code, c.epsg);
    EXPECT_EQ(v->message, c.message);
    // Point format 6 comes from the fixture header that write_las keeps; the records do not change
    // it.
    EXPECT_EQ(v->point_format, 6);
    // The size must be the one on disk, including the records write_las added.
    EXPECT_EQ(v->file_size, fs::file_size(path));
  }
}

// crsUsable tells whether a conversion carries the file's own system into its
// output; records that describe none (an empty key set, an empty WKT record,
// a WKT copy under another writer's id) make hasCrs true but not crsUsable.
TEST_F(InspectFiles, CrsUsableWhenTheOutputCarriesTheFilesOwnSystem) {
  // Full WKT from the EPSG definition table, which PROJ can read. The minimal wkt above is kept
  // for the case PROJ rejects.
  const std::string utm16 = epsg_definition(26916).value().wkt;
  std::vector<std::uint8_t> unknown_code = {1, 0, 1, 0, 1,    0,    2, 0, 0x00, 0x04, 0,    0,
                                            1, 0, 1, 0, 0x00, 0x0C, 0, 0, 1,    0,    0x0F, 0x27};
  // Keeps the user id and record id that record() sets; only the data is replaced below.
  las::Vlr unknown_code_keys = record("LASF_Projection", 34735);
  unknown_code_keys.data = unknown_code;  // model projected, ProjectedCSType 9999
  struct Case {
    const char* name;
    std::string path;
    bool has_crs;
    std::optional<std::uint16_t> epsg;
    bool usable;
  };
  // hasCrs and crsUsable part ways in several rows. A code can be found yet be unusable (a WKT
  // PROJ rejects, or 9999, which the table lacks), and user-defined keys without a code can still
  // be usable.
  const Case cases[] = {
      {"GeoTIFF code", kFixtures + "/crs/test_utm16.las", true, 26916, true},
      {"GeoTIFF keys of a user-defined system", kFixtures + "/crs/interesting.las", true,
       std::nullopt, true},
      {"user-defined keys with a damaged citation",
       kFixtures + "/crs/made-user-lcc-citation-past-record.las", true, std::nullopt, true},
      {"GeoTIFF keys that describe no system", kFixtures + "/crs/1.2-empty-geotiff-vlrs.las", true,
       std::nullopt, false},
      {"an empty WKT record", kFixtures + "/crs/5points_14.las", true, std::nullopt, false},
      {"a WKT record",
       write_las("wkt.las", "crs/wontcompress3.las", {record("LASF_Projection", 2112, utm16)}),
       true, 26916, true},
      {"a WKT record PROJ cannot read",
       write_las("bad-wkt.las", "crs/wontcompress3.las",
                 {record("LASF_Projection", 2112, R"(PROJCS["x",AUTHORITY["EPSG","26916"]])")}),
       true, 26916, false},
      {"a WKT copy under liblas only",
       write_las("copy.las", "crs/wontcompress3.las", {record("liblas", 2112, utm16)}), true,
       std::nullopt, false},
      {"a GeoTIFF code the table lacks",
       write_las("unknown.las", "crs/wontcompress3.las", {unknown_code_keys}), true, 9999, false},
      {"no CRS records", kFixtures + "/crs/100-points.las", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These files hold points or come from fixtures of several versions; only the CRS fields are
    // compared here.
    auto v = validate_file(c.path);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->has_crs, c.has_crs);
    EXPECT_EQ(v->epsg_code, c.epsg);
    EXPECT_EQ(v->crs_usable, c.usable);
  }
}

TEST_F(InspectFiles, PointCountPrefersANonZeroLegacyCount) {
  // wontcompress3.las is LAS 1.4 with 1000 points in both counts.
  Bytes bytes = read_bytes(kFixtures + "/crs/wontcompress3.las");
  // Byte offsets, in the LAS 1.4 header, of the 32-bit legacy point count and the 64-bit point
  // count.
  constexpr std::size_t kLegacyCount = 107, kCount64 = 247;

  // First variant: legacy count 1000, 64-bit count 1234. The non-zero legacy count must win,
  // giving 1000.
  put_le(bytes, kCount64, 1234, 8);
  auto legacy = validate_file(write_bytes("legacy.las", bytes));
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  EXPECT_EQ(legacy->point_count, 1000u);

  // Second variant, built on the same buffer: the legacy count becomes 0 and the 64-bit field is
  // overwritten with 600, so 600 is expected.
  put_le(bytes, kLegacyCount, 0, 4);
  put_le(bytes, kCount64, 600, 8);
  auto wide = validate_file(write_bytes("wide.las", bytes));
  ASSERT_TRUE(wide.has_value()) << wide.error();
  EXPECT_EQ(wide->point_count, 600u);
}

TEST_F(InspectFiles, PointRecordsAreNotRead) {
  // Cut inside the point records: the header is all that is needed.
  const Bytes whole = read_bytes(kFixtures + "/crs/test_utm16.las");
  // The size is pinned so that cutting at 743 (50 bytes short) surely leaves the header and
  // records whole and falls among the points.
  ASSERT_EQ(whole.size(), 793u);
  const Bytes bytes(whole.begin(), whole.begin() + 743);
  const std::string path = write_bytes("cut.las", bytes);
  auto v = validate_file(path);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->point_count, 10u);
  EXPECT_EQ(v->epsg_code, 26916);
  // file_size reports the truncated file on disk, not a size derived from the header's counts.
  EXPECT_EQ(v->file_size, bytes.size());
}

TEST_F(InspectFiles, UnreadableFiles) {
  // A missing path and a directory give different texts; the directory case carries the operating
  // system's message and error number.
  EXPECT_EQ(validate_file("no/such/file.las").error(), "File not found: no/such/file.las");
  EXPECT_EQ(validate_file(dir_.string()).error(), "Invalid file: Is a directory (os error 21)");

  Bytes bytes = read_bytes(kFixtures + "/crs/test_utm16.las");
  Bytes bad_signature = bytes;
  // Only the first signature byte changes; the message echoes the four bytes actually read.
  bad_signature[0] = 'X';
  EXPECT_EQ(validate_file(write_bytes("sig.las", bad_signature)).error(),
            "Invalid file: the file signature is not 'LASF': XASF");
  // Byte 104 holds the point format number. Each value here is rejected, with the number echoed in
  // the message.
  for (std::uint8_t format : {11, 64, 127}) {
    Bytes bad_format = bytes;
    bad_format[104] = static_cast<char>(format);
    EXPECT_EQ(validate_file(write_bytes("fmt.las", bad_format)).error(),
              "Invalid file: invalid format number: " + std::to_string(format));
  }
  // An empty file cannot supply the bytes of even the first header field.
  EXPECT_EQ(validate_file(write_bytes("empty.las", {})).error(),
            "Invalid file: failed to fill whole buffer");

  // Headers that make no coordinate, or that the file's own counts contradict.
  Bytes zero_scale = bytes;
  // Zeroes the eight bytes from offset 139, which the expected message identifies as the Y scale.
  // A zero scale maps every stored integer to the same coordinate.
  std::fill(zero_scale.begin() + 139, zero_scale.begin() + 147, 0);
  EXPECT_EQ(validate_file(write_bytes("scale.las", zero_scale)).error(),
            "Invalid file: invalid scale for Y: 0");
  // A chunked LAZ holding 1000 points whose 64-bit count is patched to 999. The chunk table
  // contradicts the header, and the file is rejected instead of being read with the wrong count.
  Bytes undercount = read_bytes(kFixtures + "/laz-layered/test1_4-chunk250.laz");
  put_le(undercount, 247, 999, 8);
  EXPECT_EQ(validate_file(write_bytes("999.laz", undercount)).error(),
            "Invalid file: the header announces 999 points, the chunks hold 1000");
}

// Known codes give valid true and their table name. Code 0 and 65535 give valid false with a null
// name, while the code is still echoed.
TEST(InspectEpsg, KnownAndUnknownCodes) {
  struct Case {
    std::uint16_t code;
    const char* json;
  };
  const Case cases[] = {
      {5703, R"({"valid":true,"code":5703,"name":"NAVD88 height"})"},
      {0, R"({"valid":false,"code":0,"name":null})"},
      {26916, R"({"valid":true,"code":26916,"name":"NAD83 / UTM zone 16N"})"},
      {4326, R"({"valid":true,"code":4326,"name":"WGS 84"})"},
      {3735, R"j({"valid":true,"code":3735,"name":"NAD83 / Ohio South (ftUS)"})j"},
      {65535, R"({"valid":false,"code":65535,"name":null})"},
  };
  for (const Case& c : cases) {
    auto v = validate_epsg(c.code);
    ASSERT_TRUE(v.has_value());
    // ordered_json keeps the order in which the conversion inserts the keys, so dump() can be
    // compared with the exact expected text.
    nlohmann::ordered_json j = *v;
    EXPECT_EQ(j.dump(), c.json);
  }
}

TEST(InspectJson, EveryKeyInOrderWithNulls) {
  // A default FileValidation is valid, has no COPC or CRS flags, and has no code or message. Both
  // optional members must still appear as null keys.
  FileValidation v;
  v.point_count = 5;
  v.point_format = 6;
  v.file_size = 1086;
  nlohmann::ordered_json j = v;
  EXPECT_EQ(j.dump(),
            R"({"valid":true,"isCopc":false,"hasCrs":false,"epsgCode":null,"pointCount":5,)"
            R"("pointFormat":6,"fileSize":1086,"message":null,"crsUsable":false})");
  // Once the optional members are set, they appear as plain values under the same keys.
  v.epsg_code = 3735;
  v.message = "m";
  j = v;
  EXPECT_EQ(j["epsgCode"], 3735);
  EXPECT_EQ(j["message"], "m");
}

}  // namespace
}  // namespace tvx::crs
