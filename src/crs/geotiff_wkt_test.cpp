// GeoTIFF key sets that describe their system by its parts, turned into WKT:
// the WKT is read back with PROJ and its method, parameters, ellipsoid and
// unit are held against what the key values themselves state.

#include "crs/geotiff_wkt.hpp"

#include <gtest/gtest.h>
#include <proj.h>

#include <cmath>
#include <cstring>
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

constexpr double kFoot = 0.3048;
constexpr double kUsFoot = 0.304800609601219;

las::LasHeader header_of(const std::string& rel) {
  auto r = las::LasReader::open(fixture(rel));
  EXPECT_TRUE(r) << rel;
  return r->header();
}

// A key set written the way LAS files hold it: U16 values in the directory,
// doubles and texts in their records.
struct KeySet {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> shorts;
  std::vector<std::pair<std::uint16_t, std::vector<double>>> doubles;
  std::vector<std::pair<std::uint16_t, std::string>> texts;
};

las::Vlr projection_record(std::uint16_t id, std::vector<std::uint8_t> data) {
  las::Vlr v;
  v.user_id = "LASF_Projection";
  v.record_id = id;
  v.data = std::move(data);
  return v;
}

// The header of a fixture with no CRS, carrying the given keys instead.
las::LasHeader with_keys(const KeySet& keys) {
  las::LasHeader h = header_of("crs/100-points.las");
  std::vector<std::uint8_t> dir;
  std::vector<std::uint8_t> dbl;
  std::string ascii;
  auto put16 = [&](std::uint16_t v) {
    dir.push_back(static_cast<std::uint8_t>(v & 0xFF));
    dir.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const std::size_t count = keys.shorts.size() + keys.doubles.size() + keys.texts.size();
  for (std::uint16_t v : {1, 1, 0, static_cast<int>(count)}) put16(v);
  for (const auto& [id, value] : keys.shorts) {
    for (std::uint16_t v : {id, std::uint16_t{0}, std::uint16_t{1}, value}) put16(v);
  }
  for (const auto& [id, values] : keys.doubles) {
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
    for (int v : {static_cast<int>(id), 34737, static_cast<int>(text.size()),
                  static_cast<int>(ascii.size())}) {
      put16(static_cast<std::uint16_t>(v));
    }
    ascii += text;
  }
  h.vlrs.push_back(projection_record(34735, dir));
  if (!dbl.empty()) h.vlrs.push_back(projection_record(34736, dbl));
  if (!ascii.empty()) {
    h.vlrs.push_back(
        projection_record(34737, std::vector<std::uint8_t>(ascii.begin(), ascii.end())));
  }
  return h;
}

// What PROJ reads back from a WKT text.
struct Parsed {
  std::string type;
  int method = 0;
  std::map<int, double> params;  // EPSG parameter code: value in metres / degrees / unity
  std::string datum;
  double semi_major = 0;
  double inverse_flattening = 0;
  std::string unit;
  double unit_metres = 0;
  std::vector<double> towgs84;  // empty without a datum shift
};

Parsed parse(const std::string& wkt) {
  detail::Context context;
  PJ_CONTEXT* ctx = context.get();
  Parsed out;
  PjPtr crs(proj_create(ctx, wkt.c_str()));
  if (!crs) {
    ADD_FAILURE() << "PROJ cannot read " << wkt;
    return out;
  }
  if (proj_get_type(crs.get()) == PJ_TYPE_BOUND_CRS) {
    PjPtr shift(proj_crs_get_coordoperation(ctx, crs.get()));
    out.towgs84.assign(7, 0.0);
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
  PjPtr cs(proj_crs_get_coordinate_system(ctx, crs.get()));
  const char* unit_name = nullptr;
  proj_cs_get_axis_info(ctx, cs.get(), 0, nullptr, nullptr, nullptr, &out.unit_metres, &unit_name,
                        nullptr, nullptr);
  if (unit_name) out.unit = unit_name;
  if (type != PJ_TYPE_PROJECTED_CRS) return out;

  PjPtr op(proj_crs_get_coordoperation(ctx, crs.get()));
  const char* method_code = nullptr;
  proj_coordoperation_get_method_info(ctx, op.get(), nullptr, nullptr, &method_code);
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
    out.params[std::stoi(code)] = angular ? value * conv / 0.0174532925199433 : value * conv;
  }
  return out;
}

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
  KeySet autzen;  // user-defined projection on NAD83(HARN), as tools write the autzen sample
  autzen.shorts = {{1024, 1},     {1025, 1},     {2048, 4152}, {2054, 9102},
                   {3072, 32767}, {3074, 32767}, {3075, 8},    {3076, 9002}};
  autzen.doubles = {{3078, {43.0}},  {3079, {45.5}},        {3084, {-120.5}},
                    {3085, {41.75}}, {3086, {1312335.958}}, {3087, {0.0}}};
  autzen.texts = {{1026, "NAD83(HARN) / Oregon GIC Lambert (ft)|"}};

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
    ASSERT_EQ(p.towgs84.size(), c.towgs84.size());
    for (std::size_t i = 0; i < c.towgs84.size(); ++i)
      EXPECT_NEAR(p.towgs84[i], c.towgs84[i], 1e-9);
  }
}

