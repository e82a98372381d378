/*
 * Tests the CRS reader on whole LAS headers built in memory and checks each result against a short
 * expected string. The helpers build records and headers, and show() turns a result into
 * "horizontal/vertical" or the error's debug text. geotiff_header() encodes a key directory, plus
 * optional doubles and ASCII records, from a small description. This lets each table row put its
 * input and its expected outcome side by side. The tables cover WKT parsing, which records are
 * chosen, GeoTIFF key decoding and interpretation, and the exact message and debug text of every
 * error and data kind.
 */
#include "crs/crs_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace tvx::crs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters byte for byte, embedded NULs included, because string_view carries its own
// length; the NUL-padding rows depend on this.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Builds a VLR, or an EVLR when extended is true. The user id is taken as given, so rows can pass
// lower-case or foreign ids to check how the reader matches it.
las::Vlr record(std::string user_id, std::uint16_t id, Bytes data, bool extended = false) {
  las::Vlr v;
  v.user_id = std::move(user_id);
  v.record_id = id;
  v.data = std::move(data);
  v.extended = extended;
  return v;
}

// EVLRs default to none. The reader sees VLRs first and then EVLRs, so a record placed here
// replaces a VLR of the same id.
las::LasHeader header_with(std::vector<las::Vlr> vlrs, std::vector<las::Vlr> evlrs = {}) {
  las::LasHeader h;
  h.vlrs = std::move(vlrs);
  h.evlrs = std::move(evlrs);
  return h;
}

// Wraps the text as the only WKT record (id 2112) of an otherwise empty header, so every WKT row
// goes through the full header path, record selection included.
Expected<EpsgCrs, CrsError> read_wkt_text(std::string_view text) {
  return read_epsg_crs(header_with({record("LASF_Projection", 2112, bytes_of(text))}));
}

// "(horizontal, vertical)" or the error's debug form, for compact tables.
std::string show(const Expected<EpsgCrs, CrsError>& r) {
  // A failure prints as its debug form, such as "UnreadableWktCrs" or
  // "UndefinedDataForGeoTiffKey(3072)". A success prints as "2230/5703", or "2230/-" when there is
  // no vertical code.
  if (!r) return r.error().debug();
  return std::to_string(r->horizontal) + "/" +
         (r->vertical ? std::to_string(*r->vertical) : std::string("-"));
}

// A WKT1 projected system whose own AUTHORITY closes the text. The EPSG authority nested in its
// GEOGCS (4269) must not be taken as the system's code.
const std::string kProjcs2230 =
    R"wkt(PROJCS["NAD83 / California zone 6 (ftUS)",GEOGCS["NAD83",AUTHORITY["EPSG","4269"]],)wkt"
    R"wkt(UNIT["US survey foot",0.3048006096012192],AUTHORITY["EPSG","2230"]])wkt";
// A standalone vertical system. Placed beside or inside a compound, it supplies the vertical code;
// read alone, it gives no horizontal code and the read fails.
const std::string kVert5703 =
    R"(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005],)"
    R"(UNIT["metre",1],AUTHORITY["EPSG","5703"]])";

// A projected system of its own making: the only EPSG authority at its end is
// that of its unit, the foot (9002). Real airborne data is written this way.
const std::string kUserDefinedLambertFeet =
    R"wkt(PROJCS["NAD83 / Oregon GIC Lambert (ft)",GEOGCS["NAD83",DATUM["North_American_Datum_1983",)wkt"
    R"wkt(SPHEROID["GRS 1980",6378137,298.257222101,AUTHORITY["EPSG","7019"]],)wkt"
    R"wkt(AUTHORITY["EPSG","6269"]],PRIMEM["Greenwich",0],UNIT["Degree",0.0174532925199433]],)wkt"
    R"wkt(PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["central_meridian",-120.5],)wkt"
    R"wkt(PARAMETER["standard_parallel_1",43],PARAMETER["standard_parallel_2",45.5],)wkt"
    R"wkt(UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]])wkt";

