// The output CRS decision: which WKT the output declares and whether points
// are reprojected, over fixtures with GeoTIFF keys, WKT records or no CRS.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <proj.h>
#include "convert/crs_decision.hpp"
#include "convert/test_support.hpp"

#include "crs/geotiff_wkt.hpp"
#include "crs/proj_context.hpp"
#include "crs/resolve.hpp"
#include "las/reader.hpp"

namespace tvx::convert {
namespace {

using testing::fixture;

// Opens a fixture and returns a copy of its header, so each case can change or extend the records
// without touching the file.
las::LasHeader header_of(const std::string& rel) {
  auto r = las::LasReader::open(fixture(rel));
  EXPECT_TRUE(r) << rel;
  return r->header();
}

// The text the EPSG table resolves for a code. value() throws for a code the table cannot resolve,
// so only codes it knows are used to build expected results.
std::string table_wkt(std::uint16_t code) {
  return crs::resolve_crs_definition(code, std::nullopt).value().wkt;
}

// A LASF_Projection record with id 2112, the kind find_file_wkt reads as a WKT record. The same
// helper also builds records under other user ids once user_id is changed afterwards.
las::Vlr wkt_record(std::vector<std::uint8_t> data) {
  las::Vlr v;
  v.user_id = "LASF_Projection";
  v.record_id = 2112;
  v.data = std::move(data);
  return v;
}

// Each case goes through decide_output_crs with no vertical option. The output text comes from the
// requested or detected horizontal code, and reproject is set only when the target differs from
// the source.
TEST(CrsDecision, HorizontalRequests) {
  const las::LasHeader none = header_of("crs/100-points.las");
  // The decision also uses this fixture as the detected source, 26916, when only a target is
  // given.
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
  // decide_output_crs never reads source_proj4. With source equal to target there is no
  // reprojection, so create_reprojection would never see this text either.
  same.source_proj4 = "not a projection";  // ignored: nothing is reprojected
  CrsOptions same_with_wkt = same;
  same_with_wkt.target_wkt = "PROJCS[\"Mine\"]";
  CrsOptions other;
  other.target_epsg = 32617;
  CrsOptions other_given_source = other;
  other_given_source.source_epsg = 32616;
  // A given target WKT takes the place of the table's text even when it has no quoted name. No
  // vertical system is involved, so it goes to the output unchanged.
  other_given_source.target_wkt = "no quotes here";
  const Case cases[] = {
      {"no options", &utm16, {}, std::nullopt, false},
      {"source only names the CRS", &utm16, source_only, table_wkt(32633), false},
      {"target equal to detected source", &utm16, same, table_wkt(26916), false},
      {"target WKT replaces the table's text", &utm16, same_with_wkt, "PROJCS[\"Mine\"]", false},
      {"target differs from detected source", &utm16, other, table_wkt(32617), true},
      {"given source on a file without CRS", &none, other_given_source, "no quotes here", true},
  };
  // Every case must succeed. The expected text is compared whole, including std::nullopt for "no
  // options", where the writer makes the text.
  for (const Case& c : cases) {
    auto d = decide_output_crs(c.options, *c.header);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->output_wkt, c.wkt) << c.name;
    EXPECT_EQ(d->reproject, c.reproject) << c.name;
  }
  // The source code found in the file's GeoTIFF keys is recorded next to the target, so
  // create_reprojection can use both later.
  auto d = decide_output_crs(other, utm16);
  EXPECT_EQ(d->source_epsg, 26916);
  EXPECT_EQ(d->target_epsg, 32617);
}

TEST(CrsDecision, TargetWithoutAnyKnownSourceFails) {
  CrsOptions o;
  o.target_epsg = 4326;
  o.vertical_epsg = 5703;
  // Neither fixture yields a source code. The error comes back before any vertical option is
  // looked at, so giving 5703 does not change it.
  for (const char* rel : {"crs/100-points.las", "crs/1.2-empty-geotiff-vlrs.las"}) {
    auto d = decide_output_crs(o, header_of(rel));
    ASSERT_FALSE(d) << rel;
    EXPECT_EQ(d.error(), kMissingSourceCrs);
    // Pins the message length as well, so any edit to the text fails this test.
    EXPECT_EQ(d.error().size(), 90u);
  }
}

// Every case here keeps reproject false. A vertical code goes either next to a horizontal system
// (given, from a WKT record, or from GeoTIFF keys) as a compound text, or alone when nothing
// horizontal is known.
TEST(CrsDecision, VerticalDatum) {
  // The table entry the decision gives for 5703, named "NAVD88 height" in the expected texts.
  const std::string navd88(crs::VERTICAL_CRS_TABLE[1].wkt);
  const std::string utm15_name = "NAD83 / UTM zone 15N";
  const las::LasHeader geotiff_only = header_of("crs/test_utm16.las");
  const las::LasHeader no_crs = header_of("crs/100-points.las");
  las::LasHeader with_wkt = no_crs;
  const std::string file_wkt = table_wkt(26915);
  // The first record holds invalid UTF-8 and is passed over.
  with_wkt.vlrs.push_back(wkt_record({0xC3, 0x28}));
  with_wkt.evlrs.push_back(wkt_record(std::vector<std::uint8_t>(file_wkt.begin(), file_wkt.end())));
  // The two trailing NULs must be stripped. The check at the end shows find_file_wkt returns the
  // text without them.
  with_wkt.evlrs.back().data.push_back(0);
  with_wkt.evlrs.back().data.push_back(0);
  las::LasHeader unquoted = no_crs;
  // A WKT text with no quoted name. The compound system is named "Horizontal", PROJ cannot read
  // the result, and combined returns nothing.
  unquoted.vlrs.push_back(wkt_record({'L', 'O', 'C', 'A', 'L'}));

  CrsOptions with_source;
  with_source.source_epsg = 26915;
  with_source.vertical_epsg = 5703;
  CrsOptions unresolved_horizontal;
  // A source code the table does not know. The horizontal request fails, and the given vertical
  // system is then reported as not carried because of it.
  unresolved_horizontal.source_epsg = 1;
  unresolved_horizontal.vertical_epsg = 5703;
  CrsOptions alone;
  alone.vertical_epsg = 5703;
  CrsOptions unknown_vertical;
  // A vertical code that resolves to nothing. With no vertical system of the input's own, the WKT
  // record is left to travel as it is.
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
      // A text PROJ cannot read makes no compound system: the input's record
      // stays as it is, and a warning says the vertical system is not carried.
      {"alone, WKT without quotes", &unquoted, alone, std::nullopt},
      {"alone, GeoTIFF keys only", &geotiff_only, alone,
       compound_wkt("NAD83 / UTM zone 16N", table_wkt(26916), "NAVD88 height", navd88)},
      {"alone, no CRS of the file's own", &no_crs, alone, navd88},
      {"vertical does not resolve", &with_wkt, unknown_vertical, std::nullopt},
  };
  // None of these options name a target, so no case may set reproject.
  for (const Case& c : cases) {
    auto d = decide_output_crs(c.options, *c.header);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->output_wkt, c.wkt) << c.name;
    EXPECT_FALSE(d->reproject) << c.name;
  }
  // Without a compound text, output_carries falls back to what the kept records carry, which gives
  // the second half of this warning.
  auto unreadable = decide_output_crs(alone, unquoted);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->warnings,
            std::vector<std::string>{"Warning: vertical system NAVD88 height cannot be combined "
                                     "with Horizontal and is not carried; the output keeps the "
                                     "input's WKT record"});
  // compound_wkt only concatenates. Names and texts go in as given, with no quoting or checking.
  EXPECT_EQ(compound_wkt("A", "X", "B", "Y"), "COMPD_CS[\"A + B\",X,Y]");
  EXPECT_EQ(find_file_wkt(with_wkt), file_wkt);
  EXPECT_EQ(find_file_wkt(no_crs), std::nullopt);
}

