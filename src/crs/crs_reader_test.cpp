#include "crs/crs_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tvx::crs {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

las::Vlr record(std::string user_id, std::uint16_t id, Bytes data, bool extended = false) {
  las::Vlr v;
  v.user_id = std::move(user_id);
  v.record_id = id;
  v.data = std::move(data);
  v.extended = extended;
  return v;
}

las::LasHeader header_with(std::vector<las::Vlr> vlrs, std::vector<las::Vlr> evlrs = {}) {
  las::LasHeader h;
  h.vlrs = std::move(vlrs);
  h.evlrs = std::move(evlrs);
  return h;
}

Expected<EpsgCrs, CrsError> read_wkt_text(std::string_view text) {
  return read_epsg_crs(header_with({record("LASF_Projection", 2112, bytes_of(text))}));
}

// "(horizontal, vertical)" or the error's debug form, for compact tables.
std::string show(const Expected<EpsgCrs, CrsError>& r) {
  if (!r) return r.error().debug();
  return std::to_string(r->horizontal) + "/" +
         (r->vertical ? std::to_string(*r->vertical) : std::string("-"));
}

const std::string kProjcs2230 =
    R"wkt(PROJCS["NAD83 / California zone 6 (ftUS)",GEOGCS["NAD83",AUTHORITY["EPSG","4269"]],)wkt"
    R"wkt(UNIT["US survey foot",0.3048006096012192],AUTHORITY["EPSG","2230"]])wkt";
const std::string kVert5703 =
    R"(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005],)"
    R"(UNIT["metre",1],AUTHORITY["EPSG","5703"]])";

TEST(CrsReaderWkt, CodesAtTheEndOfEachPart) {
  using namespace std::string_literals;
  const std::string five = R"(PROJCS["WGS 84 / UTM zone 17N",AUTHORITY["EPSG","32617"]])";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {kProjcs2230, "2230/-"},
      {kProjcs2230 + "\0"s, "2230/-"},
      {"COMPD_CS[\"x\"," + kProjcs2230 + "," + kVert5703 + "]", "2230/5703"},
      // The nine positions: a five-digit code still fits behind quote,
      // brackets and one NUL; one more character cuts its first digit off.
      {five + "\0"s, "32617/-"},
      {five + "\0\0"s, "2617/-"},
      {five + ", "s, "2617/-"},
      // A character from 0x80 up takes two positions.
      {"x12230e\"]]", "12230/-"},
      {"x12230\xE9\"]]", "2230/-"},
      // The run ends at the start of the part or at a non-digit.
      {"2230", "2230/-"},
      {"AUTHORITY[\"EPSG\",\"4326\"]]VERT", "4326/-"},
      {"AUTHORITY[\"EPSG\",\"4326\"]]VERT_CS[\"h\",AUTHORITY[\"EPSG\",\"0\"]]", "4326/-"},
      {"AUTHORITY[\"EPSG\",\"4326\"]]vert_cs[\"h\",AUTHORITY[\"EPSG\",\"5703\"]]", "5703/-"},
      // Only the first VERT splits.
      {"A\"26915\"]VERT\"5703\"]VERT\"6360\"]", "26915/6360"},
      // A run too large for a 16-bit code is no code: the tail of an ESRI
      // unit factor, not an authority code.
      {"\"65535\"]]", "65535/-"},
      {"\"65536\"]]", "UnreadableWktCrs"},
      {"UNIT[\"Foot_US\",0.30480060960121924]]", "UnreadableWktCrs"},
      {"UNIT[\"Foot_US\",0.30480060960121924]]\0"s, "UnreadableWktCrs"},
      {"\"26916\"]]VERT\"123456\"]]", "26916/-"},
      // No code.
      {"", "UnreadableWktCrs"},
      {std::string(9, '\0'), "UnreadableWktCrs"},
      {kProjcs2230 + std::string(9, '\0'), "UnreadableWktCrs"},
      {R"(AUTHORITY["EPSG","0"]])", "UnreadableWktCrs"},
      {"VERT_CS[\"h\",AUTHORITY[\"EPSG\",\"5703\"]]", "UnreadableWktCrs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(read_wkt_text(c.text)), c.expected);
  }
}

