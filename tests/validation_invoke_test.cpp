// validate_file and validate_epsg through `tervanolix invoke`, on the CRS
// fixtures: the answers a page would get, key for key.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/tervanolix_run.hpp"

namespace {

using Json = nlohmann::ordered_json;

const std::string kFixtures = TVX_FIXTURES_DIR;

struct Invocation {
  int status = -1;
  std::string output;
};

Invocation invoke(const std::string& command, const Json& args) {
  const auto run = tvx::testing::invoke_tervanolix(command, args.dump());
  return {run.status, run.out};
}

// `usable`: whether the file's own records describe a system its output
// carries (crsUsable).
std::string file_answer(bool has_crs, const char* epsg, int points, int format, int size,
                        const char* message, bool usable) {
  return std::string(R"({"result":{"valid":true,"isCopc":false,"hasCrs":)") +
         (has_crs ? "true" : "false") + R"(,"epsgCode":)" + epsg + R"(,"pointCount":)" +
         std::to_string(points) + R"(,"pointFormat":)" + std::to_string(format) +
         R"(,"fileSize":)" + std::to_string(size) + R"(,"message":)" + message +
         R"(,"crsUsable":)" + (usable ? "true" : "false") + "}}\n";
}

constexpr const char* kNoCrs =
    R"("Warning: No CRS information found. Output may not display correctly.")";

TEST(InspectInvoke, ValidateFileOnCrsFixtures) {
  struct Case {
    const char* file;
    std::string answer;
  };
  const Case cases[] = {
      // GeoTIFF keys only, and with zero-filled extra entries.
      {"crs/test_utm16.las", file_answer(true, "26916", 10, 1, 793, "null", true)},
      {"crs/bad-geotiff-keys.las", file_answer(true, "32617", 10, 1, 1039, "null", true)},
      // US survey feet, and international feet with a GeographicType key too.
      {"crs/ohio-south-ftus-geotiff.las", file_answer(true, "3735", 10, 1, 712, "null", true)},
      {"crs/autzen_geo_proj.las", file_answer(true, "2994", 106, 1, 4970, "null", true)},
      // Geographic.
      {"crs/epsg_4326.las", file_answer(true, "4326", 5380, 0, 108453, "null", true)},
      {"crs/test_epsg_4047.las", file_answer(true, "4047", 10, 3, 1666, "null", true)},
      // WKT only; compound WKT in a VLR and in an EVLR (not a CRS VLR).
      {"crs/wontcompress3.las", file_answer(true, "26919", 1000, 6, 31761, "null", true)},
      {"crs/utm16-navd88-compound-las14.las",
       file_answer(true, "26916", 10, 6, 2521, "null", true)},
      {"crs/utm16-navd88-compound-wkt-in-evlr-las14.las",
       file_answer(false, "26916", 10, 6, 1604, kNoCrs, true)},
      // Both: the WKT decides, and this ESRI text ends in a unit factor, not a code.
      {"crs/file_with_both_wkt_and_geotiff_vlrs.las",
       file_answer(true, "null", 25408, 6, 763642, "null", true)},
      // A user-defined projection: 32767 in the code keys marks a system
      // without an EPSG code, so there is none to report.
      {"crs/interesting.las", file_answer(true, "null", 1065, 3, 37698, "null", true)},
      // CRS records that give no code; no CRS records at all.
      {"crs/5points_14.las", file_answer(true, "null", 5, 6, 1086, "null", false)},
      {"crs/1.2-empty-geotiff-vlrs.las", file_answer(true, "null", 43, 1, 9860, "null", false)},
      {"crs/100-points.las", file_answer(false, "null", 100, 3, 3627, kNoCrs, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Invocation r = invoke("validate_file", {{"path", kFixtures + "/" + c.file}});
    EXPECT_EQ(r.output, c.answer);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(InspectInvoke, ValidateFileOnCompressedFiles) {
  struct Case {
    const char* file;
    std::string answer;
  };
  const Case cases[] = {
      // COPC; the second one's WKT names no EPSG code.
      {"copc/simple.copc.laz",
       R"({"result":{"valid":true,"isCopc":true,"hasCrs":true,"epsgCode":2991,"pointCount":1065,)"
       R"("pointFormat":7,"fileSize":33684,"message":"File is already in COPC format",)"
       R"("crsUsable":true}})"
       "\n"},
      {"copc/1.2-with-color-pdal284.copc.laz",
       R"({"result":{"valid":true,"isCopc":true,"hasCrs":true,"epsgCode":null,"pointCount":1065,)"
       R"("pointFormat":7,"fileSize":20392,"message":"File is already in COPC format",)"
       R"("crsUsable":true}})"
       "\n"},
      // LAZ: the format number without its compression bits.
      {"laz-pointwise/point-color-time.las.laz",
       file_answer(true, "26910", 1065, 3, 18558, "null", true)},
      {"laz-pointwise/1.2-with-color-chunk100.laz",
       file_answer(false, "null", 1065, 3, 20669, kNoCrs, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Invocation r = invoke("validate_file", {{"path", kFixtures + "/" + c.file}});
    EXPECT_EQ(r.output, c.answer);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(InspectInvoke, ValidateFileErrors) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {kFixtures + "/crs/no-such-file.las",
       "File not found: " + kFixtures + "/crs/no-such-file.las"},
      {kFixtures + "/README.md", "Invalid file: the file signature is not 'LASF': # Sa"},
      {kFixtures + "/las/bad_vlr_count.las", "Invalid file: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Invocation r = invoke("validate_file", {{"path", c.path}});
    EXPECT_EQ(r.output, Json({{"error", c.error}}).dump() + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(InspectInvoke, ValidateEpsg) {
  struct Case {
    int code;
    const char* answer;
  };
  const Case cases[] = {
      {5703, R"({"result":{"valid":true,"code":5703,"name":"NAVD88 height"}})"},
      {0, R"({"result":{"valid":false,"code":0,"name":null}})"},
      {32617, R"({"result":{"valid":true,"code":32617,"name":"WGS 84 / UTM zone 17N"}})"},
      {6360, R"x({"result":{"valid":true,"code":6360,"name":"NAVD88 height (ftUS)"}})x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Invocation r = invoke("validate_epsg", {{"code", c.code}});
    EXPECT_EQ(r.output, std::string(c.answer) + "\n");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