// A multi-line WKT2 system whose own ID comes last, after the IDs of its base, method, conversion
// and unit, so only the outermost ID may count.
const std::string kProjcrs2154 =
    "PROJCRS[\"RGF93 / Lambert-93\",\n"
    "    BASEGEOGCRS[\"RGF93\",DATUM[\"Reseau Geodesique Francais 1993\",\n"
    "        ELLIPSOID[\"GRS 1980\",6378137,298.257222101,LENGTHUNIT[\"metre\",1]]],\n"
    "        ID[\"EPSG\",4171]],\n"
    "    CONVERSION[\"Lambert-93\",METHOD[\"Lambert Conic Conformal (2SP)\",ID[\"EPSG\",9802]],\n"
    "        ID[\"EPSG\",18085]],\n"
    "    CS[Cartesian,2],AXIS[\"easting (X)\",east],AXIS[\"northing (Y)\",north],\n"
    "    LENGTHUNIT[\"metre\",1,ID[\"EPSG\",9001]],\n"
    "    USAGE[SCOPE[\"Engineering survey\"],AREA[\"France\"],BBOX[41.15,-9.86,51.56,10.38]],\n"
    "    ID[\"EPSG\",2154]]";

// Each row feeds one text as the sole WKT record. Trailing NULs, white space, a comma or a stray
// word after the last bracket change nothing. Only the system's own EPSG authority gives a code,
// and a vertical code appears only when a vertical system carries one of its own.
TEST(CrsReaderWkt, CodesOfTheSystemsOwnAuthority) {
  using namespace std::string_literals;
  // Its unit also carries an EPSG authority (9001), so the code has to come from the system's own
  // authority at the outer level, not from a nested one.
  const std::string utm17 =
      R"(PROJCS["WGS 84 / UTM zone 17N",GEOGCS["WGS 84",AUTHORITY["EPSG","4326"]],)"
      R"(UNIT["metre",1,AUTHORITY["EPSG","9001"]],AUTHORITY["EPSG","32617"]])";
  // Nests both strings inside COMPD_CS, so the members must be found by the bracket structure
  // rather than by where they sit in the text.
  const std::string compound = "COMPD_CS[\"x\"," + kProjcs2230 + "," + kVert5703 + "]";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // "2230/-" means horizontal 2230 and no vertical code; a bare error name means the read failed.
  const Case cases[] = {
      {"projected", kProjcs2230, "2230/-"},
      {"one NUL after", kProjcs2230 + "\0"s, "2230/-"},
      {"compound", compound, "2230/5703"},
      {"five digits, one NUL", utm17 + "\0"s, "32617/-"},
      {"five digits, two NULs", utm17 + "\0\0"s, "32617/-"},
      {"five digits, comma and space", utm17 + ", "s, "32617/-"},
      {"nine NULs after", kProjcs2230 + std::string(9, '\0'), "2230/-"},
      {"white space around", "\n  " + kProjcs2230 + " \r\n", "2230/-"},
      {"text ending in VERT", kProjcs2230 + "VERT", "2230/-"},
      // The authorities of its unit, datum and base system are not the code
      // of the system.
      {"unit's authority last", kUserDefinedLambertFeet, "UnreadableWktCrs"},
      {"unit's authority last, one NUL", kUserDefinedLambertFeet + "\0"s, "UnreadableWktCrs"},
      {"unit factor last",
       R"(PROJCS["NAD83_2011_Nebraska_ft",UNIT["Foot_US",0.30480060960121924]])"
       "\0"s,
       "UnreadableWktCrs"},
      {"base system's authority only",
       R"(PROJCS["local",GEOGCS["NAD83",AUTHORITY["EPSG","4269"]],UNIT["metre",1]])",
       "UnreadableWktCrs"},
      {"another authority than EPSG",
       R"(PROJCS["WGS 84 / Pseudo-Mercator",AUTHORITY["ESRI","102100"]])", "UnreadableWktCrs"},
      // The vertical system's own code, or none.
      {"vertical beside the horizontal system", kProjcs2230 + "," + kVert5703, "2230/5703"},
      {"vertical datum's authority only",
       "COMPD_CS[\"x\"," + kProjcs2230 +
           R"(,VERT_CS["h",VERT_DATUM["NAVD88",2005,AUTHORITY["EPSG","5103"]]]])",
       "2230/-"},
      {"vertical system alone", kVert5703, "UnreadableWktCrs"},
      // A compound's horizontal code is its horizontal member's; its own
      // code stands in only when the member has none.
      {"compound with a code of its own",
       "COMPD_CS[\"x\"," + kProjcs2230 + "," + kVert5703 + R"(,AUTHORITY["EPSG","7407"]])",
       "2230/5703"},
      {"compound whose member has no code",
       R"(COMPD_CS["x",PROJCS["p",UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]],)" + kVert5703 +
           R"(,AUTHORITY["EPSG","7407"]])",
       "7407/5703"},
      // The structure decides, not the letters: names with brackets, quotes
      // or "VERT" in them, lower-case keywords, parentheses.
      {"VERT in a name", R"(PROJCS["VERT ]] 1234",AUTHORITY["EPSG","2230"]])", "2230/-"},
      {"doubled quote in a name", R"(PROJCS["a""b",AUTHORITY["EPSG","2230"]])", "2230/-"},
      {"lower-case keywords", R"(projcs["x",authority["epsg","2230"]])", "2230/-"},
      {"parentheses", R"(PROJCS("x",AUTHORITY("EPSG","2230")))", "2230/-"},
      {"WKT 2", kProjcrs2154 + "\0"s, "2154/-"},
      {"WKT 2 compound",
       "COMPOUNDCRS[\"x\"," + kProjcrs2154 +
           R"(,VERTCRS["NGF-IGN69 height",VDATUM["NGF-IGN69"],ID["EPSG",5720]]])",
       "2154/5720"},
      // Codes a 16-bit EPSG code cannot hold.
      {"65535", R"(PROJCS["x",AUTHORITY["EPSG","65535"]])", "65535/-"},
      {"65536", R"(PROJCS["x",AUTHORITY["EPSG","65536"]])", "UnreadableWktCrs"},
      {"0", R"(PROJCS["x",AUTHORITY["EPSG","0"]])", "UnreadableWktCrs"},
      {"not a number", R"(PROJCS["x",AUTHORITY["EPSG","22x30"]])", "UnreadableWktCrs"},
      {"vertical code too large", kProjcs2230 + R"(,VERT_CS["h",AUTHORITY["EPSG","123456"]])",
       "2230/-"},
      // Texts that end early keep what they closed.
      {"final bracket missing", kProjcs2230.substr(0, kProjcs2230.size() - 1), "2230/-"},
      {"cut inside the authority", R"(PROJCS["x",AUTHORITY["EPSG","22)", "UnreadableWktCrs"},
      {"cut inside a name", R"(PROJCS["x)", "UnreadableWktCrs"},
      // No system at all.
      {"empty", "", "UnreadableWktCrs"},
      {"nine NULs", std::string(9, '\0'), "UnreadableWktCrs"},
      {"digits only", "2230", "UnreadableWktCrs"},
      {"authority alone", R"(AUTHORITY["EPSG","2230"])", "UnreadableWktCrs"},
  };
  // SCOPED_TRACE attaches the row name to any failed expectation, so one loop can report which row
  // broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text goes through a full header, so record matching and the handling of trailing
    // padding are tested along with the parser.
    EXPECT_EQ(show(read_wkt_text(c.text)), c.expected);
  }
  // Nesting beyond what any system needs is refused, never followed.
  std::string deep = R"(PROJCS["x",AUTHORITY["EPSG","2230"],)";
  // Ten thousand unclosed openings follow a valid authority. The expected result is a failure, so
  // the earlier code is not kept once the nesting limit is passed.
  for (int i = 0; i < 10000; ++i) deep += "A[";
  EXPECT_EQ(show(read_wkt_text(deep)), "UnreadableWktCrs");
}

