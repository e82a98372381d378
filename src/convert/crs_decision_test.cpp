// The output CRS decision: which WKT the output declares and whether points
// are reprojected, over fixtures with GeoTIFF keys, WKT records or no CRS.

#include <gtest/gtest.h>

#include "convert/crs_decision.hpp"
#include "convert/test_support.hpp"
#include "crs/resolve.hpp"
#include "las/reader.hpp"

namespace tvx::convert {
namespace {

using testing::fixture;

las::LasHeader header_of(const std::string& rel) {
  auto r = las::LasReader::open(fixture(rel));
  EXPECT_TRUE(r) << rel;
  return r->header();
}

std::string table_wkt(std::uint16_t code) {
  return crs::resolve_crs_definition(code, std::nullopt).value().wkt;
}

las::Vlr wkt_record(std::vector<std::uint8_t> data) {
  las::Vlr v;
  v.user_id = "LASF_Projection";
  v.record_id = 2112;
  v.data = std::move(data);
  return v;
}

TEST(CrsDecision, HorizontalRequests) {
  const las::LasHeader none = header_of("crs/100-points.las");
  const las::LasHeader utm16 = header_of("crs/test_utm16.las");  // GeoTIFF 26916
  struct Case {
    const char* name;
    const las::LasHeader* header;
    CrsOptions options;
    std::optional<std::string> wkt;
    bool reproject;
  };
  CrsOptions source_only;
  source_only.source_epsg = 32633;
  CrsOptions same;
  same.target_epsg = 26916;
  same.source_proj4 = "not a projection";  // ignored: nothing is reprojected
  CrsOptions same_with_wkt = same;
  same_with_wkt.target_wkt = "PROJCS[\"Mine\"]";
  CrsOptions other;
  other.target_epsg = 32617;
  CrsOptions other_given_source = other;
  other_given_source.source_epsg = 32616;
  other_given_source.target_wkt = "no quotes here";
  const Case cases[] = {
      {"no options", &utm16, {}, std::nullopt, false},
      {"source only names the CRS", &utm16, source_only, table_wkt(32633), false},
      {"target equal to detected source", &utm16, same, table_wkt(26916), false},
      {"target WKT replaces the table's text", &utm16, same_with_wkt, "PROJCS[\"Mine\"]", false},
      {"target differs from detected source", &utm16, other, table_wkt(32617), true},
      {"given source on a file without CRS", &none, other_given_source, "no quotes here", true},
  };
  for (const Case& c : cases) {
    auto d = decide_output_crs(c.options, *c.header);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->output_wkt, c.wkt) << c.name;
    EXPECT_EQ(d->reproject, c.reproject) << c.name;
  }
  auto d = decide_output_crs(other, utm16);
  EXPECT_EQ(d->source_epsg, 26916);
  EXPECT_EQ(d->target_epsg, 32617);
}

TEST(CrsDecision, TargetWithoutAnyKnownSourceFails) {
  CrsOptions o;
  o.target_epsg = 4326;
  o.vertical_epsg = 5703;
  for (const char* rel : {"crs/100-points.las", "crs/1.2-empty-geotiff-vlrs.las"}) {
    auto d = decide_output_crs(o, header_of(rel));
    ASSERT_FALSE(d) << rel;
    EXPECT_EQ(d.error(), kMissingSourceCrs);
    EXPECT_EQ(d.error().size(), 90u);
  }
}

TEST(CrsDecision, VerticalDatum) {
  const std::string navd88(crs::VERTICAL_CRS_TABLE[1].wkt);
  const std::string utm15_name = "NAD83 / UTM zone 15N";
  const las::LasHeader geotiff_only = header_of("crs/test_utm16.las");
  const las::LasHeader no_crs = header_of("crs/100-points.las");
  las::LasHeader with_wkt = no_crs;
  const std::string file_wkt = "PROJCS[\"" + utm15_name + "\",GEOGCS[\"x\"]]";
  // The first record holds invalid UTF-8 and is passed over.
  with_wkt.vlrs.push_back(wkt_record({0xC3, 0x28}));
  with_wkt.evlrs.push_back(wkt_record(std::vector<std::uint8_t>(file_wkt.begin(), file_wkt.end())));
  with_wkt.evlrs.back().data.push_back(0);
  with_wkt.evlrs.back().data.push_back(0);
  las::LasHeader unquoted = no_crs;
  unquoted.vlrs.push_back(wkt_record({'L', 'O', 'C', 'A', 'L'}));

  CrsOptions with_source;
  with_source.source_epsg = 26915;
  with_source.vertical_epsg = 5703;
  CrsOptions unresolved_horizontal;
  unresolved_horizontal.source_epsg = 1;
  unresolved_horizontal.vertical_epsg = 5703;
  CrsOptions alone;
  alone.vertical_epsg = 5703;
  CrsOptions unknown_vertical;
  unknown_vertical.vertical_epsg = 1;

  struct Case {
    const char* name;
    const las::LasHeader* header;
    CrsOptions options;
    std::optional<std::string> wkt;
  };
  const Case cases[] = {
      {"with source", &no_crs, with_source,
       compound_wkt(utm15_name, table_wkt(26915), "NAVD88 height", navd88)},
      {"horizontal does not resolve", &no_crs, unresolved_horizontal, std::nullopt},
      {"alone, file WKT record", &with_wkt, alone,
       compound_wkt(utm15_name, file_wkt, "NAVD88 height", navd88)},
      {"alone, WKT without quotes", &unquoted, alone,
       compound_wkt("Horizontal", "LOCAL", "NAVD88 height", navd88)},
      {"alone, GeoTIFF keys only", &geotiff_only, alone,
       compound_wkt("NAD83 / UTM zone 16N", table_wkt(26916), "NAVD88 height", navd88)},
      {"alone, no CRS of the file's own", &no_crs, alone, navd88},
      {"vertical does not resolve", &with_wkt, unknown_vertical, std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = decide_output_crs(c.options, *c.header);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->output_wkt, c.wkt) << c.name;
    EXPECT_FALSE(d->reproject) << c.name;
  }
  EXPECT_EQ(compound_wkt("A", "X", "B", "Y"), "COMPD_CS[\"A + B\",X,Y]");
  EXPECT_EQ(find_file_wkt(with_wkt), file_wkt);
  EXPECT_EQ(find_file_wkt(no_crs), std::nullopt);
}

TEST(CrsDecision, ReprojectionErrorsInOrder) {
  CrsDecision d;
  d.reproject = true;
  d.source_epsg = 1;
  d.target_epsg = 2;
  CrsOptions o;
  auto r = create_reprojection(d, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown EPSG code: 1");
  o.source_proj4 = "+proj=longlat +datum=WGS84 +no_defs";
  r = create_reprojection(d, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown EPSG code: 2");
  o.target_proj4 = "+proj=nonsense";
  r = create_reprojection(d, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to create projection for EPSG:2: ", 0), 0u) << r.error();
  o.target_proj4 = "+proj=utm +zone=17 +datum=WGS84 +units=m +no_defs";
  r = create_reprojection(d, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->source.is_geographic());
}

// GeoTIFF keys that describe the system by its parts reach the output as WKT;
// keys that name a known code, WKT records and reprojection stay as they were.
TEST(CrsDecision, UserDefinedGeoTiffSystems) {
  const las::LasHeader user_defined = header_of("crs/interesting.las");
  const std::string oregon = "NAD_1983_Oregon_Statewide_Lambert_Feet_Intl";

  auto plain = decide_output_crs(CrsOptions{}, user_defined);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->output_wkt);
  EXPECT_EQ(plain->output_wkt->rfind("PROJCS[\"" + oregon + "\"", 0), 0u) << *plain->output_wkt;
  EXPECT_FALSE(plain->reproject);
  EXPECT_FALSE(plain->warning);

  CrsOptions vertical;
  vertical.vertical_epsg = 5703;
  auto compound = decide_output_crs(vertical, user_defined);
  ASSERT_TRUE(compound && compound->output_wkt);
  EXPECT_EQ(compound->output_wkt->rfind("COMPD_CS[\"" + oregon + " + NAVD88 height\",PROJCS[", 0),
            0u);
  EXPECT_EQ(*compound->output_wkt, compound_wkt(oregon, *plain->output_wkt, "NAVD88 height",
                                                std::string(crs::VERTICAL_CRS_TABLE[1].wkt)));

  // A code given by the user wins; reprojecting still needs a source code.
  CrsOptions source;
  source.source_epsg = 2994;
  auto given = decide_output_crs(source, user_defined);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->output_wkt, table_wkt(2994));
  EXPECT_FALSE(given->warning);
  CrsOptions target;
  target.target_epsg = 2994;
  auto reprojected = decide_output_crs(target, user_defined);
  ASSERT_FALSE(reprojected);
  EXPECT_EQ(reprojected.error(), kMissingSourceCrs);

  // Known codes: the decision leaves the text to the writer, as before.
  for (const char* rel :
       {"crs/test_utm16.las", "crs/ohio-south-ftus-geotiff.las", "crs/autzen_geo_proj.las",
        "crs/file_with_both_wkt_and_geotiff_vlrs.las"}) {
    auto d = decide_output_crs(CrsOptions{}, header_of(rel));
    ASSERT_TRUE(d) << rel;
    EXPECT_FALSE(d->output_wkt) << rel;
    EXPECT_FALSE(d->warning) << rel;
  }
}

// The header with one more U16 key in its GeoTIFF key directory.
las::LasHeader with_u16_key(las::LasHeader h, std::uint16_t id, std::uint16_t value) {
  for (las::Vlr& v : h.vlrs) {
    if (v.record_id != 34735) continue;
    const std::uint16_t count = static_cast<std::uint16_t>(v.data[6] | (v.data[7] << 8)) + 1;
    v.data[6] = static_cast<std::uint8_t>(count & 0xFF);
    v.data[7] = static_cast<std::uint8_t>(count >> 8);
    v.data.resize(8 + 8 * std::size_t{count} - 8);
    for (std::uint16_t f : {id, std::uint16_t{0}, std::uint16_t{1}, value}) {
      v.data.push_back(static_cast<std::uint8_t>(f & 0xFF));
      v.data.push_back(static_cast<std::uint8_t>(f >> 8));
    }
  }
  return h;
}

// A vertical code next to a system the keys describe by its parts travels
// with it as a compound system, as it does next to a coded one; one that
// cannot be carried makes the keys untranslatable.
TEST(CrsDecision, VerticalKeyBesideTranslatedSystem) {
  const las::LasHeader user_defined = header_of("crs/interesting.las");
  auto horizontal = decide_output_crs(CrsOptions{}, user_defined);
  ASSERT_TRUE(horizontal && horizontal->output_wkt);
  const std::string name = crs::first_quoted_name(*horizontal->output_wkt).value();

  auto compound = decide_output_crs(CrsOptions{}, with_u16_key(user_defined, 4096, 5703));
  ASSERT_TRUE(compound && compound->output_wkt);
  EXPECT_FALSE(compound->warning);
  EXPECT_EQ(*compound->output_wkt, compound_wkt(name, *horizontal->output_wkt, "NAVD88 height",
                                                std::string(crs::VERTICAL_CRS_TABLE[1].wkt)));

  // A vertical code given by the user replaces the file's.
  CrsOptions vertical;
  vertical.vertical_epsg = 3855;
  auto given = decide_output_crs(vertical, with_u16_key(user_defined, 4096, 5703));
  ASSERT_TRUE(given && given->output_wkt);
  EXPECT_EQ(*given->output_wkt, compound_wkt(name, *horizontal->output_wkt, "EGM2008 height",
                                             std::string(crs::VERTICAL_CRS_TABLE[0].wkt)));

  auto unknown = decide_output_crs(CrsOptions{}, with_u16_key(user_defined, 4096, 9999));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->output_wkt);
  EXPECT_EQ(unknown->warning,
            "Warning: the input's GeoTIFF coordinate system could not be translated (vertical "
            "system EPSG:9999 is not known); the output has no coordinate system");
}

TEST(CrsDecision, UntranslatableGeoTiffKeysWarn) {
  // Units only: no model type, no system.
  const las::LasHeader units_only = header_of("crs/1.2-empty-geotiff-vlrs.las");
  auto d = decide_output_crs(CrsOptions{}, units_only);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->output_wkt);
  EXPECT_EQ(d->warning,
            "Warning: the input's GeoTIFF coordinate system could not be translated (the keys "
            "describe no coordinate system); the output has no coordinate system");

  CrsOptions vertical;
  vertical.vertical_epsg = 5703;
  auto v = decide_output_crs(vertical, units_only);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->output_wkt, std::string(crs::VERTICAL_CRS_TABLE[1].wkt));
  ASSERT_TRUE(v->warning);
  EXPECT_NE(v->warning->find("the output has the vertical system alone"), std::string::npos);
}

}  // namespace
}  // namespace tvx::convert