// create_reprojection resolves the source before the target. The errors show up one by one as each
// earlier cause is removed by a PROJ.4 text.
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
  // Only the prefix is compared. The rest of the message is the error text appended after it.
  EXPECT_EQ(r.error().rfind("Failed to create projection for EPSG:2: ", 0), 0u) << r.error();
  o.target_proj4 = "+proj=utm +zone=17 +datum=WGS84 +units=m +no_defs";
  r = create_reprojection(d, o);
  ASSERT_TRUE(r) << r.error();
  // The source was built from the longlat PROJ.4 text, which is geographic.
  EXPECT_TRUE(r->source.is_geographic());
}

// GeoTIFF keys that describe the system by its parts reach the output as WKT;
// keys that name a known code, WKT records and reprojection stay as they were.
TEST(CrsDecision, UserDefinedGeoTiffSystems) {
  // Keys that describe the system by its parts and name no known code, so the decision translates
  // them into WKT itself.
  const las::LasHeader user_defined = header_of("crs/interesting.las");
  const std::string oregon = "NAD_1983_Oregon_Statewide_Lambert_Feet_Intl";

  auto plain = decide_output_crs(CrsOptions{}, user_defined);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->output_wkt);
  // rfind with position 0 is a starts-with check: the translated text must open with the projected
  // system's own name.
  EXPECT_EQ(plain->output_wkt->rfind("PROJCS[\"" + oregon + "\"", 0), 0u) << *plain->output_wkt;
  EXPECT_FALSE(plain->reproject);
  EXPECT_TRUE(plain->warnings.empty());

  CrsOptions vertical;
  vertical.vertical_epsg = 5703;
  auto compound = decide_output_crs(vertical, user_defined);
  ASSERT_TRUE(compound && compound->output_wkt);
  EXPECT_EQ(compound->output_wkt->rfind("COMPD_CS[\"" + oregon + " + NAVD88 height\",PROJCS[", 0),
            0u);
  // The compound text embeds exactly the translated horizontal text from the plain run, so both
  // runs translate the keys the same way.
  EXPECT_EQ(*compound->output_wkt, compound_wkt(oregon, *plain->output_wkt, "NAVD88 height",
                                                std::string(crs::VERTICAL_CRS_TABLE[1].wkt)));

  // A code given by the user wins; reprojecting still needs a source code.
  CrsOptions source;
  // A given source code takes the place of the translated keys. It comes from the table, and no
  // warning is raised.
  source.source_epsg = 2994;
  auto given = decide_output_crs(source, user_defined);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->output_wkt, table_wkt(2994));
  EXPECT_TRUE(given->warnings.empty());
  CrsOptions target;
  target.target_epsg = 2994;
  // A target alone needs a detected source code, and these keys name none, so the decision fails
  // before any translation.
  auto reprojected = decide_output_crs(target, user_defined);
  ASSERT_FALSE(reprojected);
  EXPECT_EQ(reprojected.error(), kMissingSourceCrs);

  // Known codes: the decision leaves the text to the writer, as before.
  for (const char* rel :
       {"crs/test_utm16.las", "crs/ohio-south-ftus-geotiff.las", "crs/autzen_geo_proj.las",
        "crs/file_with_both_wkt_and_geotiff_vlrs.las"}) {
    // For files whose system is a known code or an existing WKT record, output_wkt stays empty and
    // the writer produces the text.
    auto d = decide_output_crs(CrsOptions{}, header_of(rel));
    ASSERT_TRUE(d) << rel;
    EXPECT_FALSE(d->output_wkt) << rel;
    EXPECT_TRUE(d->warnings.empty()) << rel;
  }
}

