// The `tervanolix invoke` contract, run as a separate program: what it prints
// on standard output, line for line, and its exit status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/test_serve_url.hpp"
#include "support/tervanolix_run.hpp"

namespace {

using Outcome = tvx::testing::ProgramRun;
using tvx::app::testing_support::is_serve_url;
using tvx::testing::invoke_tervanolix;
using tvx::testing::lines_of;
using tvx::testing::run_tervanolix;

// Arguments as the command line's third word, as a page's host passes them.
Outcome invoke(const std::string& command, const std::string& args) {
  // The request's JSON travels as one argv word, with nothing on standard input; tests that need
  // the arguments on standard input pass "-" as the third word, either through run_tervanolix with
  // a second argument or through invoke_tervanolix.
  return run_tervanolix({"invoke", command, args});
}

// Builds the exact line printed for an absent required top-level key, with the key named twice.
// For example, missing("path", "validate_file") gives {"error":"invalid args `path` for command
// `validate_file`: command validate_file missing required key path"} followed by a newline.
std::string missing(const std::string& key, const std::string& cmd) {
  return R"({"error":"invalid args `)" + key + "` for command `" + cmd + "`: command " + cmd +
         " missing required key " + key + "\"}\n";
}

// A classification input that fills every field with a valid value, so the run gets past argument
// parsing and any error it ends with comes from the classification itself.
const std::string kFullRequest =
    R"({"inputPath":"in.copc.laz","outputPath":"out.copc.laz","poles":[[[1,2,3]]],)"
    R"("primaryWires":[],"secondaryWires":[],"telecomWires":[],"underbuiltWires":[],)"
    R"("guyWires":[],"serviceWires":[],"crossarms":[],"classes":[1,2,3,4,5,6,7,8]})";

TEST(CliInvoke, EveryCommandName) {
  struct Case {
    std::string command, args, out;
    int status;
  };
  // The cancels answer null with status 0 even with an extra key, and convert_file accepts a null
  // outputPath and an empty crs; the two file commands fail with status 1 only because the path
  // does not exist.
  const std::vector<Case> cases = {
      {"cancel_conversion", R"({"inputPath":"site.las"})", "{\"result\":null}\n", 0},
      {"cancel_classification", R"({"inputPath":"site.las","x":1})", "{\"result\":null}\n", 0},
      {"validate_epsg", R"({"code":5703})",
       R"({"result":{"valid":true,"code":5703,"name":"NAVD88 height"}})"
       "\n",
       0},
      {"validate_file", R"({"path":"/no/such/site.las"})",
       R"({"error":"File not found: /no/such/site.las"})"
       "\n",
       1},
      {"convert_file", R"({"inputPath":"/no/such/site.las","outputPath":null,"crs":{}})",
       R"({"error":"File not found: /no/such/site.las"})"
       "\n",
       1},
  };
  for (const auto& c : cases) {
    // Names the failing command in the test output, since every case shares the same assertions.
    SCOPED_TRACE(c.command);
    Outcome r = invoke(c.command, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }

  // A well-formed request reaches the classification: its progress events come
  // first, one line each, then its error.
  Outcome classified = invoke("classify_from_model", R"({"input":)" + kFullRequest + "}");
  // The run ends in an error, so its status is 1 even though progress lines came first.
  EXPECT_EQ(classified.status, 1);
  const std::vector<std::string> lines = lines_of(classified.out);
  // At least one progress line plus the error line; stopping here keeps lines.back() below from
  // reading an empty vector.
  ASSERT_GE(lines.size(), 2u) << classified.out;
  const std::string event =
      R"({"event":"classification-progress","payload":{"file":"in.copc.laz",)";
  // The bound i + 1 < size skips the last line, and rfind with position 0 is a prefix test.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(event, 0), 0u) << lines[i];
  }
  EXPECT_EQ(lines.back().rfind(R"({"error":")", 0), 0u) << lines.back();
  // The final error must not be an argument error, which shows kFullRequest was accepted.
  EXPECT_EQ(lines.back().find("invalid args"), std::string::npos) << lines.back();

  // The setup hook ran: the file server answers with a loopback URL.
  Outcome url = invoke("get_file_serve_url", R"({"path":"/no/such/file.laz"})");
  // Status 0 although the path does not exist: the URL is handed out without the file being
  // checked.
  EXPECT_EQ(url.status, 0);
  const std::string head = "{\"result\":\"";
  const std::string tail = "\"}\n";
  // The head is 11 characters and the tail 3, so the output must be longer than 14 for the URL
  // between them to be non-empty and for the substr calls to stay in range.
  ASSERT_GT(url.out.size(), head.size() + tail.size()) << url.out;
  EXPECT_EQ(url.out.substr(0, head.size()), head);
  EXPECT_EQ(url.out.substr(url.out.size() - tail.size()), tail);
  EXPECT_TRUE(is_serve_url(url.out.substr(head.size(), url.out.size() - head.size() - tail.size())))
      << url.out;
}

TEST(CliInvoke, UnknownNamesAndRefusedPluginCalls) {
  // Command names match exactly: a different case, a trailing space, a prefix, or "-" (which only
  // means standard input as the third word) are each unknown.
  for (std::string name : {"Convert_file", "convert_file ", "nope", "validate", "-"}) {
    SCOPED_TRACE(name);
    Outcome r = invoke(name, "{}");
    EXPECT_EQ(r.out, "{\"error\":\"Command " + name + " not found\"}\n");
    EXPECT_EQ(r.status, 1);
  }
  // A plugin command is refused with its own text, distinct from the not-found error.
  Outcome acl = invoke("plugin:fs|write_file", "{}");
  EXPECT_EQ(acl.out, "{\"error\":\"Command plugin:fs|write_file not allowed by ACL\"}\n");
  EXPECT_EQ(acl.status, 1);
}

TEST(CliInvoke, ArgumentErrorsWithTheirTexts) {
  struct Case {
    std::string command, args, out;
  };
  // The first seven cases are absent keys; the rest are type or range errors reported under the
  // top-level key even when they sit deeper. 70000 is past u16's 65535, and 4326.0 is refused
  // although its value is integral.
  const std::vector<Case> cases = {
      {"convert_file", "{}", missing("inputPath", "convert_file")},
      {"cancel_conversion", "{}", missing("inputPath", "cancel_conversion")},
      {"validate_file", "{}", missing("path", "validate_file")},
      {"validate_epsg", "{}", missing("code", "validate_epsg")},
      {"classify_from_model", "{}", missing("input", "classify_from_model")},
      {"cancel_classification", "{}", missing("inputPath", "cancel_classification")},
      {"get_file_serve_url", "{}", missing("path", "get_file_serve_url")},
      {"validate_epsg", R"({"code":70000})",
       R"({"error":"invalid args `code` for command `validate_epsg`: invalid value: integer `70000`, expected u16"})"
       "\n"},
      {"convert_file", R"({"inputPath":"a","crs":[null,null,null,null,null,null,null,null,null]})",
       R"({"error":"invalid args `crs` for command `convert_file`: invalid length 9, expected fewer elements in array"})"
       "\n"},
      {"convert_file", R"({"inputPath":"a","crs":{"sourceEpsg":4326.0}})",
       R"({"error":"invalid args `crs` for command `convert_file`: invalid type: floating point `4326.0`, expected u16"})"
       "\n"},
      {"classify_from_model", R"({"input":{"inputPath":"a","outputPath":"b","model":{}}})",
       R"({"error":"invalid args `input` for command `classify_from_model`: missing field `poles`"})"
       "\n"},
      {"classify_from_model", R"({"input":{"inputPath":7}})",
       R"({"error":"invalid args `input` for command `classify_from_model`: invalid type: integer `7`, expected a string"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Outcome r = invoke(c.command, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 1);
  }
}

// A number too large for a double (1e400) is well-formed JSON: wherever a
// command reads it, it is a bad value of that argument; under a key the command
// does not read, it is ignored like any other value there.
TEST(CliInvoke, ANumberPastADoublesRangeIsABadValueOfItsArgument) {
  // Builds a full classification input with only poles and classes varied, so each case has
  // exactly one bad number.
  auto request = [](const std::string& poles, const std::string& classes) {
    return R"({"input":{"inputPath":"in.copc.laz","outputPath":"out.copc.laz","poles":)" + poles +
           R"(,"primaryWires":[],"secondaryWires":[],"telecomWires":[],"underbuiltWires":[],)"
           R"("guyWires":[],"serviceWires":[],"crossarms":[],"classes":)" +
           classes + "}}";
  };
  auto refused = [](const std::string& key, const std::string& command,
                    const std::string& expected) {
    return R"({"error":"invalid args `)" + key + "` for command `" + command +
           "`: invalid value: number out of range, expected " + expected + "\"}\n";
  };
  struct Case {
    std::string command, args, out;
    int status;
  };
  // The exponent may be upper or lower case. The classes case ends in 1 followed by 400 zeros, an
  // integer past u8 and past a double too; cancel_conversion never reads "n", so it still
  // succeeds.
  const std::vector<Case> cases = {
      {"validate_epsg", R"({"code":1E400})", refused("code", "validate_epsg", "u16"), 1},
      {"convert_file", R"({"inputPath":"a","crs":{"sourceEpsg":-1e400}})",
       refused("crs", "convert_file", "u16"), 1},
      {"classify_from_model", request("[[[1,2,3],[1,2,1e400]]]", "[1,2,3,4,5,6,7,8]"),
       refused("input", "classify_from_model", "f64"), 1},
      {"classify_from_model", request("[]", "[1,2,3,4,5,6,7,1" + std::string(400, '0') + "]"),
       refused("input", "classify_from_model", "u8"), 1},
      {"cancel_conversion", R"({"inputPath":"a","n":1E400})", "{\"result\":null}\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Each case runs twice, once as the argv word and once piped with "-", and must give identical
    // output and status both ways.
    for (const bool piped : {false, true}) {
      Outcome r =
          piped ? run_tervanolix({"invoke", c.command, "-"}, c.args) : invoke(c.command, c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(CliInvoke, ArgumentsDefaultToAnEmptyObjectOrComeFromStandardInput) {
  // With no third word the arguments are {}, so this is an argument error with status 1, not a
  // usage error.
  Outcome none = run_tervanolix({"invoke", "cancel_conversion"});
  EXPECT_EQ(none.out, missing("inputPath", "cancel_conversion"));
  EXPECT_EQ(none.status, 1);

  // Whitespace and newlines around the JSON are accepted; the doubled backslashes decode to a
  // single backslash each in the path.
  Outcome piped = run_tervanolix({"invoke", "cancel_conversion", "-"},
                                 "\n  {\"inputPath\": \"D:\\\\scans\\\\site.las\"}\n");
  EXPECT_EQ(piped.out, "{\"result\":null}\n");
  EXPECT_EQ(piped.status, 0);
}

TEST(CliInvoke, UsageErrorsExitTwoWithUsageOnStandardError) {
  // No command, an extra word, malformed JSON, truncated JSON on standard input, an empty
  // arguments word, and an unknown mode.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"invoke"}, ""},
      {{"invoke", "cancel_conversion", "{}", "extra"}, ""},
      {{"invoke", "cancel_conversion", "{not json"}, ""},
      {{"invoke", "cancel_conversion", "-"}, "{\"inputPath\":"},
      {{"invoke", "cancel_conversion", ""}, ""},
      {{"convert"}, ""},
  };
  for (const auto& [args, stdin_text] : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
    Outcome r = run_tervanolix(args, stdin_text);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Standard output stays empty; the usage goes to standard error, prefixed with the program
    // name.
    EXPECT_EQ(r.err.rfind("tervanolix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("tervanolix invoke COMMAND [ARGS-JSON|-]"), std::string::npos);
  }
}

TEST(CliInvoke, HelpNamesEveryModeAndVersionPrintsTheVersion) {
  Outcome help = run_tervanolix({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tervanolix ", 0), 0u) << help.out;
  for (const char* mode : {"\n       tervanolix --browser ",
                           "\n       tervanolix invoke COMMAND [ARGS-JSON|-]\n", "--version"}) {
    EXPECT_NE(help.out.find(mode), std::string::npos) << mode;
  }
  Outcome version = run_tervanolix({"--version"});
  EXPECT_EQ(version.status, 0);
  // TVX_VERSION is a string literal joined to its neighbours at compile time.
  EXPECT_EQ(version.out, "tervanolix " TVX_VERSION "\n");
}

// `depth` arrays, one inside the other.
std::string nested_arrays(std::size_t depth) {
  // For example, nested_arrays(3) gives "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

// The arguments object is the first level, so 511 arrays under one of its keys
// reach the limit. The deep value comes before the key the command reads.
TEST(CliInvoke, DeeplyNestedArgumentsAreRefusedWithoutACrash) {
  const std::string answered = R"({"result":{"valid":true,"code":4326,"name":"WGS 84"}})"
                               "\n";
  // With the arguments object as level 1, 511 arrays make 512 levels and are answered, while 512
  // arrays make 513 and are refused.
  const std::string too_deep = R"({"error":"JSON nested deeper than 512 levels"})"
                               "\n";
  struct Case {
    std::size_t depth;
    bool on_standard_input;
    // A reference to the two strings above, which outlive the vector.
    const std::string& out;
    int status;
  };
  // A command-line word holds at most 128 KiB.
  const std::vector<Case> cases = {
      {511, true, answered, 0},  {511, false, answered, 0},   {512, true, too_deep, 1},
      {512, false, too_deep, 1}, {100000, true, too_deep, 1}, {50000, false, too_deep, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.on_standard_input ? " on standard input" : ""));
    // The deep value comes first, so it is refused before the command reaches "code".
    const std::string args = R"({"x":)" + nested_arrays(c.depth) + R"(,"code":4326})";
    Outcome r = c.on_standard_input ? invoke_tervanolix("validate_epsg", args)
                                    : invoke("validate_epsg", args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }

  // Every command refuses it alike, the classification's model included.
  const std::string deep = nested_arrays(100000);
  // Each deep value precedes the key its command reads. The plugin call expects the depth error
  // rather than the ACL refusal, so depth is checked before the name.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"convert_file", R"({"crs":)" + deep + R"(,"inputPath":"a.las"})"},
      {"cancel_conversion", R"({"a":)" + deep + R"(,"inputPath":"a.las"})"},
      {"validate_file", R"({"a":)" + deep + R"(,"path":"a.las"})"},
      {"classify_from_model",
       R"({"input":{"inputPath":"a","outputPath":"b","poles":[[)" + deep + "]]}}"},
      {"cancel_classification", R"({"a":)" + deep + R"(,"inputPath":"a.las"})"},
      {"get_file_serve_url", R"({"a":)" + deep + R"(,"path":"a.las"})"},
      {"plugin:event|emit", R"({"event":"x","payload":)" + deep + "}"},
  };
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    // Depth 100000 is too long for an argv word, so every command goes through invoke_tervanolix.
    Outcome r = invoke_tervanolix(command, args);
    EXPECT_EQ(r.out, too_deep);
    EXPECT_EQ(r.status, 1);
  }
}

// Unknown keys are still ignored (the answer is the same) but named on standard error.
TEST(CliInvoke, UnknownArgumentKeysAreIgnoredWithAWarning) {
  struct Case {
    std::string command, args;
    std::vector<std::string> unknown;
  };
  // Unknown keys are named by their dotted path; a key that differs only by case is unknown. An
  // unknown command gives no warning at all.
  const std::vector<Case> cases = {
      {"cancel_conversion", R"({"inputPath":"a.las"})", {}},
      {"cancel_conversion", R"({"inputPath":"a.las","outPath":"b"})", {"outPath"}},
      {"convert_file",
       R"({"inputPath":"/no/such.las","targetEPSG":2193,"crs":{"targetEpsg":2193,"vertEpsg":1}})",
       {"targetEPSG", "crs.vertEpsg"}},
      {"validate_epsg", R"({"code":5703,"Code":1})", {"Code"}},
      {"classify_from_model",
       R"({"input":{"inputPath":"a","pole":[],"classes":{"poles":1,"wires":2}}})",
       {"input.pole", "input.classes.wires"}},
      {"no_such_command", R"({"x":1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = invoke(c.command, c.args);
    std::string expected;
    // One line per unknown key, in the order the keys appear in the request.
    for (const auto& key : c.unknown) {
      expected += "tervanolix: warning: " + c.command + " ignores the unknown argument key \"" +
                  key + "\"\n";
    }
    EXPECT_EQ(r.err, expected);
  }
  // The warning changes nothing else.
  Outcome r = invoke("cancel_conversion", R"({"inputPath":"a.las","outPath":"b"})");
  EXPECT_EQ(r.out, "{\"result\":null}\n");
  EXPECT_EQ(r.status, 0);
}

// Objects wider than a few keys are read by another path than small ones; both
// keep the keys in the order they first came, and of a key given twice the
// later value, where the key first stood.
TEST(CliInvoke, RepeatedKeysKeepTheirFirstPlaceAndTheirLastValue) {
  // A width of 3 takes the small-object path; 40 and 5000 take the wide one.
  for (std::size_t width : {3, 40, 5000}) {
    SCOPED_TRACE(width);
    std::string args = "{";
    std::string expected_err;
    for (std::size_t i = 0; i < width; ++i) {
      args += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      // "code":1 follows k(width/2). With width 3, the request reads
      // {"k0":0,"k1":1,"code":1,"k2":2,"k0":{"a":1},"k2":[],"code":5703}.
      if (i == width / 2) args += "\"code\":1,";
      // Each key is warned about once, at its first place, even though k0 and the last key come
      // again at the end.
      expected_err += "tervanolix: warning: validate_epsg ignores the unknown argument key \"k" +
                      std::to_string(i) + "\"\n";
    }
    // Again, out of order: the first, the last, then the code that counts.
    args += "\"k0\":{\"a\":1},\"k" + std::to_string(width - 1) + "\":[],\"code\":5703}";
    Outcome r = invoke("validate_epsg", args);
    EXPECT_EQ(r.err, expected_err);
    // The later code 5703 replaces 1, so the answer is NAVD88 height.
    EXPECT_EQ(r.out, "{\"result\":{\"valid\":true,\"code\":5703,\"name\":\"NAVD88 height\"}}\n");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