// Key sets that cannot be translated say why; keys that name a known code or
// sit next to a WKT record are not translated at all.
TEST(GeoTiffWkt, KeySetsThatCannotBeTranslatedSayWhy) {
  KeySet lcc;  // a complete user-defined LCC on GCS 4269 (NAD83), metres
  lcc.shorts = {{1024, 1}, {2048, 4269}, {3072, 32767}, {3075, 8}, {3076, 9001}};
  lcc.doubles = {{3078, {43.0}},  {3079, {45.5}},     {3084, {-120.5}},
                 {3085, {41.75}}, {3086, {400000.0}}, {3087, {0.0}}};
  ASSERT_TRUE(geotiff_keys_wkt(with_keys(lcc)));

  struct Case {
    const char* name;
    KeySet keys;
    std::string reason;
  };
  auto changed = [&](auto edit) {
    KeySet k = lcc;
    edit(k);
    return k;
  };
  const std::vector<Case> cases = {
      {"second standard parallel missing",
       changed([](KeySet& k) { k.doubles.erase(k.doubles.begin() + 1); }),
       "parameter \"Latitude of 2nd standard parallel\" is missing"},
      {"unsupported method (Robinson)", changed([](KeySet& k) { k.shorts[3].second = 23; }),
       "projection method 23 is not supported"},
      {"no method at all", changed([](KeySet& k) { k.shorts.erase(k.shorts.begin() + 3); }),
       "no projection method is given"},
      {"datum key contradicts the GCS (WGS 84 datum on NAD83)", changed([](KeySet& k) {
         k.shorts.push_back({2050, 6326});
       }),
       "datum EPSG:6326 contradicts geographic system EPSG:4269"},
      {"semi-major axis contradicts the GCS", changed([](KeySet& k) {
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
         k.doubles.push_back({2062, {1.0, 2.0}});
       }),
       "the datum shift to WGS 84 has 2 values, not 3 or 7"},
      {"user-defined GCS without an ellipsoid",
       changed([](KeySet& k) { k.shorts[1].second = 32767; }),
       "the ellipsoid is missing or invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const las::LasHeader h = with_keys(c.keys);
    EXPECT_TRUE(needs_geotiff_translation(h));
    auto wkt = geotiff_keys_wkt(h);
    ASSERT_FALSE(wkt) << *wkt;
    EXPECT_EQ(wkt.error(), c.reason);
  }

  // A damaged directory: a key whose doubles lie past the end of their record.
  las::LasHeader damaged = with_keys(lcc);
  damaged.vlrs[damaged.vlrs.size() - 1].data.resize(16);
  auto broken = geotiff_keys_wkt(damaged);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the key records cannot be read: failed to fill whole buffer");

  // Not for translation: a known code, a WKT record next to the keys.
  EXPECT_FALSE(needs_geotiff_translation(header_of("crs/ohio-south-ftus-geotiff.las")));
  EXPECT_FALSE(needs_geotiff_translation(header_of("crs/file_with_both_wkt_and_geotiff_vlrs.las")));
  EXPECT_FALSE(needs_geotiff_translation(header_of("crs/100-points.las")));
}

// Projection angles are in the geographic system's angular unit; names from
// citations are made safe for a WKT record (UTF-8, no double quote).
TEST(GeoTiffWkt, AnglesInGradsAndAwkwardNames) {
  KeySet keys;
  keys.shorts = {{1024, 1},     {2048, 32767}, {2050, 6269}, {2054, 9105},
                 {3072, 32767}, {3075, 1},     {3076, 9001}};
  keys.doubles = {{3080, {-133.0}}, {3081, {10.0}}, {3092, {0.9996}}, {3082, {500000.0}}};
  keys.texts = {{3073, std::string("Caf\xE9 \"grid\"|")}};
  auto wkt = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(wkt) << wkt.error();
  EXPECT_TRUE(is_valid_utf8(*wkt));
  EXPECT_EQ(wkt->rfind("PROJCS[\"Caf\xC3\xA9 'grid'\"", 0), 0u) << *wkt;
  const Parsed p = parse(*wkt);
  EXPECT_EQ(p.method, 9807);
  EXPECT_NEAR(p.params.at(8802), -133.0 * 0.9, 1e-9);
  EXPECT_NEAR(p.params.at(8801), 9.0, 1e-9);
  EXPECT_NEAR(p.params.at(8806), 500000.0, 1e-9);
  EXPECT_NEAR(p.params.at(8807), 0.0, 1e-9);  // not given: 0
}

TEST(GeoTiffWkt, UserDefinedGeographicSystem) {
  KeySet keys;  // geographic model, user-defined GCS on a coded datum
  keys.shorts = {{1024, 2}, {2048, 32767}, {2050, 6152}, {2054, 9102}};
  keys.texts = {{2049, "My NAD83(HARN)|"}};
  auto wkt = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(wkt) << wkt.error();
  const Parsed p = parse(*wkt);
  EXPECT_EQ(p.type, "geographic");
  EXPECT_EQ(p.datum, "NAD83 (High Accuracy Reference Network)");
  EXPECT_EQ(p.unit, "degree");
  EXPECT_EQ(wkt->rfind("GEOGCS[\"My NAD83(HARN)\"", 0), 0u) << *wkt;
  EXPECT_TRUE(p.towgs84.empty());

  // Seven position-vector parameters travel as TOWGS84.
  const std::vector<double> shift = {1.5, -2.25, 3.0, 0.1, -0.2, 0.3, 1.25};
  keys.doubles = {{2062, shift}};
  auto shifted = geotiff_keys_wkt(with_keys(keys));
  ASSERT_TRUE(shifted) << shifted.error();
  const Parsed q = parse(*shifted);
  EXPECT_EQ(q.type, "geographic");
  ASSERT_EQ(q.towgs84.size(), 7u) << *shifted;
  for (std::size_t i = 0; i < shift.size(); ++i) EXPECT_NEAR(q.towgs84[i], shift[i], 1e-9) << i;
}

}  // namespace
}  // namespace tvx::crs