// The header with one more U16 key in its GeoTIFF key directory.
las::LasHeader with_u16_key(las::LasHeader h, std::uint16_t id, std::uint16_t value) {
  // Every key directory record (id 34735) is changed. Per GeoTIFF, bytes 6 and 7 hold the key
  // count in little-endian, and each key takes 8 bytes after the 8-byte header.
  for (las::Vlr& v : h.vlrs) {
    if (v.record_id != 34735) continue;
    // The stored count plus one. For example, 3 keys become 4.
    const std::uint16_t count = static_cast<std::uint16_t>(v.data[6] | (v.data[7] << 8)) + 1;
    v.data[6] = static_cast<std::uint8_t>(count & 0xFF);
    v.data[7] = static_cast<std::uint8_t>(count >> 8);
    // Cuts the data to the header plus the old entries: with count 4 that is 8 + 32 - 8 = 32
    // bytes. Anything after the entries is dropped, and the new entry is appended at byte 32.
    v.data.resize(8 + 8 * std::size_t{count} - 8);
    // Location 0 and count 1 mark the value as stored inline in the entry itself.
    for (std::uint16_t f : {id, std::uint16_t{0}, std::uint16_t{1}, value}) {
      v.data.push_back(static_cast<std::uint8_t>(f & 0xFF));
      v.data.push_back(static_cast<std::uint8_t>(f >> 8));
    }
  }
  return h;
}

