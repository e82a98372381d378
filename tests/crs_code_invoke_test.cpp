// Files whose CRS records describe a system without naming its EPSG code,
// through `tervanolix invoke`: the inspection reports the records but no
// code, a conversion without a target keeps the file's WKT, and a conversion
// that must reproject asks for the source code instead of guessing one from a
// unit, a datum or a GeoTIFF "user-defined" marker.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/test_files.hpp"
#include "copc/reader.hpp"
#include "las/writer.hpp"
#include "support/tervanolix_run.hpp"

namespace {

using Json = nlohmann::ordered_json;
using tvx::testing::TempDir;

using namespace std::string_literals;

// A user-defined Lambert projection in feet: the last authority of the text
// is the foot's (9002), and one NUL ends the record.
const std::string kLambertFeet =
    R"wkt(PROJCS["NAD83 / Oregon GIC Lambert (ft)",GEOGCS["NAD83",DATUM["North_American_Datum_1983",)wkt"
    R"wkt(SPHEROID["GRS 1980",6378137,298.257222101,AUTHORITY["EPSG","7019"]],)wkt"
    R"wkt(AUTHORITY["EPSG","6269"]],PRIMEM["Greenwich",0],UNIT["Degree",0.0174532925199433]],)wkt"
    R"wkt(PROJECTION["Lambert_Conformal_Conic_2SP"],PARAMETER["false_easting",1312335.95800525],)wkt"
    R"wkt(PARAMETER["false_northing",0],PARAMETER["central_meridian",-120.5],)wkt"
    R"wkt(PARAMETER["standard_parallel_1",43],PARAMETER["standard_parallel_2",45.5],)wkt"
    R"wkt(PARAMETER["latitude_of_origin",41.75],UNIT["foot",0.3048,AUTHORITY["EPSG","9002"]]])wkt"
    "\0"s;

// UTM 17N, its code followed by two NULs.
const std::string kUtm17TwoNuls =
    R"(PROJCS["WGS 84 / UTM zone 17N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",)"
    R"(6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],)"
    R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]],)"
    R"(PROJECTION["Transverse_Mercator"],PARAMETER["central_meridian",-81],)"
    R"(PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],)"
    R"(UNIT["metre",1,AUTHORITY["EPSG","9001"]],AUTHORITY["EPSG","32617"]])"
    "\0\0"s;

tvx::las::Vlr projection_record(std::uint16_t id, std::vector<std::uint8_t> data) {
  tvx::las::Vlr v;
  v.user_id = "LASF_Projection";
  v.record_id = id;
  v.data = std::move(data);
  return v;
}

