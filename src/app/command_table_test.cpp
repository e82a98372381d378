// The command table against the readers it names: every key of the table is
// read, and a call that gives exactly the table's keys is read whole and
// draws no unknown-key warning.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "app/command_table.hpp"
#include "app/run.hpp"
#include "app/test_support.hpp"
#include "app/unknown_keys.hpp"

namespace tvx::app {
namespace {

using vesko::Json;

// The key paths of a record, nested records' keys included.
void key_paths(const RecordKeys& record, std::vector<std::string> prefix,
               std::vector<std::vector<std::string>>& out) {
  // Depth-first: each key's path is added before the paths of its nested record. A key input whose
  // record has inputPath gives [input], then [input, inputPath].
  for (const auto& key : record.keys) {
    // The prefix is copied for each key, so sibling paths share no components.
    auto path = prefix;
    path.push_back(key.name);
    out.push_back(path);
    if (key.record != nullptr) key_paths(*key.record, path, out);
  }
}

Json* at(Json& value, const std::vector<std::string>& path) {
  Json* node = &value;
  for (const auto& key : path) {
    // contains is checked before operator[] so a lookup never inserts a key. A nullptr lets the
    // caller report a key that the full call lacks.
    if (!node->is_object() || !node->contains(key)) return nullptr;
    node = &(*node)[key];
  }
  return node;
}

TEST(CommandTable, EachCommandReadsExactlyTheKeysOfItsEntry) {
  auto app = make_builder().build(default_app_context());
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(app->run_setup().has_value());

  Json request = testing_support::empty_classify_request();
  // The paths point into a directory that does not exist, so a command may fail on the file. The
  // test only requires that such a failure is not an argument error.
  request["inputPath"] = "/no/such/dir/in.copc.laz";
  request["outputPath"] = "/no/such/dir/out.copc.laz";
  request["classes"] = {{"poles", 1},        {"primaryWires", 2},    {"secondaryWires", 3},
                        {"telecomWires", 4}, {"underbuiltWires", 5}, {"guyWires", 6},
                        {"serviceWires", 7}, {"crossarms", 8}};
  const Json crs = {{"sourceEpsg", 2193}, {"targetEpsg", 2193}, {"verticalEpsg", 5703},
                    {"sourceWkt", "a"},   {"targetWkt", "b"},   {"verticalWkt", "c"},
                    {"sourceProj4", "d"}, {"targetProj4", "e"}};
  // Every key each command takes, with values it accepts.
  const std::map<std::string, Json> full = {
      {"convert_file",
       {{"inputPath", "/no/such/dir/a.las"}, {"outputPath", "/no/such/dir/b.laz"}, {"crs", crs}}},
      {"cancel_conversion", {{"inputPath", "table-a.las"}}},
      {"validate_file", {{"path", "/no/such/dir/a.las"}}},
      {"validate_epsg", {{"code", 5703}}},
      {"classify_from_model", {{"input", request}}},
      {"cancel_classification", {{"inputPath", "table-a.las"}}},
      {"get_file_serve_url", {{"path", "/no/such/dir/a.laz"}}},
  };

  // Equal sizes, and each table name found in the map, mean the map covers exactly the table's
  // commands.
  ASSERT_EQ(commands().size(), full.size());
  for (const Command& command : commands()) {
    const std::string name(command.name);
    SCOPED_TRACE(name);
    ASSERT_EQ(find_command(name), &command);
    auto found = full.find(name);
    ASSERT_NE(found, full.end());
    const Json& args = found->second;
    // A call giving exactly the table's keys must draw no unknown-key warning.
    EXPECT_TRUE(unknown_argument_keys(name, args).empty());
    auto answer = testing_support::call(*app, name, args);
    ASSERT_TRUE(answer.has_value());
    // A command may still fail, but never with an "invalid args" text.
    if (!answer->ok) {
      EXPECT_EQ(answer->value.get<std::string>().find("invalid args"), std::string::npos)
          << answer->value;
    }

    std::vector<std::vector<std::string>> paths;
    key_paths(command.args, {}, paths);
    for (const auto& path : paths) {
      Json wrong = args;
      Json* value = at(wrong, path);
      ASSERT_NE(value, nullptr) << "the full call lacks " << Json(path).dump();
      // No reader takes a boolean.
      *value = true;
      auto refused = testing_support::call(*app, name, wrong);
      ASSERT_TRUE(refused.has_value());
      EXPECT_FALSE(refused->ok) << Json(path).dump();
      // rfind(..., 0) equal to 0 is a prefix check.
      EXPECT_EQ(refused->value.get<std::string>().rfind(
                    "invalid args `" + path.front() + "` for command `" + name + "`: ", 0),
                0u)
          << refused->value;
    }
  }
}

}  // namespace
}  // namespace tvx::app