// The header with the U16 key `id` of its GeoTIFF key directory set to
// `value` in place (added when it has none).
las::LasHeader with_key_value(las::LasHeader h, std::uint16_t id, std::uint16_t value) {
  for (las::Vlr& v : h.vlrs) {
    if (v.record_id != 34735) continue;
    // Walks whole 8-byte entries only. A trailing partial entry is never read.
    for (std::size_t at = 8; at + 8 <= v.data.size(); at += 8) {
      if ((v.data[at] | (v.data[at + 1] << 8)) != id) continue;
      // Overwrites the value field at offset 6 of the first matching entry and returns at once, so
      // later duplicates of the key stay as they are.
      v.data[at + 6] = static_cast<std::uint8_t>(value & 0xFF);
      v.data[at + 7] = static_cast<std::uint8_t>(value >> 8);
      return h;
    }
  }
  // Reached when no record holds the key, including when the header has no key directory at all;
  // with_u16_key then changes nothing.
  return with_u16_key(std::move(h), id, value);
}

// A vertical code next to a system the keys describe by its parts travels
// with it as a compound system, as it does next to a coded one; one that
// cannot be carried is named in a warning, and the horizontal system stays.
TEST(CrsDecision, VerticalKeyBesideTranslatedSystem) {
  // The translated horizontal text from a plain run serves as the expected horizontal part of
  // every compound below.
  const las::LasHeader user_defined = header_of("crs/interesting.las");
  auto horizontal = decide_output_crs(CrsOptions{}, user_defined);
  ASSERT_TRUE(horizontal && horizontal->output_wkt);
  const std::string name = crs::first_quoted_name(*horizontal->output_wkt).value();

  // Key 4096 carries the vertical code the decision reads from the input. 5703 resolves, so the
  // compound is made with no warning.
  auto compound = decide_output_crs(CrsOptions{}, with_u16_key(user_defined, 4096, 5703));
  ASSERT_TRUE(compound && compound->output_wkt);
  EXPECT_TRUE(compound->warnings.empty());
  EXPECT_EQ(*compound->output_wkt, compound_wkt(name, *horizontal->output_wkt, "NAVD88 height",
                                                std::string(crs::VERTICAL_CRS_TABLE[1].wkt)));

  // A vertical code given by the user replaces the file's.
  CrsOptions vertical;
  vertical.vertical_epsg = 3855;
  // A given vertical option beats the file's own key. The translated keys remain the horizontal
  // part.
  auto given = decide_output_crs(vertical, with_u16_key(user_defined, 4096, 5703));
  ASSERT_TRUE(given && given->output_wkt);
  EXPECT_EQ(*given->output_wkt, compound_wkt(name, *horizontal->output_wkt, "EGM2008 height",
                                             std::string(crs::VERTICAL_CRS_TABLE[0].wkt)));

  // An unknown input vertical code leaves the translated horizontal text unchanged, and a warning
  // names the code and that text's system.
  auto unknown = decide_output_crs(CrsOptions{}, with_u16_key(user_defined, 4096, 9999));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->output_wkt, horizontal->output_wkt);
  EXPECT_EQ(unknown->warnings,
            std::vector<std::string>{"Warning: the input's vertical system EPSG:9999 is not known "
                                     "and is not carried; the output carries " +
                                     name});
}