// Checks which records count. The user id matches in any case, and parameter records without a key
// directory give NoCrs. A WKT record decides alone, even over valid keys and even when it fails.
// The last record of an id wins, with EVLRs read after VLRs.
TEST(CrsReaderRecords, WhichRecordsAreRead) {
  const Bytes wkt2230 = bytes_of(kProjcs2230);
  // Text with no authority at all, so any header in which this WKT record is chosen fails with
  // UnreadableWktCrs.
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
                    record("LASF_Projection", 2112,
                           bytes_of(R"(GEOGCS["WGS 84",AUTHORITY["EPSG","4326"]])"))}),
       "4326/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(read_epsg_crs(c.header)), c.expected);
  }
}

// A GeoTIFF record set built from key entries (id, location, count, value).
struct Key {
  // One 8-byte directory entry: key id; location (0 for a value held in the entry itself, 34736 or
  // 34737 for an index into the doubles or ASCII record); count; and the value or start index.
  std::uint16_t id, location, count, value;
};

// Describes one record set. Absent doubles or ASCII means no record at all, not an empty one. The
// announced count and the cut let malformed directories be built from valid parts.
struct GeoTiff {
  std::vector<Key> keys{};
  std::optional<std::vector<double>> doubles{};
  std::optional<std::string> ascii{};
  std::optional<std::uint16_t> announced{};  // key count in the directory, if not keys.size()
  std::size_t cut = 0;                       // bytes cut off the end of the directory
};

