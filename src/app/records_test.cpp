/*
 * Tests the record conversions in both directions. The progress tests compare exact JSON text,
 * including key order and the largest integer values. The reader tests check the accepted forms
 * and, for refused input, the exact error text that comes back. Classification requests are built
 * by patching a complete empty request from the test support, then adding or removing keys, so
 * each case differs from a valid request in only the part under test.
 */
#include <gtest/gtest.h>

#include "app/records.hpp"
#include "app/test_support.hpp"

namespace tvx::app {
namespace {

// The dumped text is compared whole, so both the key order and the null message are part of what
// is checked.
TEST(Records, ProgressPayloadsCarryEveryKeyInOrder) {
  ConversionProgress c{"D:\\scans\\site.las", 100, 0, 0, "done", std::nullopt};
  EXPECT_EQ(to_json(c).dump(),
            R"({"file":"D:\\scans\\site.las","percent":100,"pointsProcessed":0,"totalPoints":0,)"
            R"("status":"done","message":null})");
  // 18446744073709551615 is the largest 64-bit unsigned value. It must come out as that exact
  // integer and not as a rounded floating-point number.
  c = {"a", 42, 18446744073709551615ull, 7, "converting", "Writing"};
  EXPECT_EQ(to_json(c).dump(),
            R"({"file":"a","percent":42,"pointsProcessed":18446744073709551615,"totalPoints":7,)"
            R"("status":"converting","message":"Writing"})");

  ClassificationProgress k{"b", 0, "classifying", std::nullopt};
  EXPECT_EQ(to_json(k).dump(), R"({"file":"b","percent":0,"status":"classifying","message":null})");
  k.message = "Classification complete";
  // 4294967295 is the largest 32-bit unsigned value, so percent is not clamped to 100 on the way
  // out.
  k.percent = 4294967295u;
  EXPECT_EQ(to_json(k).dump(), R"({"file":"b","percent":4294967295,"status":"classifying",)"
                               R"("message":"Classification complete"})");
}

// full sets every field to a present value, including an EPSG code of 0 and an empty WKT, so
// present-but-empty values can be told apart from absent ones.
TEST(CrsOptionsReading, AcceptedForms) {
  CrsOptions full;
  full.source_epsg = 4326;
  full.target_epsg = 0;
  full.vertical_epsg = 65535;
  full.source_wkt = "GEOGCS[]";
  full.target_wkt = "";
  full.vertical_wkt = "VERT_CS[]";
  full.source_proj4 = "+proj=longlat";
  full.target_proj4 = "+proj=utm";
  struct Case {
    const char* json;
    CrsOptions expected;
  };
  // The object form is given out of table order and with an unknown key, and the array form gives
  // the same fields by position. Both must equal full.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"sourceEpsg":null,"targetEpsg":null,"verticalEpsg":null,"sourceWkt":null,)"
       R"("targetWkt":null,"verticalWkt":null,"sourceProj4":null,"targetProj4":null})",
       {}},
      {"[null,null,null,null,null,null,null,null]", {}},
      {R"({"targetProj4":"+proj=utm","sourceEpsg":4326,"targetEpsg":0,"verticalEpsg":65535,)"
       R"("sourceWkt":"GEOGCS[]","targetWkt":"","verticalWkt":"VERT_CS[]",)"
       R"("sourceProj4":"+proj=longlat","unknown":[1,2]})",
       full},
      {R"([4326,0,65535,"GEOGCS[]","","VERT_CS[]","+proj=longlat","+proj=utm"])", full},
      // Keys are case-sensitive: a differently written key is someone else's.
      {R"({"SourceEpsg":"x","sourceepsg":-5})", {}},
  };
  // ASSERT stops at the first case that fails to read, so the error text is printed instead of a
  // dereferenced empty result.
  for (const auto& c : cases) {
    auto read = read_crs_options(Json::parse(c.json));
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

// Each case pairs the input with the exact error text expected back.
TEST(CrsOptionsReading, RefusedForms) {
  // Numbers given with a fraction or an exponent are refused as floating point, even when their
  // value is a whole number, while out-of-range integers are refused as invalid values.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("crs")", "invalid type: string \"crs\", expected struct CrsOptions"},
      {"7", "invalid type: integer `7`, expected struct CrsOptions"},
      {"true", "invalid type: boolean `true`, expected struct CrsOptions"},
      {"[null,null,null,null,null,null,null]",
       "invalid length 7, expected struct CrsOptions with 8 elements"},
      {"[]", "invalid length 0, expected struct CrsOptions with 8 elements"},
      {"[null,null,null,null,null,null,null,null,null]",
       "invalid length 9, expected fewer elements in array"},
      {R"({"sourceEpsg":4326.5})", "invalid type: floating point `4326.5`, expected u16"},
      {R"({"sourceEpsg":4326.0})", "invalid type: floating point `4326.0`, expected u16"},
      {R"({"sourceEpsg":4.3265e3})", "invalid type: floating point `4326.5`, expected u16"},
      {R"({"sourceEpsg":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"targetEpsg":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"verticalEpsg":"5703"})", "invalid type: string \"5703\", expected u16"},
      {R"({"sourceWkt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"targetProj4":[]})", "invalid type: sequence, expected a string"},
      // Array elements are read before the length is judged.
      {R"([1,2,3,4,null,null,null])", "invalid type: integer `4`, expected a string"},
      {R"([null,null,null,null,null,null,null,null,"x"])",
       "invalid length 9, expected fewer elements in array"},
      // An object's keys are met in byte order, whatever order the text gives.
      {R"({"targetEpsg":"t","sourceWkt":1,"sourceEpsg":-2})",
       "invalid value: integer `-2`, expected u16"},
  };
  for (const auto& [json, text] : cases) {
    auto read = read_crs_options(Json::parse(json));
    ASSERT_FALSE(read.has_value()) << json;
    EXPECT_EQ(read.error(), text) << json;
  }
}