TEST(CrsReaderRecords, WhichRecordsAreRead) {
  const Bytes wkt2230 = bytes_of(kProjcs2230);
  const Bytes wkt_bad = bytes_of("no code here");
  // A valid GeoTIFF set: 1024 = 1, 3072 = 26916.
  const Bytes keys = {1,    0,    1, 0, 0, 0, 2,    0,      //
                      0x00, 0x04, 0, 0, 1, 0, 1,    0,      //
                      0x00, 0x0C, 0, 0, 1, 0, 0x24, 0x69};  // 26916
  struct Case {
    const char* name;
    las::LasHeader header;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", header_with({}), "NoCrs"},
      {"lower-case user id", header_with({record("lasf_projection", 2112, wkt2230)}), "2230/-"},
      {"other user id", header_with({record("liblas", 2112, wkt2230)}), "NoCrs"},
      {"parameters alone count for nothing",
       header_with({record("LASF_Projection", 34736, Bytes(8)),
                    record("LASF_Projection", 34737, bytes_of("x"))}),
       "NoCrs"},
      {"GeoTIFF keys", header_with({record("LASF_Projection", 34735, keys)}), "26916/-"},
      {"WKT decides alone, even when it fails",
       header_with(
           {record("LASF_Projection", 34735, keys), record("LASF_Projection", 2112, wkt_bad)}),
       "UnreadableWktCrs"},
      {"an extended record replaces a VLR of the same id",
       header_with({record("LASF_Projection", 2112, wkt_bad)},
                   {record("LASF_Projection", 2112, wkt2230, true)}),
       "2230/-"},
      {"a later VLR replaces an earlier one",
       header_with({record("LASF_Projection", 2112, wkt2230),
                    record("LASF_Projection", 2112, bytes_of("\"4326\"]"))}),
       "4326/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(read_epsg_crs(c.header)), c.expected);
  }
}

// A GeoTIFF record set built from key entries (id, location, count, value).
struct Key {
  std::uint16_t id, location, count, value;
};

struct GeoTiff {
  std::vector<Key> keys{};
  std::optional<std::vector<double>> doubles{};
  std::optional<std::string> ascii{};
  std::optional<std::uint16_t> announced{};  // key count in the directory, if not keys.size()
  std::size_t cut = 0;                       // bytes cut off the end of the directory
};

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

las::LasHeader geotiff_header(const GeoTiff& g) {
  Bytes dir;
  put16(dir, 1);
  put16(dir, 1);
  put16(dir, 0);
  put16(dir, g.announced.value_or(static_cast<std::uint16_t>(g.keys.size())));
  for (const Key& k : g.keys) {
    put16(dir, k.id);
    put16(dir, k.location);
    put16(dir, k.count);
    put16(dir, k.value);
  }
  dir.resize(dir.size() - g.cut);
  std::vector<las::Vlr> vlrs = {record("LASF_Projection", 34735, dir)};
  if (g.doubles) {
    Bytes d(g.doubles->size() * 8);
    std::memcpy(d.data(), g.doubles->data(), d.size());
    vlrs.push_back(record("LASF_Projection", 34736, d));
  }
  if (g.ascii) vlrs.push_back(record("LASF_Projection", 34737, bytes_of(*g.ascii)));
  return header_with(std::move(vlrs));
}

TEST(CrsReaderGeoTiff, KeyRules) {
  struct Case {
    const char* name;
    GeoTiff geotiff;
    std::string expected;
  };
  const Case cases[] = {
      {"projected", {{{1024, 0, 1, 1}, {3072, 0, 1, 2230}}}, "2230/-"},
      {"vertical 0 is kept", {{{1024, 0, 1, 1}, {3072, 0, 1, 2230}, {4096, 0, 1, 0}}}, "2230/0"},
      {"later horizontal key wins", {{{2048, 0, 1, 4269}, {3072, 0, 1, 2230}}}, "2230/-"},
      {"later horizontal key wins (reversed)",
       {{{3072, 0, 1, 2230}, {2048, 0, 1, 4269}}},
       "4269/-"},
      {"geographic and geocentric model types", {{{1024, 0, 1, 2}, {2048, 0, 1, 4326}}}, "4326/-"},
      {"model type 3", {{{1024, 0, 1, 3}, {2048, 0, 1, 4326}}}, "4326/-"},
      {"horizontal 0 is taken as it is", {{{3072, 0, 1, 0}}}, "0/-"},
      {"user-defined before the code",
       {{{1024, 0, 1, 32767}, {3072, 0, 1, 2230}}},
       "UserDefinedCrs"},
      {"code in ASCII before user-defined",
       {{{3072, 34737, 4, 0}, {1024, 0, 1, 32767}}, std::nullopt, "2230"},
       "UndefinedDataForGeoTiffKey(3072)"},
      {"unknown model type",
       {{{1024, 0, 1, 5}, {3072, 0, 1, 2230}}},
       "UnimplementedForGeoTiffStringAndDoubleData(U16(5))"},
      {"model type 0", {{{1024, 0, 1, 0}, {3072, 0, 1, 2230}}}, "UnreadableGeotiffCrs"},
      {"model type as doubles",
       {{{1024, 34736, 2, 0}}, std::vector<double>{1.0, 0.5}},
       "UnimplementedForGeoTiffStringAndDoubleData(Doubles([1.0, 0.5]))"},
      {"model type as text",
       {{{1024, 34737, 6, 1}}, std::nullopt, "xa\"b\\\nc"},
       R"(UnimplementedForGeoTiffStringAndDoubleData(String("a\"b\\\nc")))"},
      {"vertical key as doubles",
       {{{3072, 0, 1, 2230}, {4096, 34736, 1, 0}}, std::vector<double>{5703}},
       "UndefinedDataForGeoTiffKey(4096)"},
      {"other keys are passed over whatever they hold",
       {{{1025, 34736, 1, 1}, {3072, 0, 1, 2230}, {3073, 34737, 3, 0}},
        std::vector<double>{0, 7},
        "abc"},
       "2230/-"},
      {"no horizontal key", {{{1024, 0, 1, 1}, {4096, 0, 1, 5703}}}, "UnreadableGeotiffCrs"},
      {"no keys at all", {{}}, "UnreadableGeotiffCrs"},
      // Decoding failures come before any interpretation.
      {"directory shorter than 8 bytes",
       {{}, std::nullopt, std::nullopt, std::nullopt, 1},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"ten keys announced, nine held",
       {{{1024, 0, 1, 32767},
         {3072, 0, 1, 2230},
         {1, 0, 1, 1},
         {2, 0, 1, 1},
         {3, 0, 1, 1},
         {4, 0, 1, 1},
         {5, 0, 1, 1},
         {6, 0, 1, 1},
         {7, 0, 1, 1}},
        std::nullopt,
        std::nullopt,
        10},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"last entry cut short",
       {{{3072, 0, 1, 2230}, {4096, 0, 1, 5703}}, std::nullopt, std::nullopt, std::nullopt, 1},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"doubles past their record",
       {{{3072, 0, 1, 2230}, {2062, 34736, 3, 1}}, std::vector<double>{1, 2, 3}},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"ASCII past its record",
       {{{3072, 0, 1, 2230}, {3073, 34737, 10, 0}}, std::nullopt, "short"},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"doubles without their record",
       {{{1025, 34736, 0, 0}, {3072, 0, 1, 2230}}},
       "UnreadableGeotiffCrs"},
      {"ASCII without its record",
       {{{3072, 0, 1, 2230}, {1026, 34737, 0, 0}}},
       "UnreadableGeotiffCrs"},
      {"unknown location",
       {{{3072, 0, 1, 2230}, {2050, 12345, 1, 0}}},
       "UndefinedDataForGeoTiffKey(2050)"},
      {"decoding failure before interpretation failure",
       {{{1024, 0, 1, 32767}, {2050, 99, 1, 0}}},
       "UndefinedDataForGeoTiffKey(2050)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(read_epsg_crs(geotiff_header(c.geotiff))), c.expected);
  }
}