// Writes low byte first, the order in which the reader decodes each 16-bit word.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Lays out three fixed header words, then the key count, then four words per key: 8 + 8n bytes.
// For two keys that is 24 bytes; a cut of 1 leaves 23, so the last entry loses the final byte of
// its value.
las::LasHeader geotiff_header(const GeoTiff& g) {
  Bytes dir;
  put16(dir, 1);
  put16(dir, 1);
  put16(dir, 0);
  // Lets the count disagree with the entries that follow. For example, 10 announced over 9 entries
  // needs 88 bytes but the directory has only 80.
  put16(dir, g.announced.value_or(static_cast<std::uint16_t>(g.keys.size())));
  for (const Key& k : g.keys) {
    put16(dir, k.id);
    put16(dir, k.location);
    put16(dir, k.count);
    put16(dir, k.value);
  }
  // Rows use a cut of at most 1. It removes the last byte of the last entry or, with no keys, one
  // byte of the 8-byte header.
  dir.resize(dir.size() - g.cut);
  std::vector<las::Vlr> vlrs = {record("LASF_Projection", 34735, dir)};
  if (g.doubles) {
    // Doubles are copied 8 bytes each in the host's byte order. An empty vector still yields a
    // record, one of zero bytes.
    Bytes d(g.doubles->size() * 8);
    std::memcpy(d.data(), g.doubles->data(), d.size());
    vlrs.push_back(record("LASF_Projection", 34736, d));
  }
  // The ASCII record gets no added NUL, so a count that includes a terminator runs one byte past
  // the record.
  if (g.ascii) vlrs.push_back(record("LASF_Projection", 34737, bytes_of(*g.ascii)));
  return header_with(std::move(vlrs));
}