// Applies the changes first and then the removals, so a key named in both ends up absent.
Json request_with(std::initializer_list<std::pair<const char*, Json>> changes,
                  std::initializer_list<const char*> removed = {}) {
  Json r = testing_support::empty_classify_request();
  for (const auto& [key, value] : changes) r[key] = value;
  for (const char* key : removed) r.erase(key);
  return r;
}

// The untouched request yields the test support's paths, empty lists and class codes 1 to 8.
TEST(ClassifyRequestReading, AcceptedRequests) {
  auto empty = read_classify_request(request_with({}));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->input_path, "in.copc.laz");
  EXPECT_EQ(empty->output_path, "out.copc.laz");
  EXPECT_TRUE(empty->model.poles.empty());
  EXPECT_EQ(empty->model.classes, (ClassificationCodes{1, 2, 3, 4, 5, 6, 7, 8}));

  // The object form, given out of order and with an extra key, must read the same codes as the
  // array form.
  Json classes_object = {{"crossarms", 8},      {"poles", 1},        {"primaryWires", 2},
                         {"secondaryWires", 3}, {"telecomWires", 4}, {"underbuiltWires", 5},
                         {"guyWires", 6},       {"serviceWires", 7}, {"extra", "ignored"}};
  auto as_object = read_classify_request(request_with({{"classes", classes_object}}));
  ASSERT_TRUE(as_object.has_value()) << as_object.error();
  EXPECT_EQ(as_object->model.classes, empty->model.classes);

  // Covers an empty line, a line holding one point, a number in exponent form, class codes at 0
  // and 255, and an unknown "model" key, whose contents are never read.
  auto lists = read_classify_request(request_with({
      {"poles", Json::parse("[[[10,20,30],[-1.5,2.5e1,0]],[]]")},
      {"crossarms", Json::parse("[[[1,2,3]]]")},
      {"guyWires", Json::parse("[[]]")},
      {"classes", {0, 255, 0, 0, 0, 0, 0, 255}},
      {"model", {{"poles", "not looked at"}}},
  }));
  ASSERT_TRUE(lists.has_value()) << lists.error();
  const auto& m = lists->model;
  ASSERT_EQ(m.poles.size(), 2u);
  EXPECT_EQ(m.poles[0], (Polyline{{10.0, 20.0, 30.0}, {-1.5, 25.0, 0.0}}));
  EXPECT_TRUE(m.poles[1].empty());
  EXPECT_EQ(m.crossarms, (PolylineList{{{1.0, 2.0, 3.0}}}));
  EXPECT_EQ(m.guy_wires, (PolylineList{{}}));
  EXPECT_EQ(m.classes.primary_wires, 255);
  EXPECT_EQ(m.classes.crossarms, 255);
}