TEST(CrsReaderErrors, MessagesAndDebugForms) {
  struct Case {
    CrsError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {CrsError::no_crs(), "The header does not contain any CRS VLRs", "NoCrs"},
      {CrsError::user_defined_crs(), "Parsing of User Defined CRS not implemented",
       "UserDefinedCrs"},
      {CrsError::unreadable_wkt_crs(), "Unable to parse the found WKT-CRS (E)VLR",
       "UnreadableWktCrs"},
      {CrsError::unreadable_geotiff_crs(), "Unable to parse the found Geotiff (E)VLR(s)",
       "UnreadableGeotiffCrs"},
      {CrsError::undefined_data_for_key(4096), "Invalid key for Geotiff data",
       "UndefinedDataForGeoTiffKey(4096)"},
      {CrsError::unimplemented_data(GeoTiffData::u16(4)),
       "The CRS parser does not handle CRS's defined by Geotiff String and Double data",
       "UnimplementedForGeoTiffStringAndDoubleData(U16(4))"},
      {CrsError::unexpected_eof(), "failed to fill whole buffer",
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CrsReaderErrors, GeoTiffDataDebugForms) {
  using namespace std::string_literals;
  EXPECT_EQ(GeoTiffData::u16(65535).debug(), "U16(65535)");
  EXPECT_EQ(GeoTiffData::doubles({}).debug(), "Doubles([])");
  EXPECT_EQ(GeoTiffData::doubles({1, 0.5, -2.25, 1e21, 1e-7, 0.1}).debug(),
            "Doubles([1.0, 0.5, -2.25, 1e21, 1e-7, 0.1])");
  EXPECT_EQ(GeoTiffData::doubles({std::nan(""), -HUGE_VAL}).debug(), "Doubles([NaN, -inf])");
  // Quotes, backslashes and control characters are escaped; other Latin-1
  // characters come out as they are (in UTF-8).
  EXPECT_EQ(GeoTiffData::string("NAD83 \"x\" \\ \t\r\n\0\x01\x7f|\xe9|'"s).debug(),
            "String(\"NAD83 \\\"x\\\" \\\\ \\t\\r\\n\\0\\u{1}\\u{7f}|\xc3\xa9|'\")");
}

}  // namespace
}  // namespace tvx::crs
