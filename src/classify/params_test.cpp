// The file's linear unit, read from its WKT record, and the distances scaled
// by it.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "classify/params.hpp"

namespace tvx::classify {
namespace {

las::Vlr record(std::uint16_t id, const std::string& text, bool extended = false,
                std::string user_id = "LASF_Projection") {
  las::Vlr v;
  v.user_id = std::move(user_id);
  v.record_id = id;
  v.data.assign(text.begin(), text.end());
  v.extended = extended;
  return v;
}

las::LasHeader with_wkt(const std::string& text) {
  las::LasHeader h;
  h.vlrs.push_back(record(2112, text));
  return h;
}

const std::string kGeog =
    R"(GEOGCS["NAD83",DATUM["North_American_Datum_1983",SPHEROID["GRS 1980",6378137,298.257222101]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]])";

TEST(LinearUnitFactor, TableOfWktTexts) {
  struct Case {
    const char* name;
    std::string wkt;
    double factor;
  };
  const Case cases[] = {
      {"metre", R"(PROJCS["x",)" + kGeog + R"(,PROJECTION["tm"],UNIT["metre",1]])", 1.0},
      {"US survey foot",
       R"(PROJCS["x",)" + kGeog +
           R"(,UNIT["US survey foot",0.3048006096012192,AUTHORITY["EPSG","9003"]]])",
       1.0 / 0.3048006096012192},
      {"international foot", R"(PROJCS["x",)" + kGeog + R"(,UNIT["foot",0.3048]])", 1.0 / 0.3048},
      {"nearly one", R"(PROJCS["x",UNIT["m",1.00000000001]])", 1.0},
      {"white space around the value", "PROJCS[\"x\",UNIT[\"foot\", \t0.3048 \n]]", 1.0 / 0.3048},
      {"last unit at depth 1 wins", R"(PROJCS["x",UNIT["a",0.5],UNIT["b",0.25]])", 4.0},
      {"geographic unit only (depth 2)", R"(PROJCS["x",)" + kGeog + "]", 1.0},
      {"geographic WKT", kGeog, 1.0},
      {"unit without a number at the end", R"(PROJCS["x",UNIT["foot"]])", 1.0},
      {"value that does not parse", R"(PROJCS["x",UNIT["foot",abc]])", 1.0},
      {"value with trailing junk", R"(PROJCS["x",UNIT["foot",0.3048ft]])", 1.0},
      {"non-ASCII names before the unit",
       "PROJCS[\"R\xC3\xA9seau \xE2\x80\x94 Z\xC3\xBCrich\",UNIT[\"foot\",0.3048]]", 1.0 / 0.3048},
      {"brackets inside a quoted name count", R"(PROJCS["a]b",UNIT["foot",0.3048]])", 1.0},
      {"compound CRS",
       R"(COMPD_CS["c",PROJCS["x",)" + kGeog +
           R"(,UNIT["foot",0.3048]],VERT_CS["v",UNIT["metre",1]]])",
       1.0 / 0.3048},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(linear_unit_factor(with_wkt(c.wkt)), c.factor) << c.name;
  }
  EXPECT_EQ(linear_unit_factor(with_wkt(R"(PROJCS["x",UNIT["foot",0.3048]])")), 3.280839895013123);
}

TEST(LinearUnitFactor, WhichRecordIsRead) {
  const std::string feet = R"(PROJCS["x",UNIT["foot",0.3048]])";
  // No WKT record at all (GeoTIFF keys only).
  las::LasHeader none;
  none.vlrs.push_back(record(34735, "keys"));
  EXPECT_EQ(linear_unit_factor(none), 1.0);

  // An empty (NUL-only) record and one that is not UTF-8 are passed over.
  las::LasHeader skipped;
  skipped.vlrs.push_back(record(2112, std::string("\0\0", 2)));
  skipped.vlrs.push_back(record(2112, "PROJCS[\"\xFF\",UNIT[\"m\",2]]"));
  skipped.evlrs.push_back(record(2112, feet + std::string("\0", 1), true));
  EXPECT_DOUBLE_EQ(linear_unit_factor(skipped), 1.0 / 0.3048);

  // Only the first usable record is read, even when it gives no unit.
  las::LasHeader first;
  first.vlrs.push_back(record(2112, kGeog));
  first.evlrs.push_back(record(2112, feet, true));
  EXPECT_EQ(linear_unit_factor(first), 1.0);

  // Only the file's own CRS record counts: a WKT copy under another user id
  // (libLAS writes one, and a reprojected input's copy is stale) is not read,
  // before or without the file's own record.
  const std::string metres = R"(PROJCS["x",UNIT["metre",1]])";
  las::LasHeader stale_copy_first;
  stale_copy_first.vlrs.push_back(record(2112, feet, false, "liblas"));
  stale_copy_first.vlrs.push_back(record(2112, metres));
  EXPECT_EQ(linear_unit_factor(stale_copy_first), 1.0);
  las::LasHeader copy_only;
  copy_only.vlrs.push_back(record(2112, feet, false, "liblas"));
  EXPECT_EQ(linear_unit_factor(copy_only), 1.0);
  las::LasHeader lower_case;
  lower_case.vlrs.push_back(record(2112, feet, false, "lasf_projection"));
  EXPECT_DOUBLE_EQ(linear_unit_factor(lower_case), 1.0 / 0.3048);
}

TEST(ClassifyParams, ScaledByTheUnitFactor) {
  const ClassifyParams metres = ClassifyParams::scaled(1.0);
  EXPECT_EQ(metres.pole_axis_radius, 0.2);
  EXPECT_EQ(metres.min_pole_height, 1.0);
  const ClassifyParams feet = ClassifyParams::scaled(3.2808333333333337);
  EXPECT_DOUBLE_EQ(feet.pole_axis_radius, 0.6561666666666668);
  EXPECT_DOUBLE_EQ(feet.wire_radius, 0.3 * 3.2808333333333337);
  EXPECT_DOUBLE_EQ(feet.pole_search_margin, 0.5 * 3.2808333333333337);
}

}  // namespace
}  // namespace tvx::classify