tvx::las::Vlr wkt_record(const std::string& text) {
  return projection_record(2112, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A GeoTIFF key directory: model type projected, then the given code keys.
tvx::las::Vlr key_directory(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& keys) {
  std::vector<std::uint16_t> words = {1,    1, 0, static_cast<std::uint16_t>(keys.size() + 1),
                                      1024, 0, 1, 1};
  for (const auto& [id, value] : keys) words.insert(words.end(), {id, 0, 1, value});
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return projection_record(34735, bytes);
}

// A LAS 1.2 file of 20 points on a small sloping patch, with the given records.
std::string write_las(const TempDir& dir, const std::string& name,
                      std::vector<tvx::las::Vlr> vlrs) {
  const std::string path = (dir / name).string();
  tvx::las::LasHeader h;
  h.version_minor = 2;
  h.point_format = tvx::las::PointFormat::from_id(1).value();
  h.scale = {0.01, 0.01, 0.01};
  h.offset = {500000, 4000000, 0};
  h.vlrs = std::move(vlrs);
  auto w = tvx::las::LasWriter::create(path, h);
  EXPECT_TRUE(w) << w.error().message;
  if (!w) return path;
  for (int i = 0; i < 20; ++i) {
    tvx::las::Point p;
    p.x = 500000 + 3.0 * i;
    p.y = 4000000 + 2.0 * (i % 5);
    p.z = 100 + 0.5 * i;
    p.gps_time = i;
    p.return_number = p.number_of_returns = 1;
    EXPECT_TRUE(w->write(p));
  }
  EXPECT_TRUE(w->close());
  return path;
}

struct Answer {
  Json result;  // {"result": ...} or {"error": ...}
  int status = -1;
};

Answer invoke(const std::string& command, const Json& args) {
  const auto run = tvx::testing::invoke_tervanolix(command, args.dump());
  Answer a;
  a.status = run.status;
  for (const std::string& line : tvx::testing::lines_of(run.out)) {
    Json j = Json::parse(line);
    if (!j.contains("event")) a.result = std::move(j);
  }
  return a;
}

std::vector<std::string> wkt_records(const std::string& copc_path) {
  auto reader = tvx::copc::CopcReader::open(copc_path);
  EXPECT_TRUE(reader) << reader.error().message();
  std::vector<std::string> out;
  if (!reader) return out;
  for (const auto& v : reader->header().vlrs) {
    if (v.record_id == 2112) out.emplace_back(v.data.begin(), v.data.end());
  }
  return out;
}

std::string without_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

TEST(CrsCodeInvoke, OnlyTheSystemsOwnCodeIsReportedAndUsed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<tvx::las::Vlr> records;
    Json epsg_code;
  };
  const std::vector<Case> cases = {
      {"lambert-feet.las", {wkt_record(kLambertFeet)}, nullptr},
      {"utm17-two-nuls.las", {wkt_record(kUtm17TwoNuls)}, 32617},
      {"user-defined-projection.las", {key_directory({{2048, 4269}, {3072, 32767}})}, nullptr},
      {"undefined-projection.las", {key_directory({{3072, 0}})}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = write_las(dir, c.name, c.records);

    const Answer checked = invoke("validate_file", {{"path", input}});
    EXPECT_EQ(checked.status, 0);
    ASSERT_TRUE(checked.result.contains("result")) << checked.result;
    EXPECT_EQ(checked.result["result"]["hasCrs"], true);
    EXPECT_EQ(checked.result["result"]["epsgCode"], c.epsg_code);
    EXPECT_EQ(checked.result["result"]["message"], nullptr);

    // Reprojecting needs the source code; none is made up.
    const std::string moved = (dir / (std::string(c.name) + ".moved.copc.laz")).string();
    const Answer reprojected =
        invoke("convert_file",
               {{"inputPath", input}, {"outputPath", moved}, {"crs", {{"targetEpsg", 4326}}}});
    if (c.epsg_code.is_null()) {
      EXPECT_EQ(reprojected.result,
                Json({{"error",
                       "Target EPSG set but source CRS could not be detected. Please "
                       "specify the source EPSG code."}}));
      EXPECT_EQ(reprojected.status, 1);
    } else {
      EXPECT_EQ(reprojected.result, Json({{"result", moved}}));
    }
  }
}

TEST(CrsCodeInvoke, ConversionWithoutTargetKeepsTheFilesWkt) {
  TempDir dir;
  const std::string input = write_las(dir, "lambert-feet.las", {wkt_record(kLambertFeet)});
  const std::string output = (dir / "lambert-feet.copc.laz").string();
  const Answer converted = invoke("convert_file", {{"inputPath", input}, {"outputPath", output}});
  ASSERT_EQ(converted.result, Json({{"result", output}}));
  const std::vector<std::string> wkts = wkt_records(output);
  ASSERT_EQ(wkts.size(), 1u);
  EXPECT_EQ(without_trailing_nuls(wkts[0]), without_trailing_nuls(kLambertFeet));

  // A GeoTIFF-only file whose system is user-defined gains no WKT made up
  // from a code it does not have.
  const std::string geotiff =
      write_las(dir, "user-defined.las", {key_directory({{2048, 4269}, {3072, 32767}})});
  const std::string geotiff_out = (dir / "user-defined.copc.laz").string();
  const Answer kept = invoke("convert_file", {{"inputPath", geotiff}, {"outputPath", geotiff_out}});
  ASSERT_EQ(kept.result, Json({{"result", geotiff_out}}));
  EXPECT_TRUE(wkt_records(geotiff_out).empty());
}

}  // namespace