TEST(CrsDecision, UntranslatableGeoTiffKeysWarn) {
  // Units only: no model type, no system.
  const las::LasHeader units_only = header_of("crs/1.2-empty-geotiff-vlrs.las");
  // Translation fails, so there is no output text and the warning's second half says the output
  // has no system.
  auto d = decide_output_crs(CrsOptions{}, units_only);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->output_wkt);
  EXPECT_EQ(d->warnings,
            std::vector<std::string>{"Warning: the input's GeoTIFF coordinate system could not be "
                                     "translated (the keys describe no coordinate system); the "
                                     "output has no coordinate system"});

  CrsOptions vertical;
  vertical.vertical_epsg = 5703;
  // With the keys untranslatable, the given vertical system is declared alone. is_vertical_wkt
  // makes the warning say "alone".
  auto v = decide_output_crs(vertical, units_only);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->output_wkt, std::string(crs::VERTICAL_CRS_TABLE[1].wkt));
  EXPECT_EQ(v->warnings,
            std::vector<std::string>{"Warning: the input's GeoTIFF coordinate system could not be "
                                     "translated (the keys describe no coordinate system); the "
                                     "output carries the vertical system NAVD88 height alone"});

  // Where the input's records are copied, the warning says what survives of
  // them: here the WKT copy libLAS wrote beside keys that cannot be read.
  las::LasHeader with_copy = units_only;
  // The record's data is a minimal quoted WKT text. Its user id is changed to "liblas" on the next
  // line.
  with_copy.vlrs.push_back(wkt_record({'P', 'R', 'O', 'J', 'C', 'S', '[', '"', 'x', '"', ']'}));
  with_copy.vlrs.back().user_id = "liblas";
  // No option is given here, so the input's records are kept. The warning's second half then names
  // the copy that survives, not a missing system.
  auto copied = decide_output_crs(CrsOptions{}, with_copy);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->warnings,
            std::vector<std::string>{"Warning: the input's GeoTIFF coordinate system could not be "
                                     "translated (the keys describe no coordinate system); the "
                                     "output keeps only the input's WKT copy under \"liblas\""});
}

// Whether PROJ reads the text as a coordinate system.
bool proj_reads(const std::string& wkt) {
  // A null result from proj_create means PROJ could not read the text as any object.
  crs::detail::Context context;
  crs::detail::PjPtr read(proj_create(context.get(), wkt.c_str()));
  return read != nullptr;
}

// Fails by throwing when the table's text has no quoted name.
std::string name_of(std::uint16_t code) { return crs::first_quoted_name(table_wkt(code)).value(); }

