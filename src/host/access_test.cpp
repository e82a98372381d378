// Access tables of the page's framework calls, and the refusal text a page sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "app/run.hpp"
#include "app/test_support.hpp"
#include "host/access.hpp"
#include "host/context.hpp"
#include "host/fs_backend.hpp"
#include "host/json_text.hpp"

namespace tvx::host {
namespace {

using app::testing_support::call;

// Of 103 keys, six carry more than one grant, so 103 - 6 = 97 carry one. Only read_file's first
// grant has a command scope, matching the front insertion in build_access_tables.
TEST(AccessTables, ShapeOfTheResolvedTables) {
  AccessTables t = build_access_tables();
  EXPECT_EQ(t.allowed.size(), 103u);
  EXPECT_TRUE(t.denied.empty());
  const std::map<std::string, std::size_t> multi = {
      {"plugin:dialog|open", 2},  {"plugin:event|emit", 3},     {"plugin:event|emit_to", 2},
      {"plugin:event|listen", 3}, {"plugin:event|unlisten", 2}, {"plugin:fs|read_file", 2}};
  std::size_t single = 0;
  for (const auto& [name, grants] : t.allowed) {
    auto m = multi.find(name);
    EXPECT_EQ(grants.size(), m == multi.end() ? 1u : m->second) << name;
    if (m == multi.end()) ++single;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      EXPECT_EQ(grants[i].windows, std::vector<std::string>{"main"}) << name;
      EXPECT_TRUE(grants[i].webviews.empty()) << name;
      EXPECT_TRUE(grants[i].local_origin) << name;
      bool scoped = name == "plugin:fs|read_file" && i == 0;
      EXPECT_EQ(grants[i].command_scope.has_value(), scoped) << name << " grant " << i;
    }
  }
  EXPECT_EQ(single, 97u);
  ASSERT_EQ(t.command_scopes.size(), 1u);
  const Scope& every = t.command_scopes.at(1);
  ASSERT_EQ(every.allow.size(), 1u);
  EXPECT_EQ(every.allow[0], vesko::Json({{"path", "**"}}));
  EXPECT_TRUE(every.deny.empty());
  ASSERT_EQ(t.global_scopes.count("fs"), 1u);
  EXPECT_TRUE(t.global_scopes.at("fs").allow.empty());
  // Counts per plug-in, as resolved from the default sets.
  std::map<std::string, int> per_plugin;
  for (const auto& [name, grants] : t.allowed) {
    // Skips the 7 characters of "plugin:" and stops before '|'. For "plugin:fs|read_file", '|' is
    // at 9, giving substr(7, 2) = "fs". The 27 for window include start_dragging.
    per_plugin[name.substr(7, name.find('|') - 7)]++;
  }
  const std::map<std::string, int> expected = {
      {"app", 7},  {"dialog", 5},    {"event", 4}, {"fs", 9},      {"image", 5},  {"menu", 22},
      {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 27}};
  EXPECT_EQ(per_plugin, expected);
}

// Lookup is exact and case-sensitive, and every grant is for local pages of window "main". So
// another case, a trailing space, another window or a remote page each refuse, and write_file has
// no entry at all.
TEST(AccessTables, DecisionsByNameWindowAndOrigin) {
  AccessTables t = build_access_tables();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:dialog|confirm", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:fs|read_file", "main", true, true},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|start_dragging", "main2", true, false},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:Dialog|open", "main", true, false},
      {"plugin:dialog|OPEN", "main", true, false},
      {"plugin:dialog|open ", "main", true, false},
      {"plugin:dialog|open", "main2", true, false},
      {"plugin:dialog|open", "Main", true, false},
      {"plugin:dialog|open", "main", false, false},
  };
  for (const auto& c : cases) {
    vesko::InvokeAccess access;
    access.window = c.window;
    access.local_origin = c.local;
    // The origin text never matters here: every grant is local, so a non-local caller fails before
    // any origin pattern is tried.
    if (!c.local) access.origin = "https://example.com/";
    EXPECT_EQ(!matching_grants(t, c.command, access).empty(), c.allowed)
        << c.command << " from " << c.window << (c.local ? "" : " (remote)");
  }
}

