// The `tervanolix invoke` contract, run as a separate program: what it prints
// on standard output, line for line, and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_file(const std::string& contents) {
  char name[] = "/tmp/tvx_cli_XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  if (!contents.empty()) {
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
  }
  ::close(fd);
  return name;
}

// Runs tervanolix with exactly these arguments (no shell), feeding stdin_text.
Outcome run_tervanolix(const std::vector<std::string>& args, const std::string& stdin_text = "") {
  const std::string in = temp_file(stdin_text), out = temp_file(""), err = temp_file("");
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_TRUNC),
        e = ::open(err.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> argv;
    std::string program = TVX_TERVANOLIX;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  Outcome r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

Outcome invoke(const std::string& command, const std::string& args) {
  return run_tervanolix({"invoke", command, args});
}

std::string missing(const std::string& key, const std::string& cmd) {
  return R"({"error":"invalid args `)" + key + "` for command `" + cmd + "`: command " + cmd +
         " missing required key " + key + "\"}\n";
}

// "http://127.0.0.1:{port}/{token}": a port without leading zeros, 24 letters a to z.
bool is_serve_url(const std::string& url) {
  const std::string head = "http://127.0.0.1:";
  if (url.rfind(head, 0) != 0) return false;
  std::size_t slash = url.find('/', head.size());
  if (slash == std::string::npos || slash == head.size() || url[head.size()] == '0') return false;
  for (std::size_t i = head.size(); i < slash; ++i) {
    if (url[i] < '0' || url[i] > '9') return false;
  }
  if (std::stoul(url.substr(head.size(), slash - head.size())) > 65535) return false;
  std::string token = url.substr(slash + 1);
  if (token.size() != 24) return false;
  for (char c : token) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

const std::string kFullRequest =
    R"({"inputPath":"in.copc.laz","outputPath":"out.copc.laz","poles":[[[1,2,3]]],)"
    R"("primaryWires":[],"secondaryWires":[],"telecomWires":[],"underbuiltWires":[],)"
    R"("guyWires":[],"serviceWires":[],"crossarms":[],"classes":[1,2,3,4,5,6,7,8]})";

TEST(CliInvoke, EveryCommandName) {
  struct Case {
    std::string command, args, out;
    int status;
  };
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
    SCOPED_TRACE(c.command);
    Outcome r = invoke(c.command, c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }

  // A well-formed request reaches the classification: its progress events come
  // first, one line each, then its error.
  Outcome classified = invoke("classify_from_model", R"({"input":)" + kFullRequest + "}");
  EXPECT_EQ(classified.status, 1);
  std::vector<std::string> lines;
  std::stringstream text(classified.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << classified.out;
  const std::string event =
      R"({"event":"classification-progress","payload":{"file":"in.copc.laz",)";
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(event, 0), 0u) << lines[i];
  }
  EXPECT_EQ(lines.back().rfind(R"({"error":")", 0), 0u) << lines.back();
  EXPECT_EQ(lines.back().find("invalid args"), std::string::npos) << lines.back();

  // The setup hook ran: the file server answers with a loopback URL.
  Outcome url = invoke("get_file_serve_url", R"({"path":"/no/such/file.laz"})");
  EXPECT_EQ(url.status, 0);
  const std::string head = "{\"result\":\"";
  const std::string tail = "\"}\n";
  ASSERT_GT(url.out.size(), head.size() + tail.size()) << url.out;
  EXPECT_EQ(url.out.substr(0, head.size()), head);
  EXPECT_EQ(url.out.substr(url.out.size() - tail.size()), tail);
  EXPECT_TRUE(is_serve_url(url.out.substr(head.size(), url.out.size() - head.size() - tail.size())))
      << url.out;
}

TEST(CliInvoke, UnknownNamesAndRefusedPluginCalls) {
  for (std::string name : {"Convert_file", "convert_file ", "nope", "validate", "-"}) {
    SCOPED_TRACE(name);
    Outcome r = invoke(name, "{}");
    EXPECT_EQ(r.out, "{\"error\":\"Command " + name + " not found\"}\n");
    EXPECT_EQ(r.status, 1);
  }
  Outcome acl = invoke("plugin:fs|write_file", "{}");
  EXPECT_EQ(acl.out, "{\"error\":\"Command plugin:fs|write_file not allowed by ACL\"}\n");
  EXPECT_EQ(acl.status, 1);
}

TEST(CliInvoke, ArgumentErrorsWithTheirTexts) {
  struct Case {
    std::string command, args, out;
  };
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

TEST(CliInvoke, ArgumentsDefaultToAnEmptyObjectOrComeFromStandardInput) {
  Outcome none = run_tervanolix({"invoke", "cancel_conversion"});
  EXPECT_EQ(none.out, missing("inputPath", "cancel_conversion"));
  EXPECT_EQ(none.status, 1);

  Outcome piped = run_tervanolix({"invoke", "cancel_conversion", "-"},
                                 "\n  {\"inputPath\": \"D:\\\\scans\\\\site.las\"}\n");
  EXPECT_EQ(piped.out, "{\"result\":null}\n");
  EXPECT_EQ(piped.status, 0);
}

TEST(CliInvoke, UsageErrorsExitTwoWithUsageOnStandardError) {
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
    EXPECT_EQ(r.err.rfind("tervanolix: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: tervanolix invoke COMMAND [ARGS-JSON|-]"), std::string::npos);
  }
  // Without arguments the program opens its window; --help prints the usage.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}}) {
    Outcome r = run_tervanolix(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: tervanolix invoke COMMAND [ARGS-JSON|-]\n", 0), 0u) << r.out;
  }
}

}  // namespace