// What the options ask for or the input names, and cannot be carried, is left
// out and named in a warning that says what the output carries instead; what
// can be carried stays. Only a vertical system goes into the vertical part.
TEST(CrsDecision, WhatCannotBeCarriedIsNamed) {
  const las::LasHeader oregon = header_of("crs/made-oregon-ft-geotiff-liblas.las");
  const las::LasHeader utm16 = header_of("crs/test_utm16.las");
  const las::LasHeader no_crs = header_of("crs/100-points.las");
  const las::LasHeader dhhn92 = header_of("crs/made-utm32-dhhn92-geotiff.las");
  const las::LasHeader user_lcc = header_of("crs/made-user-lcc-vertical-5783.las");
  const las::LasHeader esri_lcc = header_of("crs/interesting.las");
  const las::LasHeader compound_record = header_of("crs/utm16-navd88-compound-las14.las");
  // The expected texts are built with the same translation the decision uses, so only how they are
  // combined is checked.
  const std::string lcc = crs::geotiff_keys_wkt(user_lcc).value();
  const std::string lcc_name = "NAD83 / Oregon GIC Lambert (ft)";
  const std::string esri = crs::geotiff_keys_wkt(esri_lcc).value();
  const std::string navd88(crs::VERTICAL_CRS_TABLE[1].wkt);
  // Copies the fixture with its horizontal key 3072 and vertical key 4096 replaced. The expected
  // warnings show both codes being read back.
  auto peer = [&](std::uint16_t horizontal, std::uint16_t vertical) {
    return with_key_value(with_key_value(dhhn92, 3072, horizontal), 4096, vertical);
  };
  const auto options = testing::crs_codes;
  CrsOptions horizontal_vertical_wkt = options(std::nullopt, std::nullopt, 5703);
  // A geographic WKT given as the vertical text. Since it is given, the warning speaks of "the
  // vertical WKT" and gives no code.
  horizontal_vertical_wkt.vertical_wkt = table_wkt(4326);
  CrsOptions proj4_3d = options(2994, 32767, std::nullopt);
  // The +vunits term is what leads, per the expected warning, to PROJ being unable to write WKT 1.
  // With no WKT, the output has no system.
  proj4_3d.target_proj4 = "+proj=utm +zone=10 +datum=WGS84 +vunits=m";
  const std::string not_known = " is not known and is not carried; the output carries ";

  struct Case {
    const char* name;
    const las::LasHeader* header;
    CrsOptions options;
    std::optional<std::string> wkt;
    std::vector<std::string> warnings;
  };
  const las::LasHeader peers[] = {peer(28355, 5711), peer(2193, 7839), peer(27700, 5701)};
  // 4326 in the vertical key, a geographic code, which is reported as not a vertical system.
  const las::LasHeader utm16_vertical_4326 = with_key_value(utm16, 4096, 4326);
  // 32767 in the vertical key yields a declared vertical system with no EPSG code, which gets its
  // own warning text.
  const las::LasHeader utm16_vertical_user = with_key_value(utm16, 4096, 32767);
  const las::LasHeader lcc_vertical_user = with_key_value(user_lcc, 4096, 32767);
  const las::LasHeader lcc_vertical_5703 = with_key_value(user_lcc, 4096, 5703);
  const std::vector<Case> cases = {
      {"reprojected, the vertical code not known",
       &oregon,
       options(2994, 26910, 5783),
       table_wkt(26910),
       {"Warning: vertical system EPSG:5783" + not_known + "NAD83 / UTM zone 10N"}},
      {"reprojected to a PROJ.4 target PROJ cannot write as WKT 1",
       &oregon,
       proj4_3d,
       std::nullopt,
       {"Warning: the target system given as PROJ.4 text has no WKT (PROJ cannot write it as "
        "WKT 1); the output has no coordinate system"}},
      {"a geographic code as the vertical system",
       &utm16,
       options(std::nullopt, std::nullopt, 4326),
       std::nullopt,
       {"Warning: EPSG:4326 is not a vertical system and is not carried; the output carries "
        "NAD83 / UTM zone 16N"}},
      {"a projected code as the vertical system, with a source code",
       &utm16,
       options(26916, std::nullopt, 26910),
       table_wkt(26916),
       {"Warning: EPSG:26910 is not a vertical system and is not carried; the output carries "
        "NAD83 / UTM zone 16N"}},
      {"a vertical WKT that is not a vertical system",
       &utm16,
       horizontal_vertical_wkt,
       std::nullopt,
       {"Warning: the vertical WKT given is not a vertical system and is not carried; the output "
        "carries NAD83 / UTM zone 16N"}},
      {"a vertical code beside a horizontal code that is not known",
       &no_crs,
       options(1, std::nullopt, 5703),
       std::nullopt,
       {"Warning: vertical system EPSG:5703 is not carried, as EPSG:1 is not known; the output "
        "has no coordinate system"}},
      {"a geographic code in the vertical key",
       &utm16_vertical_4326,
       {},
       std::nullopt,
       {"Warning: the input's vertical code EPSG:4326 is not a vertical system and is not "
        "carried; the output carries NAD83 / UTM zone 16N"}},
      {"compound codes, 25832 + 5783",
       &dhhn92,
       {},
       std::nullopt,
       {"Warning: the input's vertical system EPSG:5783" + not_known + name_of(25832)}},
      {"compound codes, 28355 + 5711",
       &peers[0],
       {},
       std::nullopt,
       {"Warning: the input's vertical system EPSG:5711" + not_known + name_of(28355)}},
      {"compound codes, 2193 + 7839",
       &peers[1],
       {},
       std::nullopt,
       {"Warning: the input's vertical system EPSG:7839" + not_known + name_of(2193)}},
      {"compound codes, 27700 + 5701",
       &peers[2],
       {},
       std::nullopt,
       {"Warning: the input's vertical system EPSG:5701" + not_known + name_of(27700)}},
      {"compound codes, reprojected",
       &dhhn92,
       options(std::nullopt, 25833, std::nullopt),
       table_wkt(25833),
       {"Warning: the input's vertical system EPSG:5783" + not_known + name_of(25833)}},
      {"a coded horizontal system and a user-defined vertical one",
       &utm16_vertical_user,
       {},
       std::nullopt,
       {"Warning: the input's vertical system has no EPSG code and is not carried; the output "
        "carries NAD83 / UTM zone 16N"}},
      {"a user-defined horizontal system and vertical code 5783",
       &user_lcc,
       {},
       lcc,
       {"Warning: the input's vertical system EPSG:5783" + not_known + lcc_name}},
      {"a user-defined horizontal system and a user-defined vertical one",
       &lcc_vertical_user,
       {},
       lcc,
       {"Warning: the input's vertical system has no EPSG code and is not carried; the output "
        "carries " +
        lcc_name}},
      {"a user-defined horizontal system and a known vertical code",
       &lcc_vertical_5703,
       {},
       compound_wkt(lcc_name, lcc, "NAVD88 height", navd88),
       {}},
      {"a vertical code given that is not known keeps the translated system",
       &esri_lcc,
       options(std::nullopt, std::nullopt, 1),
       esri,
       {"Warning: vertical system EPSG:1" + not_known +
        "NAD_1983_Oregon_Statewide_Lambert_Feet_Intl"}},
      {"a compound WKT record, reprojected",
       &compound_record,
       options(std::nullopt, 26917, std::nullopt),
       compound_wkt(name_of(26917), table_wkt(26917), "NAVD88 height", navd88),
       {}},
  };
  // SCOPED_TRACE attaches the case name to every failure inside the loop. A failed decision prints
  // its error before the loop stops.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decide_output_crs(c.options, *c.header);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->output_wkt, c.wkt);
    EXPECT_EQ(d->warnings, c.warnings);
    // Every text the decision declares must be readable by PROJ, including compound ones.
    if (d->output_wkt) {
      EXPECT_TRUE(proj_reads(*d->output_wkt));
    }
  }
}