// The order of the cases follows the order of the reader's checks: the type of the whole request,
// then the paths, then missing keys, then the contents of lists and classes.
TEST(ClassifyRequestReading, RefusedRequests) {
  // The cases built with removals check which fault is reported first when several apply.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "invalid type: sequence, expected struct VeskoClassifyRequest"},
      {"text", "invalid type: string \"text\", expected struct VeskoClassifyRequest"},
      {nullptr, "invalid type: null, expected struct VeskoClassifyRequest"},
      {request_with({{"inputPath", 5}}), "invalid type: integer `5`, expected a string"},
      {request_with({{"outputPath", false}}), "invalid type: boolean `false`, expected a string"},
      // A wrong path is found before any model key is looked at.
      {request_with({{"inputPath", 5}}, {"poles", "classes"}),
       "invalid type: integer `5`, expected a string"},
      {request_with({}, {"inputPath", "poles"}), "missing field `inputPath`"},
      {request_with({}, {"outputPath"}), "missing field `outputPath`"},
      // Missing paths are judged before the model is read.
      {request_with({{"poles", 1}}, {"outputPath"}), "missing field `outputPath`"},
      {request_with({{"model", {{"poles", Json::array()}}}}, {"poles"}), "missing field `poles`"},
      {request_with({}, {"classes", "crossarms", "primaryWires"}), "missing field `primaryWires`"},
      {request_with({}, {"classes"}), "missing field `classes`"},
      {request_with({{"poles", Json::object()}}), "invalid type: map, expected a sequence"},
      {request_with({{"serviceWires", Json::array({1})}}),
       "invalid type: integer `1`, expected a sequence"},
      {request_with({{"poles", Json::parse("[[5]]")}}),
       "invalid type: integer `5`, expected an array of length 3"},
      {request_with({{"poles", Json::parse("[[[10,20]]]")}}),
       "invalid length 2, expected an array of length 3"},
      {request_with({{"poles", Json::parse("[[[]]]")}}),
       "invalid length 0, expected an array of length 3"},
      {request_with({{"poles", Json::parse("[[[10,20,30,40]]]")}}),
       "invalid length 4, expected 3 elements in sequence"},
      {request_with({{"poles", Json::parse(R"([[[10,"20",30]]])")}}),
       "invalid type: string \"20\", expected f64"},
      {request_with({{"poles", Json::parse("[[[10,null]]]")}}), "invalid type: null, expected f64"},
      {request_with({{"classes", "x"}}),
       "invalid type: string \"x\", expected struct ClassificationCodes"},
      {request_with({{"classes", {1, 2, 3, 4, 5, 6, 7}}}),
       "invalid length 7, expected struct ClassificationCodes with 8 elements"},
      {request_with({{"classes", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}),
       "invalid length 9, expected 8 elements in sequence"},
      {request_with({{"classes", {1, 2, 3, 4, 5, 6, 7, 256}}}),
       "invalid value: integer `256`, expected u8"},
      {request_with({{"classes", {-1, 2, 3, 4, 5, 6, 7, 8}}}),
       "invalid value: integer `-1`, expected u8"},
      {request_with({{"classes", {5.0, 2, 3, 4, 5, 6, 7, 8}}}),
       "invalid type: floating point `5.0`, expected u8"},
      {request_with({{"classes", {{"poles", 1}, {"primaryWires", 2}}}}),
       "missing field `secondaryWires`"},
      {request_with({{"classes", {{"poles", "1"}}}}), "invalid type: string \"1\", expected u8"},
      // The model's keys are met in byte order: "classes" before "poles".
      {request_with({{"poles", 1}, {"classes", 2}}),
       "invalid type: integer `2`, expected struct ClassificationCodes"},
      {request_with({{"underbuiltWires", 1}, {"guyWires", 2}}),
       "invalid type: integer `2`, expected a sequence"},
  };
  for (const auto& [json, text] : cases) {
    auto read = read_classify_request(json);
    ASSERT_FALSE(read.has_value()) << json.dump();
    EXPECT_EQ(read.error(), text) << json.dump();
  }
}

}  // namespace
}  // namespace tvx::app
