// GeoTIFF key sets that describe their system by its parts, turned into WKT:
// the WKT is read back with PROJ and its method, parameters, ellipsoid and
// unit are held against what the key values themselves state.

#include "crs/geotiff_wkt.hpp"

#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/test_files.hpp"
#include "common/utf8.hpp"
#include "crs/proj_context.hpp"
#include "las/reader.hpp"

namespace tvx::crs {
namespace {

using detail::PjPtr;
using tvx::testing::fixture;

// kFoot is the international foot in metres; kUsFoot is the US survey foot, 1200/3937 metres,
// given to the precision these tests compare with (1e-12 on unit sizes).
constexpr double kFoot = 0.3048;
constexpr double kUsFoot = 0.304800609601219;

// Opens a file under the test fixtures and returns its header, reporting the failing path if the
// file cannot be opened.
las::LasHeader header_of(const std::string& rel) {
  auto r = las::LasReader::open(fixture(rel));
  EXPECT_TRUE(r) << rel;
  return r->header();
}

// A key set written the way LAS files hold it: U16 values in the directory,
// doubles and texts in their records.
struct KeySet {
  // Key id and value; with_keys stores the value in the directory entry itself (location 0, count
  // 1), as GeoTIFF does for SHORT keys.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> shorts;
  // Key id and all its values; with_keys appends them to the double-parameters record and the
  // entry counts them, so a vector of two values makes a key of count 2.
  std::vector<std::pair<std::uint16_t, std::vector<double>>> doubles;
  // Key id and text written byte for byte with no NUL added, so a text carries its own GeoTIFF '|'
  // terminator where a test wants one.
  std::vector<std::pair<std::uint16_t, std::string>> texts;
};

// Wraps raw bytes in a LASF_Projection record; the record id is the GeoTIFF tag it stands for:
// 34735 for the key directory, 34736 for doubles, 34737 for ASCII.
las::Vlr projection_record(std::uint16_t id, std::vector<std::uint8_t> data) {
  las::Vlr v;
  v.user_id = "LASF_Projection";
  v.record_id = id;
  v.data = std::move(data);
  return v;
}

// The header of a fixture with no CRS, carrying the given keys instead.
las::LasHeader with_keys(const KeySet& keys) {
  // Starts from a fixture that carries no coordinate system, so the only projection records are
  // the ones appended below; the last checks of KeySetsThatCannotBeTranslatedSayWhy confirm this
  // fixture needs no translation.
  las::LasHeader h = header_of("crs/100-points.las");
  std::vector<std::uint8_t> dir;
  std::vector<std::uint8_t> dbl;
  std::string ascii;
  // Writes one unsigned 16-bit value little-endian, low byte first, as the directory is stored in
  // LAS.
  auto put16 = [&](std::uint16_t v) {
    dir.push_back(static_cast<std::uint8_t>(v & 0xFF));
    dir.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Every key of every kind gets one directory entry. Example: the lcc set in
  // KeySetsThatCannotBeTranslatedSayWhy has 5 shorts and 6 doubles, so 11 entries and a directory
  // of 8 + 11 × 8 = 96 bytes.
  const std::size_t count = keys.shorts.size() + keys.doubles.size() + keys.texts.size();
  // The directory header: key directory version 1, revision 1, minor revision 0, then the number
  // of keys that follow.
  for (std::uint16_t v : {1, 1, 0, static_cast<int>(count)}) put16(v);
  for (const auto& [id, value] : keys.shorts) {
    // Entry fields in order: key id, location 0 (value held in the entry), count 1, then the value
    // itself.
    for (std::uint16_t v : {id, std::uint16_t{0}, std::uint16_t{1}, value}) put16(v);
  }
  for (const auto& [id, values] : keys.doubles) {
    // Location 34736 points into the doubles record; the offset is the index of the key's first
    // double, not a byte offset. Example: if the first double key has one value, the second key's
    // offset is 1.
    for (int v : {static_cast<int>(id), 34736, static_cast<int>(values.size()),
                  static_cast<int>(dbl.size() / 8)}) {
      put16(static_cast<std::uint16_t>(v));
    }
    for (double d : values) {
      std::uint8_t bytes[8];
      std::memcpy(bytes, &d, 8);
      dbl.insert(dbl.end(), bytes, bytes + 8);
    }
  }
  for (const auto& [id, text] : keys.texts) {
    // Location 34737 points into the ASCII record; here the offset is a byte offset and the count
    // is the text's length, which excludes any NUL.
    for (int v : {static_cast<int>(id), 34737, static_cast<int>(text.size()),
                  static_cast<int>(ascii.size())}) {
      put16(static_cast<std::uint16_t>(v));
    }
    // Texts are appended back to back, so only a '|' inside each text separates one citation from
    // the next.
    ascii += text;
  }
  // The directory record is always added, even with no keys, since its presence is what makes a
  // header count as carrying GeoTIFF keys.
  h.vlrs.push_back(projection_record(34735, dir));
  // The doubles and ASCII records are only added when they hold bytes, so for a set without texts
  // the doubles record is the last one; the damaged-directory check relies on that order.
  if (!dbl.empty()) h.vlrs.push_back(projection_record(34736, dbl));
  if (!ascii.empty()) {
    h.vlrs.push_back(
        projection_record(34737, std::vector<std::uint8_t>(ascii.begin(), ascii.end())));
  }
  return h;
}

// What PROJ reads back from a WKT text.
struct Parsed {
  // One of "projected", "geographic" or "other", read after any bound system has been unwrapped to
  // its source.
  std::string type;
  // The method's EPSG code; it stays 0 for a non-projected system or when PROJ reports no code.
  int method = 0;
  std::map<int, double> params;  // EPSG parameter code: value in metres / degrees / unity
  std::string datum;
  double semi_major = 0;
  double inverse_flattening = 0;
  std::string unit;
  // Conversion factor of the first axis to the SI unit, so metres per unit for a projected system.
  double unit_metres = 0;
  std::vector<double> towgs84;  // empty without a datum shift
  double prime_meridian = 0;    // degrees east of Greenwich
};

// Builds a fresh PROJ context per call. A text PROJ cannot read adds a non-fatal failure and
// returns the defaults, so the caller's own checks then fail with their messages.
Parsed parse(const std::string& wkt) {
  detail::Context context;
  PJ_CONTEXT* ctx = context.get();
  Parsed out;
  PjPtr crs(proj_create(ctx, wkt.c_str()));
  if (!crs) {
    ADD_FAILURE() << "PROJ cannot read " << wkt;
    return out;
  }
  // WKT with a TOWGS84 clause reads back as a bound system. Its seven values are taken from the
  // bound transformation, then the source system replaces it so type, datum and parameters
  // describe the system itself; without a shift towgs84 stays empty.
  if (proj_get_type(crs.get()) == PJ_TYPE_BOUND_CRS) {
    PjPtr shift(proj_crs_get_coordoperation(ctx, crs.get()));
    out.towgs84.assign(7, 0.0);
    // The final 0 asks PROJ not to report an error when the operation cannot be expressed as
    // TOWGS84 values.
    proj_coordoperation_get_towgs84_values(ctx, shift.get(), out.towgs84.data(), 7, 0);
    crs.reset(proj_get_source_crs(ctx, crs.get()));
  }
  const PJ_TYPE type = proj_get_type(crs.get());
  out.type = type == PJ_TYPE_PROJECTED_CRS       ? "projected"
             : type == PJ_TYPE_GEOGRAPHIC_2D_CRS ? "geographic"
                                                 : "other";
  PjPtr datum(proj_crs_get_datum(ctx, crs.get()));
  if (datum) out.datum = proj_get_name(datum.get());
  PjPtr ellipsoid(proj_get_ellipsoid(ctx, crs.get()));
  if (ellipsoid) {
    proj_ellipsoid_get_parameters(ctx, ellipsoid.get(), &out.semi_major, nullptr, nullptr,
                                  &out.inverse_flattening);
  }
  PjPtr pm(proj_get_prime_meridian(ctx, crs.get()));
  if (pm) {
    double longitude = 0;
    double conv = 0;
    proj_prime_meridian_get_parameters(ctx, pm.get(), &longitude, &conv, nullptr);
    // longitude times conv is radians; dividing by radians per degree gives degrees. Example: a
    // Paris meridian of 2.5969213 grads with conv pi/200 comes out as 2.33722917 degrees.
    out.prime_meridian = longitude * conv / 0.0174532925199433;
  }
  PjPtr cs(proj_crs_get_coordinate_system(ctx, crs.get()));
  const char* unit_name = nullptr;
  // Only the first axis is read; the unit of the second axis is taken to be the same.
  proj_cs_get_axis_info(ctx, cs.get(), 0, nullptr, nullptr, nullptr, &out.unit_metres, &unit_name,
                        nullptr, nullptr);
  if (unit_name) out.unit = unit_name;
  // A geographic system has no conversion, so there is no method or parameter to read.
  if (type != PJ_TYPE_PROJECTED_CRS) return out;

  PjPtr op(proj_crs_get_coordoperation(ctx, crs.get()));
  const char* method_code = nullptr;
  proj_coordoperation_get_method_info(ctx, op.get(), nullptr, nullptr, &method_code);
  // PROJ gives the code as text, such as "9807", which is stored as an integer.
  if (method_code) out.method = std::stoi(method_code);
  for (int i = 0; i < proj_coordoperation_get_param_count(ctx, op.get()); ++i) {
    const char* code = nullptr;
    double value = 0;
    double conv = 0;
    const char* category = nullptr;
    proj_coordoperation_get_param(ctx, op.get(), i, nullptr, nullptr, &code, &value, nullptr, &conv,
                                  nullptr, nullptr, nullptr, &category);
    if (code == nullptr) continue;
    const bool angular = category && std::string(category) == "angular";
    // Angles become degrees and lengths metres by the parameter's conversion factor; scale factors
    // have a factor of 1 and pass through. Example: a false easting of 1312335.958 in feet with
    // conv 0.3048 reads as 399999.9999984 m.
    out.params[std::stoi(code)] = angular ? value * conv / 0.0174532925199433 : value * conv;
  }
  return out;
}

// A header and what its WKT must read back as, in degrees, metres and unity; an empty towgs84
// means the WKT must carry no datum shift at all.
struct Expected {
  const char* name;
  las::LasHeader header;
  int method;
  std::map<int, double> params;  // degrees, metres, unity
  const char* datum;
  double semi_major;
  double inverse_flattening;
  const char* unit;
  double unit_metres;
  std::vector<double> towgs84;
};

TEST(GeoTiffWkt, UserDefinedSystemsKeepMethodParametersDatumAndUnit) {
  // In GeoTIFF terms: projected model, GCS 4152, degrees, projected system and projection both
  // user-defined (32767), coordinate transformation 8 (LCC 2SP) and feet (9002); 3078/3079 are the
  // standard parallels, 3084/3085 the false origin, 3086/3087 its easting and northing in feet.
  KeySet autzen;  // user-defined projection on NAD83(HARN), as tools write the autzen sample
  autzen.shorts = {{1024, 1},     {1025, 1},     {2048, 4152}, {2054, 9102},
                   {3072, 32767}, {3074, 32767}, {3075, 8},    {3076, 9002}};
  autzen.doubles = {{3078, {43.0}},  {3079, {45.5}},        {3084, {-120.5}},
                    {3085, {41.75}}, {3086, {1312335.958}}, {3087, {0.0}}};
  autzen.texts = {{1026, "NAD83(HARN) / Oregon GIC Lambert (ft)|"}};

  // The last case's false easting is the autzen key read in its unit: 1312335.958 ft × 0.3048 =
  // 399999.9999984 m.
  const std::vector<Expected> cases = {
      {"interesting.las: LCC 2SP, user-defined GCS, international feet",
       header_of("crs/interesting.las"),
       9802,
       {{8823, 43.0},
        {8824, 45.5},
        {8821, 41.75},
        {8822, -120.5},
        {8826, 399999.99999999994 * kFoot},
        {8827, 0.0}},
       "North_American_Datum_1983",  // PROJ reads the ESRI name D_North_American_1983 so
       6378137.0,
       298.257222101,
       "foot",
       kFoot,
       {}},
      {"lots_of_vlr.las: Transverse Mercator, user-defined datum on GRS 1980, US survey feet",
       header_of("las/lots_of_vlr.las"),
       9807,
       {{8801, 24.333333333},
        {8802, -81.0},
        {8805, 0.999941},
        {8806, 200000.0 * kUsFoot},
        {8807, 0.0}},
       "Unknown based on GRS 1980 ellipsoid",
       6378137.0,
       298.257222101,
       "US survey foot",
       kUsFoot,
       {}},
      {"plane.laz: LCC 2SP, user-defined GCS, metres",
       header_of("laz-pointwise/plane.laz"),
       9802,
       {{8823, 44.25},
        {8824, 45.75},
        {8821, 45.0},
        {8822, 3.0},
        {8826, 1700000.0},
        {8827, 4200000.0}},
       "unknown",
       6378137.0,
       298.257222101,
       "metre",
       1.0,
       {0, 0, 0, 0, 0, 0, 0}},  // GeogTOWGS84GeoKey (0, 0, 0)
      {"LCC 2SP on EPSG:4152, international feet",
       with_keys(autzen),
       9802,
       {{8823, 43.0},
        {8824, 45.5},
        {8821, 41.75},
        {8822, -120.5},
        {8826, 1312335.958 * kFoot},
        {8827, 0.0}},
       "NAD83 (High Accuracy Reference Network)",
       6378137.0,
       298.257222101,
       "foot",
       kFoot,
       {}},
  };
  // Every case must both need translation and translate; the text must start with PROJCS and hold
  // no newline, the one-line form the header promises.
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(needs_geotiff_translation(c.header));
    auto wkt = geotiff_keys_wkt(c.header);
    ASSERT_TRUE(wkt) << wkt.error();
    EXPECT_EQ(wkt->rfind("PROJCS[", 0), 0u) << *wkt;
    EXPECT_EQ(wkt->find('\n'), std::string::npos);
    const Parsed p = parse(*wkt);
    EXPECT_EQ(p.type, "projected");
    EXPECT_EQ(p.method, c.method);
    // Equal counts mean the WKT carries no parameter beyond those listed, not only that each
    // listed one is present.
    EXPECT_EQ(p.params.size(), c.params.size()) << *wkt;
    for (const auto& [code, value] : c.params) {
      ASSERT_TRUE(p.params.count(code)) << "parameter " << code << " in " << *wkt;
      EXPECT_NEAR(p.params.at(code), value, 1e-6) << "parameter " << code;
    }
    EXPECT_EQ(p.datum, c.datum);
    EXPECT_NEAR(p.semi_major, c.semi_major, 1e-6);
    EXPECT_NEAR(p.inverse_flattening, c.inverse_flattening, 1e-6);
    EXPECT_EQ(p.unit, c.unit);
    EXPECT_NEAR(p.unit_metres, c.unit_metres, 1e-12);
    // Sizes are asserted first so the indexed comparisons below never read past the parsed values.
    ASSERT_EQ(p.towgs84.size(), c.towgs84.size());
    for (std::size_t i = 0; i < c.towgs84.size(); ++i)
      EXPECT_NEAR(p.towgs84[i], c.towgs84[i], 1e-9);
  }
}

// The reason is compared as an exact string, so any change to a refusal message in
// geotiff_keys_wkt must be made here too.
struct Refusal {
  const char* name;
  KeySet keys;
  std::string reason;
};

// Each key set needs translating, and the translation refuses it for the
// reason given.
void expect_refused(const std::vector<Refusal>& cases) {
  // needs_geotiff_translation is checked first so each refusal comes from the translation, not
  // from the keys being left alone. A set that translates is reported with its WKT and the next
  // case is tried.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const las::LasHeader h = with_keys(c.keys);
    EXPECT_TRUE(needs_geotiff_translation(h));
    auto wkt = geotiff_keys_wkt(h);
    if (wkt) {
      ADD_FAILURE() << "translated into " << *wkt;
      continue;
    }
    EXPECT_EQ(wkt.error(), c.reason);
  }
}

// Key sets that cannot be translated say why; keys that name a known code or
// sit next to a WKT record are not translated at all.
TEST(GeoTiffWkt, KeySetsThatCannotBeTranslatedSayWhy) {
  // The edits below reach keys by position: shorts[0] is 1024, shorts[1] is 2048, shorts[3] is
  // 3075 and doubles[1] is 3079. Reordering these lists changes what each case removes or alters.
  KeySet lcc;  // a complete user-defined LCC on GCS 4269 (NAD83), metres
  lcc.shorts = {{1024, 1}, {2048, 4269}, {3072, 32767}, {3075, 8}, {3076, 9001}};
  lcc.doubles = {{3078, {43.0}},  {3079, {45.5}},     {3084, {-120.5}},
                 {3085, {41.75}}, {3086, {400000.0}}, {3087, {0.0}}};
  // The unedited set must translate, so each refusal below is caused by its one edit alone.
  ASSERT_TRUE(geotiff_keys_wkt(with_keys(lcc)));

  // Each case works on its own copy of lcc, leaving the base untouched for the next.
  auto changed = [&](auto edit) {
    KeySet k = lcc;
    edit(k);
    return k;
  };
  const std::vector<Refusal> cases = {
      {"second standard parallel missing",
       changed([](KeySet& k) { k.doubles.erase(k.doubles.begin() + 1); }),
       "parameter \"Latitude of 2nd standard parallel\" is missing"},
      {"unsupported method (Robinson)", changed([](KeySet& k) { k.shorts[3].second = 23; }),
       "projection method 23 is not supported"},
      {"no method at all", changed([](KeySet& k) { k.shorts.erase(k.shorts.begin() + 3); }),
       "no projection method is given"},
      {"datum key contradicts the GCS (WGS 84 datum on NAD83)", changed([](KeySet& k) {
         // Datum 6326 is added beside GCS 4269, whose own datum differs from it.
         k.shorts.push_back({2050, 6326});
       }),
       "datum EPSG:6326 contradicts geographic system EPSG:4269"},
      {"semi-major axis contradicts the GCS", changed([](KeySet& k) {
         // A semi-major axis of 6378206.4 m is added, which is not the axis of GCS 4269's
         // ellipsoid.
         k.doubles.push_back({2057, {6378206.4}});
       }),
       "the ellipsoid keys contradict geographic system EPSG:4269"},
      {"geographic model with a projection", changed([](KeySet& k) { k.shorts[0].second = 2; }),
       "the model type is geographic but a projection is given"},
      {"geocentric model", changed([](KeySet& k) { k.shorts[0].second = 3; }),
       "geocentric systems are not supported"},
      {"unknown GCS code", changed([](KeySet& k) { k.shorts[1].second = 4999; }),
       "geographic system EPSG:4999 is not known"},
      {"datum shift of two values", changed([](KeySet& k) {
         // Key 2062 is the datum shift to WGS 84; two values fit neither the three- nor the
         // seven-parameter form.
         k.doubles.push_back({2062, {1.0, 2.0}});
       }),
       "the datum shift to WGS 84 has 2 values, not 3 or 7"},
      {"user-defined GCS without an ellipsoid",
       changed([](KeySet& k) { k.shorts[1].second = 32767; }),
       "the ellipsoid is missing or invalid"},
  };
  // All cases run even after one fails, each under its own trace name.
  expect_refused(cases);

  // A damaged directory: a key whose doubles lie past the end of their record.
  las::LasHeader damaged = with_keys(lcc);
  // The last record is the doubles record, since lcc has no texts. Cutting it to 16 bytes keeps
  // two of the six doubles, so keys at indexes 2 to 5 point past its end.
  damaged.vlrs[damaged.vlrs.size() - 1].data.resize(16);
  auto broken = geotiff_keys_wkt(damaged);
  ASSERT_FALSE(broken);
  // The whole message, including the reader's own error text, must match exactly.
  EXPECT_EQ(broken.error(), "the key records cannot be read: failed to fill whole buffer");

  // Not for translation: a known code, a WKT record next to the keys.
  EXPECT_FALSE(needs_geotiff_translation(header_of("crs/ohio-south-ftus-geotiff.las")));
  // A WKT record beside the keys keeps the keys from being translated.
  EXPECT_FALSE(needs_geotiff_translation(header_of("crs/file_with_both_wkt_and_geotiff_vlrs.las")));
  // A file with no coordinate system needs no translation either.
  EXPECT_FALSE(needs_geotiff_translation(header_of("crs/100-points.las")));
}

// Projection angles are in the geographic system's angular unit; names from
// citations are made safe for a WKT record (UTF-8, no double quote).
TEST(GeoTiffWkt, AnglesInGradsAndAwkwardNames) {
  // User-defined GCS on datum 6269 with angles in grads (9105), coordinate transformation 1
  // (Transverse Mercator), linear unit metres, and no false northing key.
  KeySet keys;
  keys.shorts = {{1024, 1},     {2048, 32767}, {2050, 6269}, {2054, 9105},
                 {3072, 32767}, {3075, 1},     {3076, 9001}};
  keys.doubles = {{3080, {-133.0}}, {3081, {10.0}}, {3092, {0.9996}}, {3082, {500000.0}}};
  // The citation holds a single Latin-1 byte 0xE9 and two double quotes, neither of which can
  // stand in a WKT name as they are.
  keys.texts = {{3073, std::string("Caf\xE9 \"grid\"|")}};
  auto wkt = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(wkt) << wkt.error();
  EXPECT_TRUE(is_valid_utf8(*wkt));
  // The name must start the text with 0xE9 turned into UTF-8 (C3 A9), the double quotes into
  // single ones, and the '|' terminator dropped.
  EXPECT_EQ(wkt->rfind("PROJCS[\"Caf\xC3\xA9 'grid'\"", 0), 0u) << *wkt;
  const Parsed p = parse(*wkt);
  EXPECT_EQ(p.method, 9807);
  // 400 grads make 360 degrees, so each grad is 0.9 degrees: -133 grads is -119.7 degrees.
  EXPECT_NEAR(p.params.at(8802), -133.0 * 0.9, 1e-9);
  // The latitude of origin is 10 grads, that is 9 degrees.
  EXPECT_NEAR(p.params.at(8801), 9.0, 1e-9);
  EXPECT_NEAR(p.params.at(8806), 500000.0, 1e-9);
  // The missing false northing key still appears as a parameter, at 0.
  EXPECT_NEAR(p.params.at(8807), 0.0, 1e-9);  // not given: 0
}

TEST(GeoTiffWkt, UserDefinedGeographicSystem) {
  KeySet keys;  // geographic model, user-defined GCS on a coded datum
  // Geographic model (1024 = 2), user-defined GCS on datum 6152 in degrees, and no projection keys
  // at all.
  keys.shorts = {{1024, 2}, {2048, 32767}, {2050, 6152}, {2054, 9102}};
  keys.texts = {{2049, "My NAD83(HARN)|"}};
  auto wkt = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(wkt) << wkt.error();
  const Parsed p = parse(*wkt);
  EXPECT_EQ(p.type, "geographic");
  EXPECT_EQ(p.datum, "NAD83 (High Accuracy Reference Network)");
  EXPECT_EQ(p.unit, "degree");
  // The name comes from the geographic citation 2049 without its '|' terminator.
  EXPECT_EQ(wkt->rfind("GEOGCS[\"My NAD83(HARN)\"", 0), 0u) << *wkt;
  EXPECT_TRUE(p.towgs84.empty());

  // Seven position-vector parameters travel as TOWGS84.
  const std::vector<double> shift = {1.5, -2.25, 3.0, 0.1, -0.2, 0.3, 1.25};
  // The same key set gains a seven-value datum shift; nothing else changes.
  keys.doubles = {{2062, shift}};
  auto shifted = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(shifted) << shifted.error();
  const Parsed q = parse(*shifted);
  EXPECT_EQ(q.type, "geographic");
  ASSERT_EQ(q.towgs84.size(), 7u) << *shifted;
  // Each of the seven values must come back as given, in the order the key holds them.
  for (std::size_t i = 0; i < shift.size(); ++i) EXPECT_NEAR(q.towgs84[i], shift[i], 1e-9) << i;
}

// Values used to build keys that the finiteness check must reject.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A complete user-defined Transverse Mercator on a geographic system of the
// file's own (GRS 1980 by its axes), metres and degrees.
KeySet own_tm() {
  // Nothing here is named by a code: the ellipsoid comes from 2057/2059 and the projection from TM
  // keys, so every refusal below hits the translation's own arithmetic rather than a code lookup.
  KeySet k;
  k.shorts = {{1024, 1}, {2048, 32767}, {3072, 32767}, {3075, 1}, {3076, 9001}};
  k.doubles = {{2057, {6378137.0}}, {2059, {298.257222101}}, {3080, {173.0}},     {3081, {-41.0}},
               {3092, {0.9996}},    {3082, {1600000.0}},     {3083, {10000000.0}}};
  return k;
}

// The same key set with one key's value replaced (or added when absent).
KeySet with_short(KeySet k, std::uint16_t id, std::uint16_t value) {
  // The id is first removed from the doubles so a key changes type instead of being held twice,
  // which would be refused as a repeat. Only the first short with the id is replaced.
  std::erase_if(k.doubles, [&](const auto& e) { return e.first == id; });
  for (auto& e : k.shorts) {
    if (e.first == id) {
      e.second = value;
      return k;
    }
  }
  k.shorts.push_back({id, value});
  return k;
}

KeySet with_doubles(KeySet k, std::uint16_t id, std::vector<double> values) {
  // Mirrors with_short: the id leaves the shorts first, so with_doubles(tm, 3075, ...) turns the
  // method key into a DOUBLE.
  std::erase_if(k.shorts, [&](const auto& e) { return e.first == id; });
  for (auto& e : k.doubles) {
    if (e.first == id) {
      e.second = std::move(values);
      return k;
    }
  }
  k.doubles.push_back({id, std::move(values)});
  return k;
}

// Every value the translation cannot read exactly, or that no system has,
// leaves the keys untranslatable with the reason named, instead of a WKT that
// means something else (or that PROJ refuses).
TEST(GeoTiffWkt, KeysNotReadExactlyAreRefused) {
  const KeySet tm = own_tm();
  // The unedited set must translate, so each refusal below is caused by its one change.
  ASSERT_TRUE(geotiff_keys_wkt(with_keys(tm)));
  // A well-formed seven-value shift, used after the refusals to show the right shape still passes.
  const std::vector<double> shift7 = {1, 2, 3, 0.1, 0.2, 0.3, 1};
  // Without 2057 and 2059 the ellipsoid has to come from a datum or GCS code, which is what the
  // prime meridian contradiction cases add.
  KeySet coded_ellipsoid = tm;  // the ellipsoid left to the codes
  std::erase_if(coded_ellipsoid.doubles,
                [](const auto& e) { return e.first == 2057 || e.first == 2059; });
  const std::vector<Refusal> cases = {
      // Not finite, anywhere.
      {"NaN latitude of origin", with_doubles(tm, 3081, {kNaN}),
       "key 3081 holds a value that is not finite"},
      {"infinite false easting", with_doubles(tm, 3082, {kInf}),
       "key 3082 holds a value that is not finite"},
      {"-inf scale", with_doubles(tm, 3092, {-kInf}), "key 3092 holds a value that is not finite"},
      {"NaN semi-major axis", with_doubles(tm, 2057, {kNaN}),
       "key 2057 holds a value that is not finite"},
      {"infinite inverse flattening", with_doubles(tm, 2059, {kInf}),
       "key 2059 holds a value that is not finite"},
      {"NaN prime meridian", with_doubles(tm, 2061, {kNaN}),
       "key 2061 holds a value that is not finite"},
      {"NaN linear unit size", with_doubles(with_short(tm, 3076, 32767), 3077, {kNaN}),
       "key 3077 holds a value that is not finite"},
      {"NaN angular unit size", with_doubles(with_short(tm, 2054, 32767), 2055, {kNaN}),
       "key 2055 holds a value that is not finite"},
      {"NaN in the datum shift", with_doubles(tm, 2062, {1.0, kNaN, 3.0}),
       "key 2062 holds a value that is not finite"},
      // Wrong type or count.
      {"parallel stored as a SHORT", with_short(tm, 3078, 40), "key 3078 is not a DOUBLE value"},
      {"method stored as a DOUBLE", with_doubles(tm, 3075, {1.0}), "key 3075 is not a SHORT value"},
      {"two values for the scale", with_doubles(tm, 3092, {0.9996, 1.0}),
       "key 3092 holds 2 values, not one"},
      {"datum shift of 8 values", with_doubles(tm, 2062, {1, 2, 3, 4, 5, 6, 7, 8}),
       "the datum shift to WGS 84 has 8 values, not 3 or 7"},
      {"datum shift of 20 values", with_doubles(tm, 2062, std::vector<double>(20, 1.0)),
       "the datum shift to WGS 84 has 20 values, not 3 or 7"},
      {"a key given twice",
       [&] {
         KeySet k = tm;
         // A second 3080 at 174 beside the first at 173 makes the repeat disagree.
         k.doubles.push_back({3080, {174.0}});
         return k;
       }(),
       "key 3080 is given twice with different values"},
      // Unknown or wrong-kind unit codes.
      {"linear unit 9999", with_short(tm, 3076, 9999), "linear unit 9999 is not known"},
      {"linear unit 1", with_short(tm, 3076, 1), "linear unit 1 is not known"},
      {"linear unit 65535", with_short(tm, 3076, 65535), "linear unit 65535 is not known"},
      {"angular unit 9999", with_short(tm, 2054, 9999), "angular unit 9999 is not known"},
      {"angular unit 65535", with_short(tm, 2054, 65535), "angular unit 65535 is not known"},
      {"a linear code as the angular unit", with_short(tm, 2054, 9001),
       "angular unit 9001 is not known"},
      {"an angular code as the linear unit", with_short(tm, 3076, 9102),
       "linear unit 9102 is not known"},
      {"geographic linear unit 9999", with_short(tm, 2052, 9999), "linear unit 9999 is not known"},
      {"user-defined angular unit without its size", with_short(tm, 2054, 32767),
       "the user-defined angular unit has no size"},
      {"user-defined linear unit of size 0", with_doubles(with_short(tm, 3076, 32767), 3077, {0.0}),
       "the user-defined linear unit's size is not positive"},
      {"user-defined angular unit of a subnormal size",
       with_doubles(with_short(tm, 2054, 32767), 2055, {4.9e-324}),
       "the user-defined angular unit's size 4.940656458e-324 is impossible"},
      {"user-defined angular unit larger than a turn",
       with_doubles(with_short(tm, 2054, 32767), 2055, {7.0}),
       "the user-defined angular unit's size 7 is impossible"},
      {"user-defined linear unit of a subnormal size",
       with_doubles(with_short(tm, 3076, 32767), 3077, {1e-310}),
       "the user-defined linear unit's size 1e-310 is impossible"},
      {"user-defined geographic linear unit of 1e300 metres",
       with_doubles(with_short(tm, 2052, 32767), 2053, {1e300}),
       "the user-defined linear unit's size 1e+300 is impossible"},
      {"azimuth unit 9999", with_short(tm, 2060, 9999),
       "azimuth unit: angular unit 9999 is not known"},
      // Values no system has.
      {"scale factor 0", with_doubles(tm, 3092, {0.0}),
       "parameter \"Scale factor at natural origin\" 0 is not a positive scale"},
      {"scale factor -1", with_doubles(tm, 3092, {-1.0}),
       "parameter \"Scale factor at natural origin\" -1 is not a positive scale"},
      {"latitude past the pole", with_doubles(tm, 3081, {95.0}),
       "parameter \"Latitude of natural origin\" 95 degrees is impossible"},
      {"semi-major axis 5e-324", with_doubles(tm, 2057, {5e-324}),
       "the semi-major axis 4.940656458e-324 m is not a plausible size"},
      {"semi-major axis -6378137", with_doubles(tm, 2057, {-6378137.0}),
       "the semi-major axis -6378137 m is not a plausible size"},
      {"inverse flattening 0.5", with_doubles(tm, 2059, {0.5}),
       "the inverse flattening 0.5 is impossible"},
      {"semi-minor axis longer than the semi-major",
       [&] {
         // With 2059 removed the semi-minor axis is the only source of flattening, and 6400000 m
         // is longer than the 6378137 m semi-major axis.
         KeySet k = with_doubles(tm, 2058, {6400000.0});
         std::erase_if(k.doubles, [](const auto& e) { return e.first == 2059; });
         return k;
       }(),
       "the semi-minor axis 6400000 m is impossible"},
      {"semi-minor axis against the inverse flattening", with_doubles(tm, 2058, {6356000.0}),
       "the semi-minor axis contradicts the inverse flattening"},
      {"prime meridian past 180 degrees", with_doubles(tm, 2061, {200.0}),
       "the prime meridian 200 degrees is impossible"},
      {"unknown prime meridian code", with_short(tm, 2051, 8999),
       "prime meridian EPSG:8999 is not known"},
      {"DMS minutes of 60", with_doubles(with_short(tm, 2054, 9110), 3080, {173.6}),
       "the sexagesimal angle 173.6 has minutes or seconds of 60 or more"},
      {"aliases that disagree", with_doubles(tm, 3089, {-40.0}),
       "keys 3081 and 3089 give \"Latitude of natural origin\" different values"},
      {"geographic model in sexagesimal degrees",
       [&] {
         KeySet k;
         // Geographic model, user-defined GCS, and angular unit 9110 for the system's own
         // coordinates.
         k.shorts = {{1024, 2}, {2048, 32767}, {2050, 6269}, {2054, 9110}};
         return k;
       }(),
       "the geographic system's coordinates are in sexagesimal unit, which WKT cannot state"},
      {"geographic model in grads with a prime meridian of its own",
       [&] {
         KeySet k;
         k.shorts = {{1024, 2}, {2048, 32767}, {2054, 9105}};
         // Grads (9105) with a prime meridian of the file's own in 2061.
         k.doubles = {{2057, {6378137.0}}, {2059, {298.257222101}}, {2061, {2.5969213}}};
         return k;
       }(),
       "the prime meridian cannot be written in WKT 1 beside angles in grad"},
      {"prime meridian beside a coded datum",
       with_doubles(with_short(coded_ellipsoid, 2050, 6326), 2061, {2.5}),
       "the prime meridian keys contradict datum EPSG:6326"},
      {"prime meridian beside a coded geographic system",
       with_short(with_short(coded_ellipsoid, 2048, 4326), 2051, 8903),
       "the prime meridian keys contradict geographic system EPSG:4326"},
      // Datum shifts no datum has, which PROJ would keep but not write.
      {"a translation of 1e308 metres", with_doubles(tm, 2062, {1e308, 0.0, 0.0}),
       "the datum shift's X-axis translation 1e+308 is impossible"},
      {"a rotation of more than a turn", with_doubles(tm, 2062, {1, 2, 3, 0.1, 1.3e6, 0.3, 1}),
       "the datum shift's Y-axis rotation 1300000 is impossible"},
      {"a scale that makes lengths vanish", with_doubles(tm, 2062, {1, 2, 3, 0.1, 0.2, 0.3, -1e6}),
       "the datum shift's scale difference -1000000 is impossible"},
  };
  // All cases run even after one fails, each under its own trace name.
  expect_refused(cases);
  // The shapes that are right still pass.
  EXPECT_TRUE(geotiff_keys_wkt(with_keys(with_doubles(tm, 2062, shift7))));
  // A vertical key is the caller's to carry: the text is the horizontal
  // system, whatever the vertical key holds.
  const std::string horizontal = geotiff_keys_wkt(with_keys(tm)).value_or("");
  // Coded, unknown and user-defined vertical values alike must leave the horizontal text
  // unchanged.
  for (std::uint16_t vertical : {5703, 5783, 9999, 32767}) {
    EXPECT_EQ(geotiff_keys_wkt(with_keys(with_short(tm, 4096, vertical))).value_or("none"),
              horizontal)
        << vertical;
  }
  // A datum shift at the limits of the possible is written whole.
  const std::vector<double> largest = {1e7, -1e7, 1e7, 1296000, -1296000, 1296000, 999999};
  auto far = geotiff_keys_wkt(with_keys(with_doubles(tm, 2062, largest)));
  ASSERT_TRUE(far) << far.error();
  const Parsed p = parse(*far);
  ASSERT_EQ(p.towgs84.size(), 7u) << *far;
  for (std::size_t i = 0; i < largest.size(); ++i) {
    // The tolerance is relative to each value, since an absolute 1e-9 is finer than doubles near
    // 1e7 can be written back.
    EXPECT_NEAR(p.towgs84[i], largest[i], 1e-6 * std::fabs(largest[i])) << i;
  }
}

// The first entry of key `id` in the header's key directory made to count
// `count` values, whatever its record holds.
las::LasHeader with_count(las::LasHeader h, std::uint16_t id, std::uint16_t count) {
  // Only the key directory record (34735) is changed; the record the entry points into keeps its
  // bytes.
  for (las::Vlr& v : h.vlrs) {
    if (v.record_id != 34735) continue;
    // Entries follow the 8-byte directory header, 8 bytes each: id, location, count, offset. Bytes
    // at+4 and at+5 are the count, stored little-endian.
    for (std::size_t at = 8; at + 8 <= v.data.size(); at += 8) {
      if ((v.data[at] | (v.data[at + 1] << 8)) != id) continue;
      v.data[at + 4] = static_cast<std::uint8_t>(count & 0xFF);
      v.data[at + 5] = static_cast<std::uint8_t>(count >> 8);
      return h;
    }
  }
  // Reports a key that is not in the directory and returns the header unchanged.
  ADD_FAILURE() << "no key " << id;
  return h;
}

// Keys that peers write and read: a key repeated at the same value, a
// citation that is damaged (counted past its record, stored as a number,
// given twice). A citation only names the system; the system is translated
// as without the damage, named by what can be read of it.
TEST(GeoTiffWkt, RepeatedKeysAndDamagedCitations) {
  KeySet named = own_tm();
  named.texts = {{1026, "My TM|"}};
  // The citation "My TM|" names the projected system; this text is what each damaged-citation case
  // must reproduce exactly.
  const auto named_wkt = geotiff_keys_wkt(with_keys(named));
  ASSERT_TRUE(named_wkt) << named_wkt.error();
  const std::string expected = *named_wkt;
  ASSERT_EQ(expected.rfind("PROJCS[\"My TM\"", 0), 0u) << expected;
  // The same keys without a citation, for the case where the citation cannot be read as text.
  const auto unnamed = geotiff_keys_wkt(with_keys(own_tm()));
  ASSERT_TRUE(unnamed);
  const std::string unnamed_wkt = *unnamed;

  // Each case starts from the named set, so only its own change separates it from expected.
  auto edit = [&](auto change) {
    KeySet k = named;
    change(k);
    return with_keys(k);
  };
  struct Case {
    const char* name;
    las::LasHeader header;
    std::optional<std::string> wkt;
  };
  // Ninety-nine bytes with no '|', so the whole record is the citation.
  const std::string long_name(99, 'n');
  KeySet long_citation = own_tm();
  long_citation.texts = {{1026, long_name}};
  // Cases with std::nullopt are peer files, checked by their name prefix and method instead of a
  // fixed text.
  const Case cases[] = {
      {"raster type given twice", edit([](KeySet& k) {
         k.shorts.push_back({1025, 1});
         // The raster type key 1025 is held twice at the same value, so it counts as one key.
         k.shorts.push_back({1025, 1});
       }),
       expected},
      {"a parameter given twice at the same value", edit([](KeySet& k) {
         k.doubles.push_back({3080, {173.0}});
       }),
       expected},
      {"the citation given twice at the same text", edit([](KeySet& k) {
         // A second citation with the same text must change nothing.
         k.texts.push_back({1026, "My TM|"});
       }),
       expected},
      {"the citation given twice, the second another text", edit([](KeySet& k) {
         // The second citation's other text is not used: the result keeps the name from the first.
         k.texts.push_back({1026, "Other|"});
       }),
       expected},
      {"the citation counting a NUL its record lacks", with_count(with_keys(named), 1026, 7),
       expected},
      {"a citation counting 6000 bytes of a 99-byte record",
       with_count(with_keys(long_citation), 1026, 6000),
       geotiff_keys_wkt(with_keys(long_citation)).value_or("")},
      {"the citation stored as a number", with_keys([] {
         // Key 1026 stored as a DOUBLE instead of text: no name can be read, so the result must
         // match the unnamed system.
         KeySet k = own_tm();
         k.doubles.push_back({1026, {1.0}});
         return k;
       }()),
       unnamed_wkt},
      {"the peer files: a citation counted past its record",
       header_of("crs/made-user-lcc-citation-past-record.las"), std::nullopt},
      {"the peer files: keys given twice at the same values",
       header_of("crs/made-user-lcc-repeated-keys.las"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wkt = geotiff_keys_wkt(c.header);
    ASSERT_TRUE(wkt) << wkt.error();
    // A built case must match its expected text exactly, byte for byte.
    if (c.wkt) {
      EXPECT_EQ(*wkt, *c.wkt);
    } else {
      // The peer files name their system in the citation and use LCC 2SP (9802).
      EXPECT_EQ(wkt->rfind("PROJCS[\"NAD83 / Oregon GIC Lambert (ft)\"", 0), 0u) << *wkt;
      EXPECT_EQ(parse(*wkt).method, 9802);
    }
  }
  // The 99-byte name must appear whole, not cut to some shorter length.
  EXPECT_NE(geotiff_keys_wkt(with_keys(long_citation))->find(long_name), std::string::npos);

  // A key given twice with different values is still refused.
  expect_refused({{"raster type given twice, differently",
                   [] {
                     KeySet k = own_tm();
                     k.shorts.push_back({1025, 1});
                     // The raster type given as 1 and then 2 must still be refused.
                     k.shorts.push_back({1025, 2});
                     return k;
                   }(),
                   "key 1025 is given twice with different values"}});
}

// Each value is converted by its own unit: the keys' angular unit (a code, a
// packed sexagesimal form, a size of their own), the projected linear unit,
// the geographic linear unit for the ellipsoid, and a prime meridian of the
// file's own in the system's angular unit. PROJ reads the WKT back to the
// values the keys mean.
TEST(GeoTiffWkt, ValuesAreReadInTheirOwnUnits) {
  // The size of one grad in radians, as a user-defined angular unit gives it in 2055.
  constexpr double kGrad = 3.14159265358979323846 / 200.0;  // radians
  const KeySet tm = own_tm();
  // Only the listed parameters are checked; unit and unit_metres are those of the projected axes.
  struct Case {
    const char* name;
    KeySet keys;
    std::map<int, double> params;  // degrees, metres
    double semi_major;
    double prime_meridian;  // degrees
    const char* unit;
    double unit_metres;
  };
  const std::vector<Case> cases = {
      {"degrees",
       tm,
       {{8801, -41.0}, {8802, 173.0}, {8805, 0.9996}, {8806, 1600000.0}, {8807, 10000000.0}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"grads of the file's own size",
       with_doubles(
           with_doubles(with_doubles(with_short(tm, 2054, 32767), 2055, {kGrad}), 3080, {200.0}),
           3081, {-50.0}),
       {{8801, -45.0}, {8802, 180.0}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"packed DMS (9110)",
       with_doubles(with_doubles(with_short(tm, 2054, 9110), 3080, {173.3}), 3081, {-41.153}),
       {{8801, -(41.0 + 15.0 / 60 + 30.0 / 3600)}, {8802, 173.5}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"packed DM (9111)",
       with_doubles(with_short(tm, 2054, 9111), 3080, {173.305}),
       {{8802, 173.0 + 30.5 / 60}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"arc-minutes",
       with_doubles(with_short(tm, 2054, 9103), 3080, {10380.0}),
       {{8802, 173.0}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"grads (9105) with a prime meridian of the file's own",
       with_doubles(with_doubles(with_short(tm, 2054, 9105), 2061, {2.5969213}), 3080, {200.0}),
       {{8802, 180.0}},
       6378137.0,
       2.5969213 * 0.9,
       "metre",
       1.0},
      {"packed DMS prime meridian",
       with_doubles(with_short(tm, 2054, 9110), 2061, {2.201395}),
       {{8802, 173.0}},
       6378137.0,
       2.0 + 20.0 / 60 + 13.95 / 3600,
       "metre",
       1.0},
      {"axes in international feet",
       with_doubles(with_short(tm, 2052, 9002), 2057, {20925646.33}),
       {{8806, 1600000.0}},
       20925646.33 * kFoot,
       0.0,
       "metre",
       1.0},
      {"linear unit of the file's own",
       with_doubles(with_short(tm, 3076, 32767), 3077, {0.5}),
       {{8806, 800000.0}, {8807, 5000000.0}},
       6378137.0,
       0.0,
       "unknown",
       0.5},
      {"degree minute second hemisphere (9108), a way of writing degrees",
       with_doubles(with_short(tm, 2054, 9108), 3080, {173.5}),
       {{8802, 173.5}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"packed DDDMMSS.sss (9121)",
       with_doubles(with_short(tm, 2054, 9121), 3080, {1733015.5}),
       {{8802, 173.0 + 30.0 / 60 + 15.5 / 3600}},
       6378137.0,
       0.0,
       "metre",
       1.0},
      {"Paris meridian beside a coded datum that has it, angles in grads",
       [&] {
         // Datum 6807 with prime meridian 8903 and angles in grads; 173 grads is 155.7 degrees.
         KeySet k = with_short(with_short(with_short(tm, 2050, 6807), 2051, 8903), 2054, 9105);
         // Without 2057 and 2059 the ellipsoid comes from the datum code, so a semi-major axis of
         // 6378249.2 m is expected.
         std::erase_if(k.doubles, [](const auto& e) { return e.first == 2057 || e.first == 2059; });
         return k;
       }(),
       {{8802, 173.0 * 0.9}},
       6378249.2,
       2.33722917,
       "metre",
       1.0},
      {"US survey feet",
       with_short(tm, 3076, 9003),
       {{8806, 1600000.0 * kUsFoot}},
       6378137.0,
       0.0,
       "US survey foot",
       kUsFoot},
  };
  // A failing case is reported and skipped rather than asserted, so the remaining cases still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wkt = geotiff_keys_wkt(with_keys(c.keys));
    if (!wkt) {
      ADD_FAILURE() << wkt.error();
      continue;
    }
    const Parsed p = parse(*wkt);
    // Every case is the same Transverse Mercator; only the units differ.
    EXPECT_EQ(p.method, 9807) << *wkt;
    for (const auto& [code, value] : c.params) {
      ASSERT_TRUE(p.params.count(code)) << "parameter " << code << " in " << *wkt;
      EXPECT_NEAR(p.params.at(code), value, 1e-7) << "parameter " << code << " in " << *wkt;
    }
    EXPECT_NEAR(p.semi_major, c.semi_major, 1e-6);
    // The prime meridian is compared in degrees. Example: packed 2.201395 means 2° 20' 13.95",
    // which is 2.337208 degrees.
    EXPECT_NEAR(p.prime_meridian, c.prime_meridian, 1e-9) << *wkt;
    EXPECT_EQ(p.unit, c.unit);
    EXPECT_NEAR(p.unit_metres, c.unit_metres, 1e-12);
  }
}

// A semi-major axis given alone, in the keys' own unit, keeps the flattening
// of the ellipsoid code beside it.
TEST(GeoTiffWkt, ASemiMajorAxisAloneKeepsTheCodedFlattening) {
  // The ellipsoid code is 7030 and the geographic linear unit is feet (9002); 6378137 / 0.3048 ft
  // must come back as 6378137 m.
  KeySet keys = with_doubles(with_short(with_short(own_tm(), 2056, 7030), 2052, 9002), 2057,
                             {6378137.0 / kFoot});
  // Without 2059, the inverse flattening can only come from the ellipsoid code.
  std::erase_if(keys.doubles, [](const auto& e) { return e.first == 2059; });
  auto wkt = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(wkt) << wkt.error();
  const Parsed p = parse(*wkt);
  EXPECT_NEAR(p.semi_major, 6378137.0, 1e-6) << *wkt;
  EXPECT_NEAR(p.inverse_flattening, 298.257223563, 1e-6) << *wkt;
}

// Unit lookups libgeotiff makes in PROJ contexts of its own fail quietly:
// the reason travels in the answer, standard error stays empty.
TEST(GeoTiffWkt, LookupsPrintNothing) {
  ::testing::internal::CaptureStderr();
  // An unknown unit (9999) must fail and the packed DM unit (9111) must succeed; standard error is
  // captured across both calls, so neither may print.
  const auto unknown = geotiff_keys_wkt(with_keys(with_short(own_tm(), 2054, 9999)));
  const auto packed = geotiff_keys_wkt(with_keys(with_short(own_tm(), 2054, 9111)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(packed);
}

}  // namespace
}  // namespace tvx::crs
