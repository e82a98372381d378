/*
 * Drives dispatch_command through a built and set-up application, mostly by way of the call helper
 * that resolves or rejects like the page. The cases cover exact name matching, missing or
 * ill-typed arguments for each of the seven commands, the answers of the command bodies and their
 * effect on the cancel registries. get_file_serve_url is checked separately, both for being
 * answered inside the handler and for failing before argument reading when setup has not run.
 * Expected error texts are assembled by the missing and bad helpers, and run_cases compares the ok
 * flag and the serialized value of each answer.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/dispatch.hpp"
#include "app/progress.hpp"
#include "app/run.hpp"
#include "app/test_serve_url.hpp"
#include "app/test_support.hpp"

namespace tvx::app {
namespace {

using testing_support::call;
using testing_support::is_serve_url;
using vesko::Json;

// Setup must run before any call; without it get_file_serve_url fails, as the last test shows.
vesko::App started_app() {
  auto app = make_builder().build(default_app_context());
  EXPECT_TRUE(app.has_value());
  EXPECT_TRUE(app->run_setup().has_value());
  return std::move(*app);
}

// Example: missing("path", "validate_file") gives "invalid args `path` for command
// `validate_file`: command validate_file missing required key path".
std::string missing(const std::string& key, const std::string& cmd) {
  return "invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
         " missing required key " + key;
}

// The reason text follows the fixed prefix unchanged, so each case spells out the reader's exact
// wording.
std::string bad(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

// answer holds the resolved value on success or the rejection text on failure.
struct Case {
  std::string cmd;
  Json args;
  bool ok;
  Json answer;
};

// The serialized texts are compared, so 0 and 0.0 or a differently ordered object count as
// different answers.
void run_cases(vesko::App& app, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto answer = call(app, c.cmd, c.args);
    // A call that produced no answer at all stops this test at the first such case.
    ASSERT_TRUE(answer.has_value()) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(answer->ok, c.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(answer->value.dump(), c.answer.dump()) << c.cmd << " " << c.args.dump();
  }
}

// Every rejected name differs from a real one only in case, whitespace, a prefix or a suffix.
TEST(Dispatch, OnlyExactNamesAreCommands) {
  vesko::App app = started_app();
  std::vector<Case> cases;
  for (std::string name : {"Convert_file", "convert_file ", " convert_file", "convert_files",
                           "convert", "", "CANCEL_CONVERSION", "validate_EPSG", "get_file_serve_ur",
                           "classify_from_model\n", "cancel_classificatio"}) {
    cases.push_back({name, Json::object(), false, "Command " + name + " not found"});
  }
  run_cases(app, cases);

  // The handler itself declines unknown names and takes the seven.
  for (std::string name : {"convert_file", "cancel_conversion", "validate_file", "validate_epsg",
                           "classify_from_model", "cancel_classification", "get_file_serve_url"}) {
    // The default Responder is never inspected: only the handler's return value is checked here.
    vesko::Invoke known{name, Json::object(), vesko::Responder(), {}, app.handle()};
    EXPECT_TRUE(dispatch_command(std::move(known))) << name;
  }
  vesko::Invoke unknown{"Validate_file", Json::object(), vesko::Responder(), {}, app.handle()};
  EXPECT_FALSE(dispatch_command(std::move(unknown)));
}

// Each command gets four malformed argument shapes, and the error always names that command's
// first required key.
TEST(Dispatch, MissingRequiredArgumentOfEveryCommand) {
  vesko::App app = started_app();
  const std::vector<std::pair<std::string, std::string>> first_keys = {
      {"convert_file", "inputPath"},    {"cancel_conversion", "inputPath"},
      {"validate_file", "path"},        {"validate_epsg", "code"},
      {"classify_from_model", "input"}, {"cancel_classification", "inputPath"},
      {"get_file_serve_url", "path"},
  };
  std::vector<Case> cases;
  for (const auto& [cmd, key] : first_keys) {
    cases.push_back({cmd, Json::object(), false, missing(key, cmd)});
    // Keys are matched exactly; other keys are ignored.
    Json near = Json::object();
    near["inputpath"] = "a";
    near["Path"] = "a";
    near["Code"] = 1;
    near["Input"] = Json::object();
    cases.push_back({cmd, near, false, missing(key, cmd)});
    // Arguments that are not an object carry no keys.
    cases.push_back({cmd, Json::array({1, 2}), false, missing(key, cmd)});
    // Raw bytes fail at the first argument.
    cases.push_back({cmd, Json::binary({1, 2, 3}), false,
                     bad(key, cmd,
                         "command " + cmd + " expected a value for key " + key +
                             " but the IPC call used a bytes payload")});
  }
  run_cases(app, cases);
}

// Integers outside 0..65535 are reported as "invalid value"; any floating-point number, even
// 4326.0, is reported as "invalid type".
TEST(Dispatch, ArgumentsOfTheWrongKindOrRange) {
  vesko::App app = started_app();
  const std::string cf = "convert_file";
  run_cases(
      app,
      {
          {cf,
           {{"inputPath", 5}},
           false,
           bad("inputPath", cf, "invalid type: integer `5`, expected a string")},
          {cf,
           {{"inputPath", nullptr}},
           false,
           bad("inputPath", cf, "invalid type: null, expected a string")},
          // Arguments are read in table order: the first that fails decides.
          {cf,
           {{"outputPath", 1}, {"crs", 2}, {"inputPath", true}},
           false,
           bad("inputPath", cf, "invalid type: boolean `true`, expected a string")},
          {cf,
           {{"inputPath", "a"}, {"outputPath", 1}, {"crs", 2}},
           false,
           bad("outputPath", cf, "invalid type: integer `1`, expected a string")},
          {cf,
           {{"inputPath", "a"}, {"crs", "x"}},
           false,
           bad("crs", cf, "invalid type: string \"x\", expected struct CrsOptions")},
          {cf,
           {{"inputPath", "a"}, {"crs", {{"sourceEpsg", 4326.5}}}},
           false,
           bad("crs", cf, "invalid type: floating point `4326.5`, expected u16")},
          {cf,
           {{"inputPath", "a"},
            {"crs", Json::array({1, 2, 3, nullptr, nullptr, nullptr, nullptr})}},
           false,
           bad("crs", cf, "invalid length 7, expected struct CrsOptions with 8 elements")},
          {"cancel_conversion",
           {{"inputPath", Json::array()}},
           false,
           bad("inputPath", "cancel_conversion", "invalid type: sequence, expected a string")},
          {"cancel_classification",
           {{"inputPath", Json::object()}},
           false,
           bad("inputPath", "cancel_classification", "invalid type: map, expected a string")},
          {"validate_file",
           {{"path", 1.5}},
           false,
           bad("path", "validate_file", "invalid type: floating point `1.5`, expected a string")},
          {"validate_epsg",
           {{"code", "4326"}},
           false,
           bad("code", "validate_epsg", "invalid type: string \"4326\", expected u16")},
          {"validate_epsg",
           {{"code", 65536}},
           false,
           bad("code", "validate_epsg", "invalid value: integer `65536`, expected u16")},
          {"validate_epsg",
           {{"code", -1}},
           false,
           bad("code", "validate_epsg", "invalid value: integer `-1`, expected u16")},
          {"validate_epsg",
           {{"code", 4326.0}},
           false,
           bad("code", "validate_epsg", "invalid type: floating point `4326.0`, expected u16")},
          {"validate_epsg",
           {{"code", 1e300}},
           false,
           bad("code", "validate_epsg", "invalid type: floating point `1e300`, expected u16")},
          {"classify_from_model",
           {{"input", Json::array()}},
           false,
           bad("input", "classify_from_model",
               "invalid type: sequence, expected struct VeskoClassifyRequest")},
          {"classify_from_model",
           {{"input", {{"inputPath", "a"}}}},
           false,
           bad("input", "classify_from_model", "missing field `outputPath`")},
          {"get_file_serve_url",
           {{"path", nullptr}},
           false,
           bad("path", "get_file_serve_url", "invalid type: null, expected a string")},
      });
}

// Each command body is reached with well-formed arguments; an extra key is ignored.
TEST(Dispatch, CommandBodiesAnswer) {
  vesko::App app = started_app();
  const Json full_request = testing_support::empty_classify_request();
  run_cases(
      app,
      {
          {"cancel_conversion", {{"inputPath", "dispatch-a.las"}, {"extra", 1}}, true, nullptr},
          {"cancel_classification", {{"inputPath", "dispatch-a.las"}}, true, nullptr},
          {"validate_epsg",
           {{"code", 0}},
           true,
           Json{{"valid", false}, {"code", 0}, {"name", nullptr}}},
          {"validate_file",
           {{"path", "/definitely/not/here.las"}},
           false,
           "File not found: /definitely/not/here.las"},
          // Optional arguments given as null count as not given.
          {"convert_file",
           {{"inputPath", "/no/such/dir/a.las"}, {"outputPath", nullptr}, {"crs", nullptr}},
           false,
           "File not found: /no/such/dir/a.las"},
      });
  // A cancel with no run in progress still leaves the flag set for that input, and it stays
  // readable afterwards.
  EXPECT_TRUE(CONVERSION_CANCEL_FLAGS().is_cancelled("dispatch-a.las"));
  EXPECT_TRUE(CLASSIFICATION_CANCEL_FLAGS().is_cancelled("dispatch-a.las"));

  // A well-formed request reaches the classification, whose own error comes back.
  auto classified = call(app, "classify_from_model", {{"input", full_request}});
  ASSERT_TRUE(classified.has_value());
  EXPECT_FALSE(classified->ok);
  ASSERT_TRUE(classified->value.is_string());
  // rfind at position 0 returning npos means the text does not start with "invalid args", so the
  // failure came from the classification itself.
  EXPECT_EQ(classified->value.get<std::string>().rfind("invalid args", 0), std::string::npos)
      << classified->value;
}

TEST(Dispatch, ArgumentErrorLeavesTheRegistryAlone) {
  vesko::App app = started_app();
  // The misspelled key "inputpath" fails argument reading, so no flag is set under either the
  // given text or an empty key.
  auto answer = call(app, "cancel_classification", {{"inputpath", "dispatch-b.las"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(is_classification_cancelled("dispatch-b.las"));
  EXPECT_FALSE(is_classification_cancelled(""));
}

TEST(Dispatch, FileServeUrlIsAnsweredInsideTheHandler) {
  vesko::App app = started_app();
  std::optional<vesko::Answer> answer;
  vesko::Responder responder([&](std::optional<vesko::Answer> a) { answer = std::move(a); });
  vesko::Invoke invoke{
      "get_file_serve_url", {{"path", "/no/such/file.laz"}}, responder, {}, app.handle()};
  ASSERT_TRUE(dispatch_command(std::move(invoke)));
  // Answered before the handler returned: no task was involved.
  ASSERT_TRUE(responder.answered());
  ASSERT_TRUE(answer && answer->ok);
  std::string first = answer->value.get<std::string>();
  EXPECT_TRUE(is_serve_url(first)) << first;

  auto again = call(app, "get_file_serve_url", {{"path", "/no/such/file.laz"}});
  ASSERT_TRUE(again && again->ok);
  // Asking twice for one spelling yields the same URL.
  EXPECT_EQ(again->value, first);
  std::set<std::string> urls{first};
  // Each other spelling, differing in case, a "." segment or backslash separators, yields a URL
  // not seen before, so no two spellings here share one.
  for (const char* spelling :
       {"/no/such/FILE.laz", "/no/such/./file.laz", "\\no\\such\\file.laz"}) {
    auto other = call(app, "get_file_serve_url", {{"path", spelling}});
    ASSERT_TRUE(other && other->ok);
    EXPECT_TRUE(urls.insert(other->value.get<std::string>()).second) << spelling;
  }
}

// Built without run_setup, so the command's managed state is absent.
TEST(Dispatch, FileServeUrlWithoutManagedStateFailsBeforeReadingPath) {
  auto app = make_builder().build(default_app_context());
  ASSERT_TRUE(app.has_value());
  const std::string text =
      "state not managed for field `state` on command `get_file_serve_url`. You must call "
      "`.manage()` before using this command";
  // Empty arguments and a valid path get the same text, so the state check comes before the path
  // is read.
  for (Json args : {Json::object(), Json{{"path", "/x"}}}) {
    auto answer = call(*app, "get_file_serve_url", args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, text);
  }
}

}  // namespace
}  // namespace tvx::app