// Rows first cover interpretation: 0 says nothing, 32767 means user-defined, a later horizontal
// key replaces an earlier one, and the 1024 model type must be a known inline value. They then
// cover decoding failures, which come before any interpretation, and last the citation keys, which
// are tolerated when damaged.
TEST(CrsReaderGeoTiff, KeyRules) {
  struct Case {
    const char* name;
    GeoTiff geotiff;
    std::string expected;
  };
  // In "model type as text" the entry reads 6 bytes starting at index 1 of the ASCII record,
  // skipping the leading x. The error therefore carries exactly a, quote, b, backslash, newline
  // and c.
  const Case cases[] = {
      {"projected", {{{1024, 0, 1, 1}, {3072, 0, 1, 2230}}}, "2230/-"},
      // 0 (undefined) says nothing; 32767 (user-defined) leaves the system
      // without a code, also when the geographic base named one.
      {"vertical 0", {{{1024, 0, 1, 1}, {3072, 0, 1, 2230}, {4096, 0, 1, 0}}}, "2230/-"},
      {"vertical user-defined",
       {{{1024, 0, 1, 1}, {3072, 0, 1, 2230}, {4096, 0, 1, 32767}}},
       "2230/-"},
      {"horizontal 0", {{{1024, 0, 1, 1}, {3072, 0, 1, 0}}}, "UnreadableGeotiffCrs"},
      {"horizontal user-defined",
       {{{1024, 0, 1, 1}, {2048, 0, 1, 32767}, {3072, 0, 1, 32767}}},
       "UnreadableGeotiffCrs"},
      {"user-defined projection on a coded base",
       {{{1024, 0, 1, 1}, {2048, 0, 1, 4269}, {3072, 0, 1, 32767}}},
       "UnreadableGeotiffCrs"},
      {"coded projection on a user-defined base",
       {{{1024, 0, 1, 1}, {2048, 0, 1, 32767}, {3072, 0, 1, 2230}}},
       "2230/-"},
      {"geographic with projected 0",
       {{{1024, 0, 1, 2}, {2048, 0, 1, 4269}, {3072, 0, 1, 0}}},
       "4269/-"},
      {"later horizontal key wins", {{{2048, 0, 1, 4269}, {3072, 0, 1, 2230}}}, "2230/-"},
      {"later horizontal key wins (reversed)",
       {{{3072, 0, 1, 2230}, {2048, 0, 1, 4269}}},
       "4269/-"},
      {"geographic and geocentric model types", {{{1024, 0, 1, 2}, {2048, 0, 1, 4326}}}, "4326/-"},
      {"model type 3", {{{1024, 0, 1, 3}, {2048, 0, 1, 4326}}}, "4326/-"},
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
       {{{3072, 0, 1, 2230}, {1025, 34737, 10, 0}}, std::nullopt, "short"},
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {"doubles without their record",
       {{{1025, 34736, 0, 0}, {3072, 0, 1, 2230}}},
       "UnreadableGeotiffCrs"},
      {"ASCII without its record",
       {{{3072, 0, 1, 2230}, {1025, 34737, 0, 0}}},
       "UnreadableGeotiffCrs"},
      {"unknown location",
       {{{3072, 0, 1, 2230}, {2050, 12345, 1, 0}}},
       "UndefinedDataForGeoTiffKey(2050)"},
      // A citation only names the system: damaged, it is read as far as its
      // record holds it or passed over, and the system stays.
      {"citation counting a NUL its record lacks",
       {{{1026, 34737, 6, 0}, {3072, 0, 1, 2230}}, std::nullopt, "short"},
       "2230/-"},
      {"citation of 6000 bytes in a 99-byte record",
       {{{3072, 0, 1, 2230}, {3073, 34737, 6000, 0}}, std::nullopt, std::string(99, 'x')},
       "2230/-"},
      {"citation starting past its record",
       {{{3072, 0, 1, 2230}, {2049, 34737, 4, 200}}, std::nullopt, "short"},
       "2230/-"},
      {"citation without its record", {{{3072, 0, 1, 2230}, {1026, 34737, 5, 0}}}, "2230/-"},
      {"citation stored as a double",
       {{{3072, 0, 1, 2230}, {4097, 34736, 1, 0}}, std::vector<double>{5.0}},
       "2230/-"},
      {"citation stored as a double without its record",
       {{{3072, 0, 1, 2230}, {1026, 34736, 1, 0}}},
       "2230/-"},
      {"citation in an unknown location", {{{3072, 0, 1, 2230}, {1026, 12345, 1, 0}}}, "2230/-"},
      {"decoding failure before interpretation failure",
       {{{1024, 0, 1, 32767}, {2050, 99, 1, 0}}},
       "UndefinedDataForGeoTiffKey(2050)"},
  };
  // Some decoding rows hold keys that would fail interpretation too, such as 1024 = 32767 in the
  // nine-key row; the decoding error is the one reported. In "doubles past their record" the entry
  // asks for doubles 1 to 3 of a three-double record, one past its end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // geotiff_header places the directory first, then the doubles, then the ASCII record, all as
    // ordinary VLRs.
    EXPECT_EQ(show(read_epsg_crs(geotiff_header(c.geotiff))), c.expected);
  }
}

// Pins both texts of each error: message() for users, and debug() as the variant name with its
// payload. The end-of-data error's debug form wraps its message in an Io form.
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