// A reprojection target given only as PROJ.4 text is declared as the system
// PROJ makes of that text; a compound WKT record given a new vertical system
// keeps its horizontal part and takes the new vertical one in place of its own.
TEST(CrsDecision, Proj4TargetsAndCompoundRecords) {
  CrsOptions proj4;
  proj4.source_epsg = 2994;
  // The table gives this target code no definition, so requested_horizontal falls back to the
  // PROJ.4 text and declares what PROJ makes of it.
  proj4.target_epsg = 32767;
  proj4.target_proj4 = "+proj=utm +zone=10 +datum=WGS84";
  auto d = decide_output_crs(proj4, header_of("crs/made-oregon-ft-geotiff-liblas.las"));
  ASSERT_TRUE(d && d->output_wkt);
  EXPECT_TRUE(d->reproject);
  EXPECT_TRUE(d->warnings.empty());
  crs::detail::Context context;
  crs::detail::PjPtr read(proj_create(context.get(), d->output_wkt->c_str()));
  ASSERT_TRUE(read) << *d->output_wkt;
  crs::detail::PjPtr utm(proj_create(context.get(), "EPSG:32610"));
  // Axis order of geographic parts is ignored in the comparison, so a text written from PROJ.4
  // still matches EPSG:32610.
  EXPECT_TRUE(
      proj_is_equivalent_to(read.get(), utm.get(), PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS));

  CrsOptions egm;
  egm.vertical_epsg = 3855;
  // The fixture's WKT record is itself compound, so combined splits out its horizontal part before
  // the given vertical system is added.
  auto c = decide_output_crs(egm, header_of("crs/utm16-navd88-compound-las14.las"));
  ASSERT_TRUE(c && c->output_wkt);
  EXPECT_TRUE(c->warnings.empty());
  const std::string& text = *c->output_wkt;
  EXPECT_EQ(
      text.rfind(
          "COMPD_CS[\"NAD83 / UTM zone 16N + EGM2008 height\",PROJCS[\"NAD83 / UTM zone 16N\"", 0),
      0u)
      << text;
  // The record's own vertical part is gone completely, not kept next to the new one.
  EXPECT_EQ(text.find("NAVD88"), std::string::npos) << text;
  EXPECT_TRUE(proj_reads(text));
}

}  // namespace
}  // namespace tvx::convert