TEST(AccessTables, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // "*a*b" against "xaxb" needs the star to absorb 'x' before 'a' matches; with "xaxc" the final
  // 'c' never meets 'b'.
  const Case cases[] = {{"main", "main", true}, {"main", "mainx", false}, {"main", "mai", false},
                        {"*", "", true},        {"m*n", "main", true},    {"m*n", "mainx", false},
                        {"m?in", "main", true}, {"*a*b", "xaxb", true},   {"*a*b", "xaxc", false},
                        {"", "", true},         {"", "x", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

class AppCalls : public ::testing::Test {
 protected:
  // Each test gets a freshly built application; run_setup must succeed before calls, and the fs
  // backend receives its own copy of the tables.
  void SetUp() override {
    auto built = app::make_builder().build(build_app_context(embedded_asset_table()));
    ASSERT_TRUE(built);
    app_.emplace(std::move(*built));
    ASSERT_TRUE(app_->run_setup());  // the file server's state, for get_file_serve_url
    app_->set_plugin_backend(
        "fs", std::make_shared<FsBackend>(std::make_shared<AccessTables>(build_access_tables())));
  }
  std::optional<vesko::App> app_;
};

TEST_F(AppCalls, RefusedPluginCallGetsTheAclTextAndWritesNothing) {
  // Removing the probe first means only a call made here could leave it existing at the end.
  auto target = std::filesystem::temp_directory_path() / "tvx_acl_write_file_probe.txt";
  std::filesystem::remove(target);
  // Three kinds of refusal: a command with no entry, a plug-in name in the wrong case, and a
  // window command that is not granted.
  for (const char* cmd : {"plugin:fs|write_file", "plugin:FS|read_file", "plugin:window|close"}) {
    // The arguments are what a write would need, so a call that got past the check could create
    // the file.
    auto answer = call(*app_, cmd, {{"path", target.string()}, {"data", {1, 2, 3}}});
    ASSERT_TRUE(answer) << cmd;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, std::string("Command ") + cmd + " not allowed by ACL");
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

// These names never reach the access tables. A refusal would carry the ACL text, but each answers
// its own argument error, so the application's handler got the call.
TEST_F(AppCalls, ApplicationCommandsAreNeverRefusedByAccessControl) {
  for (const char* cmd : {"convert_file", "cancel_conversion", "validate_file", "validate_epsg",
                          "classify_from_model", "cancel_classification", "get_file_serve_url"}) {
    // Without arguments each command answers its own argument error.
    auto answer = call(*app_, cmd, vesko::Json::object());
    ASSERT_TRUE(answer) << cmd;
    EXPECT_FALSE(answer->ok) << cmd;
    ASSERT_TRUE(answer->value.is_string());
    EXPECT_EQ(answer->value.get<std::string>().find("not allowed by ACL"), std::string::npos)
        << cmd;
    // rfind from position 0 only tests that the text starts with the prefix.
    EXPECT_EQ(answer->value.get<std::string>().rfind("invalid args `", 0), 0u)
        << cmd << ": " << answer->value;
  }
}

// Only read_file's first grant carries a scope, allowing "**", and the fs global scope is empty.
// exists, read_text_file, read_dir and mkdir are granted, so they pass the access check, but they
// answer "forbidden path: <path>" instead of the ACL text.
TEST_F(AppCalls, ReadFileReachesEveryPathOtherFileCommandsNone) {
  auto file = std::filesystem::temp_directory_path() / "tvx_fs_scope_probe.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
  }
  auto read = call(*app_, "plugin:fs|read_file", {{"path", file.string()}});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ok) << read->value;
  // The file's bytes come back as a JSON array of numbers: "abc" is 97, 98, 99.
  EXPECT_EQ(json_text(read->value), "[97,98,99]");

  // A path under the "**" scope that does not exist still gives an error answer.
  auto missing = call(*app_, "plugin:fs|read_file", {{"path", file.string() + ".absent"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);

  for (const char* cmd :
       {"plugin:fs|exists", "plugin:fs|read_text_file", "plugin:fs|read_dir", "plugin:fs|mkdir"}) {
    auto answer = call(*app_, cmd, {{"path", file.string()}});
    ASSERT_TRUE(answer) << cmd;
    EXPECT_FALSE(answer->ok) << cmd;
    EXPECT_EQ(answer->value, "forbidden path: " + file.string()) << cmd;
  }
  std::filesystem::remove(file);
}

TEST(AppContext, IdentityWindowAndAssets) {
  vesko::Context c = build_app_context(embedded_asset_table());
  EXPECT_EQ(c.product_name, "Tervanolix");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "com.vx.tervanolix");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "Tervanolix");
  EXPECT_EQ(c.windows[0].width, 800);
  EXPECT_EQ(c.windows[0].height, 600);
  // The minimum window size comes from host_settings over the context, not from WindowConfig.
  HostSettings s = host_settings(c);
  EXPECT_EQ(s.min_width, 600);
  EXPECT_EQ(s.min_height, 500);

  // "/" serves the same bytes as "/index.html", and a query string after the path is ignored.
  auto root = c.assets("/");
  auto index = c.assets("/index.html");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->bytes, index->bytes);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_TRUE(index->headers.empty());  // no content-security-policy
  EXPECT_EQ(c.assets("/index.html?x=1")->bytes, index->bytes);
  ASSERT_TRUE(c.assets("/favicon.ico"));
  EXPECT_EQ(c.assets("/favicon.ico")->mime_type, "image/x-icon");
  // Lookup needs a leading '/', the exact case and no trailing slash; an unknown file gives no
  // asset.
  for (const char* absent : {"index.html", "/INDEX.HTML", "/index.html/", "/nothing.js"}) {
    EXPECT_FALSE(c.assets(absent)) << absent;
  }
}

}  // namespace
}  // namespace tvx::host
