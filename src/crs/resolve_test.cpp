/*
 * Tests for the CRS helpers, using headers assembled in memory with the record helper and LAS
 * fixtures read from TVX_FIXTURES_DIR. They pin the exact vertical table rows, the quote-parsing
 * edge cases, the lookup order of both definition resolvers, which VLRs mark a file as COPC,
 * horizontal code detection, which records build_output_header removes, keeps or adds, and the
 * error strings of projection_for_epsg and of wrapped LAS errors.
 */
#include "crs/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crs/epsg_table.hpp"
#include "crs/test_records.hpp"
#include "las/reader.hpp"

namespace tvx::crs {
namespace {

using testing::record;

// An open failure is reported as a non-fatal failure and a default header is returned, so the
// caller gets a header either way and its later checks fail.
las::LasHeader fixture_header(const std::string& relative) {
  auto reader = las::LasReader::open(std::string(TVX_FIXTURES_DIR) + "/" + relative);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message);
  return reader ? reader->header() : las::LasHeader{};
}

TEST(VerticalCrsTable, RowsAreExact) {
  // Parallel arrays indexed by row order: each length is the byte count of that row's raw WKT, so
  // any edit to a row's text or order fails here.
  const std::size_t lengths[] = {183, 203, 180, 222, 235};
  const std::uint16_t codes[] = {3855, 5703, 5714, 5866, 6360};
  for (std::size_t i = 0; i < VERTICAL_CRS_TABLE.size(); ++i) {
    const VerticalCrs& row = VERTICAL_CRS_TABLE[i];
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.code, codes[i]);
    EXPECT_EQ(row.wkt.size(), lengths[i]);
    // The name column must equal the WKT's first quoted text, keeping table names consistent with
    // how first_quoted_name names other texts.
    EXPECT_EQ(first_quoted_name(row.wkt), std::string(row.name));
    // Each WKT must close with its own code's authority, e.g. ...AUTHORITY["EPSG","5703"]] for row
    // 5703.
    EXPECT_TRUE(row.wkt.ends_with("AUTHORITY[\"EPSG\",\"" + std::to_string(row.code) + "\"]]"));
  }
  // One row spelled out in full as a cross-check on the raw-string literal.
  EXPECT_EQ(VERTICAL_CRS_TABLE[1].wkt,
            "VERT_CS[\"NAVD88 height\",VERT_DATUM[\"North American Vertical Datum "
            "1988\",2005,AUTHORITY[\"EPSG\",\"5103\"]],UNIT[\"metre\",1,AUTHORITY[\"EPSG\","
            "\"9001\"]],AXIS[\"Gravity-related height\",UP],AUTHORITY[\"EPSG\",\"5703\"]]");
}

