#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "framework/json_input.hpp"
#include "framework/thread.hpp"

namespace tvx::vesko {
namespace {

std::string nested_arrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(depth, '}');
}

std::string wide_array(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "[[1]]" : ",[[1]]";
  return text + "]";
}

TEST(JsonInput, NestingUpToTheLimitIsReadDeeperIsRefused) {
  const std::string too_deep = "JSON nested deeper than 512 levels";
  struct Case {
    std::string name, text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", nested_arrays(512, "7"), true},
      {"arrays one past", nested_arrays(513, "7"), false},
      {"objects at the limit", nested_objects(512), true},
      {"objects one past", nested_objects(513), false},
      {"deep value before a key, at the limit",
       R"({"x":)" + nested_arrays(511) + R"(,"code":4326})", true},
      {"deep value before a key, one past", R"({"x":)" + nested_arrays(512) + R"(,"code":4326})",
       false},
      {"100,000 levels", nested_arrays(100000), false},
      {"100,000 levels never closed", std::string(100000, '['), false},
      {"100,000 shallow values side by side", wide_array(100000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_input(c.text);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parsed->dump(), Json::parse(c.text).dump());
    } else {
      EXPECT_EQ(parsed.error().kind, JsonInputError::Kind::TooDeep);
      EXPECT_EQ(parsed.error().message, too_deep);
    }
  }
}

TEST(JsonInput, TextThatIsNotOneValueIsRefusedWithTheParsersWords) {
  struct Case {
    std::string text, words;
  };
  const std::vector<Case> cases = {
      {"", "parse error"},
      {"{not json", "parse error"},
      {"[1,2", "parse error"},
      {"[] []", "parse error"},
      {"{\"a\":1,}", "parse error"},
      // Past a double's range and ill-formed as well.
      {"[1E400", "parse error"},
      {"[01E400]", "parse error"},
      {"[1E400 2]", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_input(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, JsonInputError::Kind::NotJson);
    EXPECT_NE(parsed.error().message.find(c.words), std::string::npos) << parsed.error().message;
  }
}

// A number too large for a double is JSON all the same: it is read as an
// infinity of its sign wherever it stands, and nothing else changes. Strings
// that spell such a number, also after an escaped quote, stay strings; a
// number too small for a double is zero, as the parser reads it.
TEST(JsonInput, NumbersPastADoublesRangeAreReadAsInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string past(400, '9');
  struct Case {
    std::string text;
    Json want;
  };
  const std::vector<Case> cases = {
      {"[[1E400]]", Json::array({Json::array({inf})})},
      {"-1e400", Json(-inf)},
      {"[1e+400, 2, 1.5e-400, -0.000001e400, 1.7976931348623157e308]",
       Json::array({inf, 2, 0.0, -inf, 1.7976931348623157e308})},
      {"[" + past + ", -" + past + ".5]", Json::array({inf, -inf})},
      {R"({"a\"1e400":"1e400","b":[true,1e999,null,"\\",1e400],"c":7})",
       Json::object(
           {{"a\"1e400", "1e400"}, {"b", Json::array({true, inf, nullptr, "\\", inf})}, {"c", 7}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_input(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.want);
  }
}

std::string wide_object(std::size_t width, const std::string& tail) {
  std::string text = "{";
  for (std::size_t i = 0; i < width; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + tail + "}";
}

// Members keep the order their keys first came in; a repeated key takes the
// later value in the earlier place. Narrow and wide objects are read by
// different paths, so both are here, also nested and repeated inside a
// repeated value.
TEST(JsonInput, MembersKeepTheirOrderAndARepeatedKeyTakesTheLaterValue) {
  struct Case {
    std::string name, text, expected;
  };
  const std::vector<Case> cases = {
      {"narrow", R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {"narrow, a container replaced by a number", R"({"a":{"x":1},"b":[2],"a":5})",
       R"({"a":5,"b":[2]})"},
      {"nested, repeated inside a repeated value", R"({"o":{"x":1},"o":{"y":1,"x":2,"y":3}})",
       R"({"o":{"y":3,"x":2}})"},
      {"wide", wide_object(40, R"("k3":"again","k39":{"z":[]},"k3":null,"last":1)"), ""},
      {"wide, nested in an array",
       std::string("[").append(wide_object(100, R"("k0":[1],"k99":2)")).append(",{}]"), ""},
      {"wide, in place of a narrow one",
       std::string(R"({"w":{"a":1},"w":)").append(wide_object(20, R"("k19":"x")")).append("}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_input(c.text);
    ASSERT_TRUE(parsed.has_value());
    // The library's own reader places members by the same rule, one key at a
    // time, so it stands as the reference for the wide cases.
    const std::string expected = c.expected.empty() ? Json::parse(c.text).dump() : c.expected;
    EXPECT_EQ(parsed->dump(), expected);
  }
  auto wide = parse_json_input(wide_object(40, R"("k3":"again","k7":7)"));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->size(), 40u);
  EXPECT_EQ(wide->begin().key(), "k0");
  EXPECT_EQ((*wide)["k3"], "again");
  EXPECT_EQ(std::next(wide->begin(), 3).key(), "k3");
}

// What the program does to a value it was handed (copy, compare, write, drop)
// recurses once per level: at the limit it fits, with room to spare, in a
// quarter of the stack of the smallest thread that handles calls.
TEST(JsonInput, AValueAtTheLimitIsHandledOnASmallStack) {
  auto value = parse_json_input(R"({"x":)" + nested_arrays(510, R"({"y":"z"})") + "}");
  ASSERT_TRUE(value.has_value());
  auto worker = spawn_guarded_thread({"small", 512 * 1024, true}, [&value] {
    Json copy = *value;
    bool same = copy == *value;
    std::string text = copy.dump();
    return same && text.size() > 1024;
  });
  ASSERT_TRUE(worker.has_value());
  auto done = worker->join();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace tvx::vesko