TEST(FirstQuotedName, BetweenTheFirstTwoQuotes) {
  EXPECT_EQ(first_quoted_name(R"(PROJCS["A",GEOGCS["B"]])"), "A");
  // Empty quotes give an empty string, which is distinct from nothing.
  EXPECT_EQ(first_quoted_name(R"(X[""])"), "");
  // A single quote with no partner gives nothing.
  EXPECT_EQ(first_quoted_name(R"(X["unterminated)"), std::nullopt);
  EXPECT_EQ(first_quoted_name("no quotes"), std::nullopt);
  EXPECT_EQ(first_quoted_name(""), std::nullopt);
}

TEST(ResolveCrsDefinition, OverrideThenTableThenVerticalRows) {
  // A given WKT is used as it is, whatever the code.
  const std::string wgs84 = R"(GEOGCS["WGS 84",DATUM["WGS_1984"]])";
  // The code 32633 plays no part; the name comes from the text.
  EXPECT_EQ(resolve_crs_definition(32633, wgs84), (CrsDefinition{"WGS 84", wgs84}));
  EXPECT_EQ(resolve_crs_definition(1234, std::string("LOCAL_CS[unnamed]")),
            (CrsDefinition{"EPSG:1234", "LOCAL_CS[unnamed]"}));
  // The empty quoted name is kept as is; "EPSG:0" would appear only if no quoted pair existed.
  EXPECT_EQ(resolve_crs_definition(0, std::string("X[\"\"]")), (CrsDefinition{"", "X[\"\"]"}));

  // The table's WKT, named after its first quoted text.
  auto utm = resolve_crs_definition(26916, std::nullopt);
  ASSERT_TRUE(utm.has_value());
  EXPECT_EQ(utm->name, "NAD83 / UTM zone 16N");
  // The table's WKT is returned unchanged, not rebuilt.
  EXPECT_EQ(utm->wkt, epsg_definition(26916)->wkt);

  // Vertical systems are not in the table; they come from the built-in rows.
  ASSERT_FALSE(epsg_definition(5703).has_value());
  auto navd = resolve_crs_definition(5703, std::nullopt);
  ASSERT_TRUE(navd.has_value());
  EXPECT_EQ(navd->name, "NAVD88 height");
  // 203 is the same byte count pinned for row 5703 in RowsAreExact.
  EXPECT_EQ(navd->wkt.size(), 203u);
  EXPECT_EQ(resolve_crs_definition(6360, std::nullopt)->name, "NAVD88 height (ftUS)");

  // Codes in neither table, with no text, give nothing.
  EXPECT_EQ(resolve_crs_definition(0, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_crs_definition(65535, std::nullopt), std::nullopt);
}

// Only a vertical system may stand in the vertical part of a compound one:
// a horizontal code or text there makes a system no reader accepts.
TEST(ResolveVerticalDefinition, VerticalSystemsOnly) {
  // Copied into a std::string so it can fill the cases' optional text field.
  const std::string egm(VERTICAL_CRS_TABLE[0].wkt);
  struct Case {
    const char* name;
    std::uint16_t code;
    std::optional<std::string> wkt;
    std::optional<std::string> resolved;  // its name
  };
  // When a text is given it decides alone: the vertical text is accepted under code 4326, while
  // the geographic text and the truncated one are rejected even under the tabled vertical code
  // 5703.
  const Case cases[] = {
      {"a row of the vertical table", 5703, std::nullopt, "NAVD88 height"},
      {"a geographic code", 4326, std::nullopt, std::nullopt},
      {"a projected code", 26910, std::nullopt, std::nullopt},
      {"a vertical code the table lacks", 5783, std::nullopt, std::nullopt},
      {"a vertical text, whatever the code", 4326, egm, "EGM2008 height"},
      {"a geographic text", 5703, epsg_definition(4326)->wkt, std::nullopt},
      {"a text PROJ cannot read", 5703, std::string("VERT_CS[\"x\""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto def = resolve_vertical_definition(c.code, c.wkt);
    // Compares names only, mapping a missing definition to nothing.
    EXPECT_EQ(def ? std::optional<std::string>(def->name) : std::nullopt, c.resolved);
  }
}

TEST(IsCopc, LooksOnlyAtVlrsWithExactIds) {
  struct Case {
    const char* name;
    std::vector<las::Vlr> vlrs;
    std::vector<las::Vlr> evlrs;
    bool expected;
  };
  // Cases cover an exact, case-sensitive "copc" id with any record id, an EVLR that is ignored,
  // and a LASF_Spec description match that is case-sensitive and needs the exact user id.
  const Case cases[] = {
      {"copc info", {record("copc", 1)}, {}, true},
      {"copc with any record id", {record("other", 7), record("copc", 999)}, {}, true},
      {"upper-case user id", {record("COPC", 1)}, {}, false},
      {"longer user id", {record("copcx", 1)}, {}, false},
      {"only an EVLR", {}, {record("copc", 1000, "x", "", true)}, false},
      {"LASF_Spec mentioning copc", {record("LASF_Spec", 42, "x", "my copc index")}, {}, true},
      {"LASF_Spec with COPC in capitals", {record("LASF_Spec", 42, "x", "COPC")}, {}, false},
      {"other id mentioning copc", {record("LASF_Specs", 42, "x", "copc")}, {}, false},
      {"none", {record("LASF_Projection", 2112)}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    las::LasHeader h;
    h.vlrs = c.vlrs;
    h.evlrs = c.evlrs;
    EXPECT_EQ(is_copc(h), c.expected);
  }
}

TEST(DetectEpsg, HorizontalCodeOrNothing) {
  las::LasHeader h;
  // A header with no records has no code.
  EXPECT_EQ(detect_epsg(h), std::nullopt);
  // A compound WKT: only its horizontal 26916 is reported, not the vertical 5703.
  h.vlrs.push_back(record("LASF_Projection", 2112,
                          R"(COMPD_CS["c",PROJCS["p",AUTHORITY["EPSG","26916"]],)"
                          R"(VERT_CS["v",AUTHORITY["EPSG","5703"]]])"));
  EXPECT_EQ(detect_epsg(h), 26916);
  // An empty WKT record yields no code.
  h.vlrs[0] = record("LASF_Projection", 2112, "");
  EXPECT_EQ(detect_epsg(h), std::nullopt);
  // Fixtures: GeoTIFF keys only, compound WKT, WKT only in an EVLR.
  EXPECT_EQ(detect_epsg(fixture_header("crs/test_utm16.las")), 26916);
  EXPECT_EQ(detect_epsg(fixture_header("crs/utm16-navd88-compound-las14.las")), 26916);
  EXPECT_EQ(detect_epsg(fixture_header("crs/utm16-navd88-compound-wkt-in-evlr-las14.las")), 26916);
  EXPECT_EQ(detect_epsg(fixture_header("crs/100-points.las")), std::nullopt);
}

// The output carries one system: the input's LASF_Projection WKT and GeoTIFF
// records go, and so does the WKT copy under "liblas" (readers that take the
// first WKT they find would read it first). Other records are their writers'
// data and stay, a LASF_Projection 2111 and another writer's records of any
// id among them. The same records go, with nothing in their place, from the
// header of points that are no longer in the input's system.
TEST(BuildOutputHeader, ReplacesCrsRecordsWithOneWktRecord) {
  // Its WKT under "liblas" and under "LASF_Projection".
  las::LasHeader input = fixture_header("crs/wontcompress3.las");
  // Fixture assumptions checked before the header is altered: two VLRs, the second under "liblas".
  ASSERT_EQ(input.vlrs.size(), 2u);
  ASSERT_EQ(input.vlrs[1].user_id, "liblas");
  // Marker records at the front and back check that kept records keep their order.
  input.vlrs.insert(input.vlrs.begin(), record("first", 1));
  input.vlrs.push_back(record("LASF_Projection", 34735, std::string(8, '\0')));
  // The stays predicate below treats these user id spellings like LASF_Projection, so these
  // GeoTIFF records are expected to go.
  input.vlrs.push_back(record("lasf_projection", 34736, std::string(8, '\0')));
  input.vlrs.push_back(record("LASF_PROJECTION", 34737, "ascii"));
  input.vlrs.push_back(record("LIBLAS", 2112, "an upper-case copy"));
  input.vlrs.push_back(record("LASF_Projection", 2111, "math transform, kept"));
  input.vlrs.push_back(record("liblas", 2111, "math transform, kept"));
  input.vlrs.push_back(record("liblas", 7, "schema, kept"));
  input.vlrs.push_back(record("vendor", 2112, "the vendor's data, kept"));
  input.vlrs.push_back(record("LASF_Projection", 4, "not a CRS record, kept"));
  input.vlrs.push_back(record("last", 2));
  // Of these EVLRs the LASF_Projection 2112 goes; the liblas 34735 stays because only liblas 2112
  // is removed.
  input.evlrs.push_back(record("LASF_Projection", 2112, "old", "", true));
  input.evlrs.push_back(record("liblas", 34735, std::string(8, '\0'), "kept", true));
  input.evlrs.push_back(record("evlr", 3, "kept", "", true));

  // Mirrors the removal rule: LASF_Projection in three spellings with 2112 or 34735 to 34737, and
  // liblas or LIBLAS with 2112.
  auto stays = [](const las::Vlr& v) {
    const std::string id = v.user_id;
    const bool own = id == "LASF_Projection" || id == "lasf_projection" || id == "LASF_PROJECTION";
    const bool liblas = id == "liblas" || id == "LIBLAS";
    const std::uint16_t rid = v.record_id;
    return !((own && (rid == 2112 || (rid >= 34735 && rid <= 34737))) || (liblas && rid == 2112));
  };
  std::vector<las::Vlr> kept_vlrs;
  for (const las::Vlr& v : input.vlrs) {
    if (stays(v)) kept_vlrs.push_back(v);
  }
  // Kept: first, both 2111s, liblas 7, vendor 2112, LASF_Projection 4 and last, which is 7; both
  // fixture records, the three GeoTIFF records and LIBLAS 2112 go.
  ASSERT_EQ(kept_vlrs.size(), 7u);
  std::vector<std::string> kept_evlrs = {"liblas", "evlr"};
  const std::string wkt = R"(PROJCS["WGS 84 / UTM zone 16N",AUTHORITY["EPSG","32616"]])";
  std::vector<las::Vlr> expected_vlrs = kept_vlrs;
  // The new WKT goes after all kept records as a LASF_Projection 2112.
  expected_vlrs.push_back(record("LASF_Projection", 2112, wkt));

  const las::LasBounds bounds{{1, 2, 3}, {4, 5, 6}};
  auto user_ids = [](const std::vector<las::Vlr>& list) {
    std::vector<std::string> ids;
    for (const las::Vlr& v : list) ids.push_back(v.user_id);
    return ids;
  };
  auto out = build_output_header(input, bounds, std::nullopt, wkt);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->vlrs, expected_vlrs);
  EXPECT_EQ(user_ids(out->evlrs), kept_evlrs);
  EXPECT_EQ(out->bounds, bounds);
  EXPECT_EQ(out->point_format, input.point_format);
  EXPECT_EQ(out->scale, input.scale);
  EXPECT_EQ(out->offset, input.offset);
  EXPECT_EQ(out->number_of_points, input.number_of_points);
  EXPECT_EQ(out->version_minor, input.version_minor);
  // The code comes from the new record, so no removed record shadows it.
  EXPECT_EQ(detect_epsg(*out), 32616);

  // Dropped with no text removes the same records and adds none, so no code is left to detect.
  auto dropped = build_output_header(input, bounds, std::nullopt, std::nullopt, InputCrs::Dropped);
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(dropped->vlrs, kept_vlrs);
  EXPECT_EQ(user_ids(dropped->evlrs), kept_evlrs);
  EXPECT_EQ(detect_epsg(*dropped), std::nullopt);
}

TEST(BuildOutputHeader, WithoutWktKeepsRecordsAndTakesNewTransforms) {
  const las::LasHeader input = fixture_header("crs/test_utm16.las");
  const las::LasBounds bounds{{-10.5, 0, 100}, {10.25, 1e6, 200}};

  // No transforms and no text: records, scale and offset carry over; only the bounds change.
  auto same = build_output_header(input, bounds, std::nullopt, std::nullopt);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->vlrs, input.vlrs);
  EXPECT_EQ(same->scale, input.scale);
  EXPECT_EQ(same->offset, input.offset);
  EXPECT_EQ(same->bounds, bounds);
  EXPECT_EQ(same->system_identifier, input.system_identifier);
  EXPECT_EQ(same->generating_software, input.generating_software);
  EXPECT_EQ(same->number_of_points, input.number_of_points);

  // Each Transform is written scale first, then offset, as the expectations below confirm.
  const AxisTransforms transforms{{0.001, 500000}, {0.001, 4000000}, {0.01, -5}};
  auto moved = build_output_header(input, bounds, transforms, std::nullopt);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->scale, (las::Vector3{0.001, 0.001, 0.01}));
  EXPECT_EQ(moved->offset, (las::Vector3{500000, 4000000, -5}));
  EXPECT_EQ(moved->vlrs, input.vlrs);

  // Without a new system the input's own records stay, copies included: they
  // describe the system the points are still in.
  const las::LasHeader both = fixture_header("crs/wontcompress3.las");
  // Without a text and with the default Kept, even the liblas copy stays.
  auto kept = build_output_header(both, bounds, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->vlrs, both.vlrs);
}

TEST(BuildOutputHeader, LasErrorsAreWrapped) {
  // Point format 6 needs LAS 1.4: the raw form refuses a 1.2 header with it.
  las::LasHeader input = fixture_header("crs/test_utm16.las");
  // A point format of 6 set on a 1.2 fixture header, a pairing the raw conversion rejects.
  auto format6 = las::PointFormat::from_id(6);
  ASSERT_TRUE(format6.has_value());
  input.point_format = *format6;
  auto out = build_output_header(input, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().starts_with("Header raw conversion: ")) << out.error();
  // The wrapped LAS message must be non-empty after the prefix.
  EXPECT_GT(out.error().size(), std::string("Header raw conversion: ").size());
}

TEST(ProjectionForEpsg, TableOrGivenProj4) {
  auto unknown = projection_for_epsg(1, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  // Code 1 is not in the table and no PROJ string is given.
  EXPECT_EQ(unknown.error(), "Unknown EPSG code: 1");

  // A given string is used without looking the code up.
  auto given = projection_for_epsg(1, std::string("+proj=longlat +datum=WGS84 +no_defs"));
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_TRUE(given->is_geographic());

  auto from_table = projection_for_epsg(32617, std::nullopt);
  ASSERT_TRUE(from_table.has_value()) << from_table.error();
  // The projection keeps the table's PROJ string as its definition.
  EXPECT_EQ(from_table->definition(), epsg_definition(32617)->proj4);

  // An invalid zone fails in PROJ; its message follows the prefix.
  auto refused = projection_for_epsg(26916, std::string("+proj=utm +zone=99"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to create projection for EPSG:26916: "))
      << refused.error();
  EXPECT_NE(refused.error().find("Invalid value for zone"), std::string::npos) << refused.error();

  // Vertical codes resolve to a name but have no projection.
  EXPECT_EQ(projection_for_epsg(5703, std::nullopt).error(), "Unknown EPSG code: 5703");
}

}  // namespace
}  // namespace tvx::crs
