// convert_file through `tervanolix invoke`, as the page would call it: the
// events of a run, the failure texts, the guard for the input file, and
// reprojections checked against PROJ's own cs2cs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.hpp"
#include "copc/reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/geotiff_wkt.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"
#include "support/grid_las.hpp"
#include "support/tervanolix_run.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using tvx::testing::fixture;
using tvx::testing::TempDir;
using tvx::testing::write_grid_las;

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Invocation {
  std::vector<Json> events;  // payloads of "conversion-progress"
  Json answer;               // {"result": ...} or {"error": ...}
};

Invocation invoke(const Json& args) {
  Invocation inv;
  const auto run = tvx::testing::invoke_tervanolix("convert_file", args.dump());
  for (const std::string& line : tvx::testing::lines_of(run.out)) {
    Json j = Json::parse(line);
    if (j.contains("event")) {
      EXPECT_EQ(j["event"], "conversion-progress");
      inv.events.push_back(j["payload"]);
    } else {
      inv.answer = j;
    }
  }
  return inv;
}
TEST(ConvertInvoke, EventsOfASuccessfulRunThenTheFinalEvent) {
  TempDir dir;
  const std::string input = fixture("crs/5points_14.las");
  const std::string output = (dir / "five.copc.laz").string();
  Invocation inv = invoke({{"inputPath", input}, {"outputPath", output}});
  ASSERT_EQ(inv.answer, Json({{"result", output}}));
  struct Row {
    unsigned percent;
    const char* status;
    std::string message;  // a prefix for the verification texts
    unsigned processed, total;
  };
  const std::vector<Row> rows = {
      {0, "reading", "Reading input file...", 0, 0},
      {2, "converting", "Scanning bounds...", 0, 5},
      {15, "converting", "Writing COPC...", 0, 5},
      {100, "done", "Conversion complete", 5, 5},
      {96, "converting", "verify: ver=1.4, header_size=375, offset_to_point_data=", 0, 0},
      {97, "converting", "verify: center=(", 0, 0},
      {98, "converting", "verify: read 5 points OK. first_point=(", 0, 0},
      {100, "done", "Saved to " + output, 0, 0},
  };
  ASSERT_EQ(inv.events.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& e = inv.events[i];
    // Every key, in the record's order.
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(e["file"], input) << i;
    EXPECT_EQ(e["percent"], rows[i].percent) << i;
    EXPECT_EQ(e["status"], rows[i].status) << i;
    EXPECT_EQ(e["message"].get<std::string>().rfind(rows[i].message, 0), 0u) << e["message"];
    EXPECT_EQ(e["pointsProcessed"], rows[i].processed) << i;
    EXPECT_EQ(e["totalPoints"], rows[i].total) << i;
  }
  EXPECT_EQ(inv.events.back()["message"], "Saved to " + output);
}

TEST(ConvertInvoke, FailureTexts) {
  TempDir dir;
  const std::string out = (dir / "out.copc.laz").string();
  struct Case {
    const char* name;
    Json args;
    std::string error;
    bool final_event;
  };
  const std::vector<Case> cases = {
      {"missing input",
       {{"inputPath", (dir / "nope.las").string()}},
       "File not found: " + (dir / "nope.las").string(),
       false},
      {"no points",
       {{"inputPath", fixture("las/no-points.las")}, {"outputPath", out}},
       "File contains no points",
       true},
      {"already COPC",
       {{"inputPath", fixture("copc/simple.copc.laz")}, {"outputPath", out}},
       "File is already in COPC format",
       true},
      {"no source CRS",
       {{"inputPath", fixture("crs/100-points.las")},
        {"outputPath", out},
        {"crs", {{"targetEpsg", 4326}}}},
       "Target EPSG set but source CRS could not be detected. Please specify the source EPSG "
       "code.",
       true},
  };
  for (const Case& c : cases) {
    Invocation inv = invoke(c.args);
    ASSERT_TRUE(inv.answer.contains("error")) << c.name << ": " << inv.answer;
    EXPECT_EQ(inv.answer["error"], c.error) << c.name;
    if (c.final_event) {
      ASSERT_FALSE(inv.events.empty()) << c.name;
      const Json& last = inv.events.back();
      EXPECT_EQ(last["status"], "error") << c.name;
      EXPECT_EQ(last["percent"], 0) << c.name;
      EXPECT_EQ(last["message"], c.error) << c.name;
    } else {
      EXPECT_TRUE(inv.events.empty()) << c.name;
    }
  }

  // A folder that does not exist: no event but the final one.
  const std::string nowhere = (dir / "nowhere" / "x.copc.laz").string();
  Invocation inv = invoke({{"inputPath", fixture("las/1.2_1.las")}, {"outputPath", nowhere}});
  ASSERT_TRUE(inv.answer.contains("error"));
  EXPECT_EQ(inv.answer["error"].get<std::string>().rfind("Failed to create output: ", 0), 0u)
      << inv.answer;
  ASSERT_EQ(inv.events.size(), 1u);
  EXPECT_EQ(inv.events[0]["status"], "error");
}

std::vector<char> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ConvertInvoke, TheInputIsNeverTheOutput) {
  TempDir dir;
  // A LAS/LAZ input whose name ends in .copc.laz: its default output is itself.
  const fs::path input = dir / "site.copc.laz";
  fs::copy_file(fixture("laz-pointwise/fmt3-las12-40k.laz"), input);
  const auto before = bytes_of(input);
  for (const Json& args : {Json{{"inputPath", input.string()}},
                           Json{{"inputPath", input.string()},
                                {"outputPath", (dir / "." / "site.copc.laz").string()}}}) {
    Invocation inv = invoke(args);
    ASSERT_TRUE(inv.answer.contains("error")) << inv.answer;
    EXPECT_EQ(inv.answer["error"].get<std::string>().rfind("Output file is the input file: ", 0),
              0u)
        << inv.answer;
    EXPECT_EQ(bytes_of(input), before);
  }
  // The default output beside an ordinary input.
  const fs::path las = dir / "plain.copc.las";
  fs::copy_file(fixture("crs/5points_14.las"), las);
  Invocation inv = invoke({{"inputPath", las.string()}});
  EXPECT_EQ(inv.answer, Json({{"result", (dir / "plain.copc.laz").string()}}));
}

// The names in a folder, hidden temporary files included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// However a run fails, a COPC file already at the output path keeps every byte
// and no temporary file is left beside it.
TEST(ConvertInvoke, AFailedRunKeepsAnOlderOutputWhole) {
  TempDir dir;
  const fs::path out = dir / "older.copc.laz";
  fs::copy_file(fixture("copc/simple.copc.laz"), out);
  const auto before = bytes_of(out);
  const fs::path text = dir / "text.las";
  std::ofstream(text) << "no point cloud";
  struct Case {
    const char* name;
    Json args;
  };
  const std::vector<Case> cases = {
      {"unknown target code",
       {{"inputPath", fixture("crs/test_utm16.las")}, {"crs", {{"targetEpsg", 1}}}}},
      {"already COPC", {{"inputPath", fixture("copc/simple.copc.laz")}}},
      {"no points", {{"inputPath", fixture("las/no-points.las")}}},
      {"not a LAS file", {{"inputPath", text.string()}}},
  };
  for (Case c : cases) {
    c.args["outputPath"] = out.string();
    Invocation inv = invoke(c.args);
    ASSERT_TRUE(inv.answer.contains("error")) << c.name << ": " << inv.answer;
    EXPECT_EQ(bytes_of(out), before) << c.name;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"older.copc.laz", "text.las"}))
        << c.name;
  }
}

// Paths the commands must refuse before touching anything: a NUL would cut
// the path short, and a FIFO, folder or device is no point-cloud file (a FIFO
// would block the open for good).
TEST(ConvertInvoke, PathsThatNameNoInputFileAreRefused) {
  TempDir dir;
  const fs::path las = dir / "in3.las";
  fs::copy_file(fixture("crs/5points_14.las"), las);
  const fs::path fifo = dir / "pipe.las";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  const std::string nul_input = las.string() + std::string("\0garbage", 8);
  const std::string nul_output = (dir / "o.copc.laz").string() + std::string("\0x", 2);
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"convert_file", {{"inputPath", nul_input}}, "Input path contains a NUL character"},
      {"convert_file",
       {{"inputPath", las.string()}, {"outputPath", nul_output}},
       "Output path contains a NUL character"},
      {"convert_file", {{"inputPath", fifo.string()}}, "Not a regular file: " + fifo.string()},
      {"convert_file", {{"inputPath", folder.string()}}, "Not a regular file: " + folder.string()},
      {"convert_file", {{"inputPath", "/dev/zero"}}, "Not a regular file: /dev/zero"},
      {"validate_file", {{"path", nul_input}}, "Invalid file: the path contains a NUL character"},
      {"validate_file", {{"path", fifo.string()}}, "Invalid file: not a regular file"},
      {"validate_file", {{"path", "/dev/zero"}}, "Invalid file: not a regular file"},
  };
  for (const Case& c : cases) {
    const auto run = tvx::testing::invoke_tervanolix(c.command, c.args.dump());
    const auto lines = tvx::testing::lines_of(run.out);
    ASSERT_EQ(lines.size(), 1u) << c.command << " " << c.args << "\n" << run.out;
    EXPECT_EQ(Json::parse(lines[0]), Json({{"error", c.error}})) << c.command << " " << c.args;
  }
  // Nothing was written anywhere: no "folder/.copc.laz", no "o.copc.laz".
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "in3.las", "pipe.las"}));
  EXPECT_TRUE(fs::is_empty(folder));
}

// The final event's status comes from how the run ended, not from its words:
// a path holding "cancelled" does not turn an error into a cancellation.
TEST(ConvertInvoke, AFailureNamingACancelledFolderIsAnError) {
  TempDir dir;
  fs::create_directory(dir / "cancelled");
  const fs::path input = dir / "cancelled" / "site.copc.laz";
  fs::copy_file(fixture("laz-pointwise/fmt3-las12-40k.laz"), input);
  Invocation inv = invoke({{"inputPath", input.string()}});
  ASSERT_TRUE(inv.answer.contains("error")) << inv.answer;
  ASSERT_FALSE(inv.events.empty());
  EXPECT_EQ(inv.events.back()["status"], "error");
  EXPECT_EQ(inv.events.back()["message"], inv.answer["error"]);
}

// The signals that end the process unless it handles them, each of which
// must leave no partial output behind.
std::vector<int> ending_signals() {
  return {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT,  SIGUSR1, SIGUSR2,
          SIGALRM, SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX};
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's standard output
};

// Starts `tervanolix invoke convert_file -` with the arguments file on
// standard input and standard output a pipe; `prepare` runs in the child
// just before the program starts.
Child start_convert(const fs::path& args, const std::function<void()>& prepare = {}) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  auto in_child = [&] {
    // As from a terminal: a test run in the background inherits ignored signals.
    for (const int sig : ending_signals()) ::signal(sig, SIG_DFL);
    for (const int sig : {SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
    ::close(pipe_fds[0]);
    if (prepare) prepare();
  };
  const pid_t pid = tvx::testing::start_tervanolix({"invoke", "convert_file", "-"}, args.string(),
                                                   pipe_fds[1], in_child);
  ::close(pipe_fds[1]);
  return {pid, ::fdopen(pipe_fds[0], "r")};
}

// Reads the child's events until its write step has handed out points.
bool read_until_writing(FILE* events) {
  char line[4096];
  while (std::fgets(line, sizeof line, events) != nullptr) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.contains("event") && j["payload"]["message"] == "Writing COPC..." &&
        j["payload"]["pointsProcessed"].get<std::uint64_t>() > 0) {
      return true;
    }
  }
  return false;
}

// A run that is stopped from outside: an input large enough to be caught
// writing, an older file at the output path that must keep every byte.
struct StoppedRun {
  TempDir dir;
  fs::path out = dir / "older.copc.laz";
  fs::path args = dir / "args.json";
  std::vector<char> before;

  StoppedRun() {
    const fs::path input = dir / "grid.las";
    write_grid_las(input, 600'000);
    fs::copy_file(fixture("copc/simple.copc.laz"), out);
    before = bytes_of(out);
    std::ofstream(args) << Json({{"inputPath", input.string()}, {"outputPath", out.string()}});
  }
  // Nothing but the input, the arguments and the older file, unchanged.
  void expect_nothing_left(const std::string& what) const {
    EXPECT_EQ(bytes_of(out), before) << what;
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"args.json", "grid.las", "older.copc.laz"}))
        << what;
  }
};

// Ctrl-C, SIGTERM or any other signal that would end the process while
// `tervanolix invoke convert_file` writes: the process ends by that signal,
// removes its temporary file and leaves the older output as it was.
TEST(ConvertInvoke, ASignalDuringTheWriteLeavesNothingBehind) {
  StoppedRun run;
  for (const int sig : ending_signals()) {
    const std::string what = "signal " + std::to_string(sig);
    Child child = start_convert(run.args, [] {
      // No core file of SIGQUIT's in the test's folder.
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_NE(child.out, nullptr);
    ASSERT_TRUE(read_until_writing(child.out))
        << what << ": the run ended before its write step was under way";
    ASSERT_EQ(::kill(child.pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    std::fclose(child.out);
    ASSERT_TRUE(WIFSIGNALED(status)) << what << " " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    run.expect_nothing_left(what);
  }
}

// `tervanolix invoke convert_file ... | head -n 1`: once standard output is
// gone the run is given up, as a Ctrl-C would, and the process ends with
// status 1 instead of being killed by the closed pipe.
TEST(ConvertInvoke, AClosedStandardOutputGivesTheRunUp) {
  StoppedRun run;
  for (const bool at_once : {true, false}) {
    const std::string what = at_once ? "closed before the first event" : "closed while writing";
    Child child = start_convert(run.args);
    ASSERT_GT(child.pid, 0);
    ASSERT_NE(child.out, nullptr);
    if (!at_once) {
      ASSERT_TRUE(read_until_writing(child.out)) << what;
    }
    std::fclose(child.out);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status)) << what << " " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << what;
    run.expect_nothing_left(what);
  }
}

// `tervanolix invoke convert_file ... | head -n N`, N the lines up to
// "Conversion complete": standard output closes while the run verifies and
// saves its output, or just after it saved it. Either the program says it
// gives the command up, and then the older output keeps every byte and no
// temporary file is left; or the run had saved its output before a line
// failed, and then the program at most says that the answer could not be
// printed. Never given up with the output replaced all the same. Each round
// races the run against the closed pipe, so several rounds are run.
TEST(ConvertInvoke, GivenUpAfterTheConversionCompletedLeavesTheOutputAsItWas) {
  TempDir dir;
  const fs::path input = dir / "grid.las";
  write_grid_las(input, 20'000);
  const fs::path out = dir / "older.copc.laz";
  const fs::path args = dir / "args.json";
  std::ofstream(args) << Json({{"inputPath", input.string()}, {"outputPath", out.string()}});
  const fs::path err = dir / "stderr.txt";
  const std::vector<std::string> kept = {"args.json", "grid.las", "older.copc.laz", "stderr.txt"};
  auto saving = [&] { return names_in(dir.path()) != kept; };
  int given_up = 0;
  for (const bool once_saved : {false, true}) {
    for (int round = 0; round < 15; ++round) {
      const std::string what =
          (once_saved ? "closed once saved, round " : "closed at once, round ") +
          std::to_string(round);
      fs::copy_file(fixture("copc/simple.copc.laz"), out, fs::copy_options::overwrite_existing);
      const auto before = bytes_of(out);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(err_fd, 0);
      Child child = start_convert(args, [err_fd] { ::dup2(err_fd, 2); });
      ::close(err_fd);
      ASSERT_GT(child.pid, 0);
      ASSERT_NE(child.out, nullptr);
      char line[4096];
      bool complete = false;
      while (!complete && std::fgets(line, sizeof line, child.out) != nullptr) {
        complete = std::string(line).find("\"Conversion complete\"") != std::string::npos;
      }
      // The temporary file is gone once the output is saved.
      while (once_saved && saving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::fclose(child.out);
      ASSERT_TRUE(complete) << what;
      int status = 0;
      ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
      ASSERT_TRUE(WIFEXITED(status)) << what << " " << status;
      std::ifstream err_in(err);
      const std::string said{std::istreambuf_iterator<char>(err_in),
                             std::istreambuf_iterator<char>()};
      EXPECT_EQ(names_in(dir.path()), kept) << what;
      if (said.find("the command is given up") != std::string::npos) {
        ++given_up;
        EXPECT_EQ(WEXITSTATUS(status), 1) << what;
        EXPECT_TRUE(bytes_of(out) == before) << what << ": given up, yet the output was replaced";
        continue;
      }
      // Saved: the rest went into the pipe before it closed (status 0), or a
      // line failed once the output was saved.
      if (WEXITSTATUS(status) != 0) {
        EXPECT_EQ(WEXITSTATUS(status), 1) << what;
        EXPECT_NE(said.find("the answer could not be printed"), std::string::npos) << what << said;
      }
      auto saved = tvx::copc::CopcReader::open(out.string());
      ASSERT_TRUE(saved) << what;
      EXPECT_EQ(saved->header().number_of_points, 20'000u) << what;
    }
  }
  // The verification's lines come after "Conversion complete": some rounds
  // find the pipe closed before the output is saved.
  EXPECT_GT(given_up, 0);
}

// A file-size limit (ulimit -f) smaller than the output: the write fails
// with "File too large", the run answers that error and leaves nothing.
TEST(ConvertInvoke, AFileSizeLimitFailsTheRunCleanly) {
  StoppedRun run;
  Child child = start_convert(run.args, [] {
    const rlimit small{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_NE(child.out, nullptr);
  std::string last;
  char line[4096];
  while (std::fgets(line, sizeof line, child.out) != nullptr) last = line;
  std::fclose(child.out);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const Json answer = Json::parse(last, nullptr, false);
  ASSERT_TRUE(answer.contains("error")) << last;
  EXPECT_NE(answer["error"].get<std::string>().find("File too large"), std::string::npos) << last;
  run.expect_nothing_left("file-size limit");
}

// ---------------------------------------------------------------------------
// Reprojection against cs2cs.

struct Xyz {
  double x, y, z;
};

// Points of a file keyed by GPS time (unique in the inputs used here).
std::map<double, Xyz> points_by_time(const std::string& path, bool copc) {
  std::map<double, Xyz> out;
  if (copc) {
    auto reader = tvx::copc::CopcReader::open(path);
    EXPECT_TRUE(reader) << reader.error().message();
    auto it = reader->points(tvx::copc::LodSelection::All(), tvx::copc::BoundsSelection::All());
    EXPECT_TRUE(it);
    while (true) {
      auto p = it->next();
      EXPECT_TRUE(p);
      if (!p || !*p) break;
      out[*(*p)->gps_time] = {(*p)->x, (*p)->y, (*p)->z};
    }
  } else {
    auto reader = tvx::las::LasReader::open(path);
    EXPECT_TRUE(reader);
    while (auto p = reader->next()) out[*(**p).gps_time] = {(**p).x, (**p).y, (**p).z};
  }
  return out;
}

// cs2cs with the same PROJ.4 definitions the conversion uses.
std::map<double, Xyz> cs2cs(const TempDir& dir, const std::map<double, Xyz>& in, std::uint16_t from,
                            std::uint16_t to) {
  const fs::path file = dir / "cs2cs_in.txt";
  {
    std::ofstream f(file);
    f.precision(17);
    for (const auto& [t, p] : in) f << p.x << " " << p.y << " " << p.z << "\n";
  }
  const std::string cmd = "cs2cs -f %.12f " + tvx::crs::epsg_definition(from)->proj4 + " +to " +
                          tvx::crs::epsg_definition(to)->proj4 + " < " + file.string();
  std::istringstream lines(run_command(cmd));
  std::map<double, Xyz> out;
  for (const auto& [t, p] : in) {
    Xyz q{};
    lines >> q.x >> q.y >> q.z;
    out[t] = q;
  }
  EXPECT_TRUE(lines) << cmd;
  return out;
}

void expect_close(const std::map<double, Xyz>& got, const std::map<double, Xyz>& want,
                  double xy_tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [t, w] : want) {
    auto it = got.find(t);
    ASSERT_NE(it, got.end()) << what << " time " << t;
    EXPECT_NEAR(it->second.x, w.x, xy_tolerance) << what << " time " << t;
    EXPECT_NEAR(it->second.y, w.y, xy_tolerance) << what << " time " << t;
    EXPECT_NEAR(it->second.z, w.z, 0.001) << what << " time " << t;
  }
}

TEST(ConvertInvoke, ReprojectsLikeCs2cs) {
  TempDir dir;
  const std::string input = fixture("crs/test_utm16.las");  // NAD83 / UTM 16N in GeoTIFF keys
  const auto original = points_by_time(input, false);
  ASSERT_EQ(original.size(), 10u);

  // To the next UTM zone.
  const std::string utm17 = (dir / "utm17.copc.laz").string();
  Invocation inv =
      invoke({{"inputPath", input}, {"outputPath", utm17}, {"crs", {{"targetEpsg", 26917}}}});
  ASSERT_EQ(inv.answer, Json({{"result", utm17}}));
  EXPECT_EQ(inv.events[1]["message"], "Scanning reprojected bounds...");
  expect_close(points_by_time(utm17, true), cs2cs(dir, original, 26916, 26917), 0.001, "26917");

  // To longitude and latitude: degrees on a grid fine enough for 1e-8.
  const std::string geo = (dir / "geo.copc.laz").string();
  inv = invoke({{"inputPath", input}, {"outputPath", geo}, {"crs", {{"targetEpsg", 4326}}}});
  ASSERT_EQ(inv.answer, Json({{"result", geo}}));
  const auto degrees = points_by_time(geo, true);
  expect_close(degrees, cs2cs(dir, original, 26916, 4326), 1e-8, "4326");
  auto geo_reader = tvx::copc::CopcReader::open(geo);
  ASSERT_TRUE(geo_reader);
  EXPECT_LE(geo_reader->header().scale.x, 1e-8);
  bool wkt = false;
  for (const auto& v : geo_reader->header().vlrs) {
    if (v.record_id == 2112) {
      wkt = true;
      EXPECT_EQ(std::string(v.data.begin(), v.data.end()).rfind("GEOGCS[\"WGS 84\"", 0), 0u);
    }
  }
  EXPECT_TRUE(wkt);

  // And back: a LAS file of those degrees, its source named by code.
  const fs::path back_in = dir / "degrees.las";
  {
    tvx::las::LasHeader h;
    h.version_minor = 2;
    h.point_format = tvx::las::PointFormat::from_id(1).value();
    h.scale = {1e-8, 1e-8, 0.001};
    h.offset = {-88, 36, 0};
    auto w = tvx::las::LasWriter::create(back_in.string(), h);
    ASSERT_TRUE(w);
    for (const auto& [t, p] : degrees) {
      tvx::las::Point q;
      q.x = p.x;
      q.y = p.y;
      q.z = p.z;
      q.gps_time = t;
      q.return_number = q.number_of_returns = 1;
      ASSERT_TRUE(w->write(q));
    }
    ASSERT_TRUE(w->close());
  }
  const std::string back = (dir / "back.copc.laz").string();
  inv = invoke({{"inputPath", back_in.string()},
                {"outputPath", back},
                {"crs", {{"sourceEpsg", 4326}, {"targetEpsg", 26916}}}});
  ASSERT_EQ(inv.answer, Json({{"result", back}}));
  const auto returned = points_by_time(back, true);
  expect_close(returned, cs2cs(dir, points_by_time(back_in.string(), false), 4326, 26916), 0.001,
               "back to 26916");
  expect_close(returned, original, 0.002, "round trip");
}

TEST(ConvertInvoke, VerticalDatumAttachesACompoundCrs) {
  TempDir dir;
  const std::string out = (dir / "compound.copc.laz").string();
  Invocation inv = invoke({{"inputPath", fixture("crs/test_utm16.las")},
                           {"outputPath", out},
                           {"crs", {{"sourceEpsg", 26916}, {"verticalEpsg", 5703}}}});
  ASSERT_EQ(inv.answer, Json({{"result", out}}));
  auto reader = tvx::copc::CopcReader::open(out);
  ASSERT_TRUE(reader);
  std::vector<std::string> wkts;
  for (const auto& v : reader->header().vlrs) {
    if (v.record_id == 2112) wkts.emplace_back(v.data.begin(), v.data.end());
  }
  ASSERT_EQ(wkts.size(), 1u);
  EXPECT_EQ(wkts[0].rfind("COMPD_CS[\"NAD83 / UTM zone 16N + NAVD88 height\",PROJCS[", 0), 0u)
      << wkts[0];
  EXPECT_NE(wkts[0].find("VERT_CS[\"NAVD88 height\""), std::string::npos);
}

// A vertical system the input names by code reaches the output's WKT as a
// compound system, also without any CRS option; a WKT record of the input's
// own is kept as it is.
TEST(ConvertInvoke, TheInputsVerticalCodeIsKept) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string input;
    Json crs;
    std::string wkt_start;
    bool vertical;
  };
  const std::string texas = "NAD83(2011) / Texas Centric Lambert Conformal";
  const std::vector<Case> cases = {
      // GeoTIFF keys: ProjectedCSType 6580, VerticalCSType 5703.
      {"codes only", fixture("laz-pointwise/1815.laz"), nullptr,
       "COMPD_CS[\"" + texas + " + NAVD88 height\",PROJCS[\"" + texas + "\"", true},
      {"horizontal code given",
       fixture("laz-pointwise/1815.laz"),
       {{"sourceEpsg", 6580}},
       "COMPD_CS[\"" + texas + " + NAVD88 height\",PROJCS[\"" + texas + "\"",
       true},
      {"own WKT record", fixture("laz-pointwise/point-time-1.4.las.laz"), nullptr,
       "PROJCS[\"NAD83 / UTM zone 10N\"", false},
  };
  for (const Case& c : cases) {
    const std::string out = (dir / (std::string(c.name) + ".copc.laz")).string();
    Invocation inv = invoke({{"inputPath", c.input}, {"outputPath", out}, {"crs", c.crs}});
    ASSERT_EQ(inv.answer, Json({{"result", out}})) << c.name;
    auto reader = tvx::copc::CopcReader::open(out);
    ASSERT_TRUE(reader) << c.name;
    std::vector<std::string> wkts;
    for (const auto& v : reader->header().vlrs) {
      if (v.record_id == 2112 && v.user_id == "LASF_Projection") {
        wkts.emplace_back(v.data.begin(), v.data.end());
      }
    }
    ASSERT_EQ(wkts.size(), 1u) << c.name;
    EXPECT_EQ(wkts[0].rfind(c.wkt_start, 0), 0u) << c.name << ": " << wkts[0].substr(0, 200);
    EXPECT_EQ(wkts[0].find("VERT_CS[\"NAVD88 height\"") != std::string::npos, c.vertical) << c.name;
  }
}

std::vector<std::string> projection_records(const std::string& copc, std::uint16_t id) {
  std::vector<std::string> out;
  auto reader = tvx::copc::CopcReader::open(copc);
  EXPECT_TRUE(reader) << copc;
  if (!reader) return out;
  for (const auto& v : reader->header().vlrs) {
    if (v.record_id == id && v.user_id == "LASF_Projection")
      out.emplace_back(v.data.begin(), v.data.end());
  }
  return out;
}

bool validate_has_crs(const std::string& path) {
  const auto run = tvx::testing::invoke_tervanolix("validate_file", Json({{"path", path}}).dump());
  for (const std::string& line : tvx::testing::lines_of(run.out)) {
    Json j = Json::parse(line);
    if (j.contains("result")) return j["result"]["hasCrs"].get<bool>();
  }
  ADD_FAILURE() << "no answer from validate_file: " << run.out;
  return false;
}

// GeoTIFF keys that describe a user-defined system reach the output as its
// WKT; keys naming a known code give the table's text as before; keys that
// cannot be translated leave the output without a system and say so.
TEST(ConvertInvoke, GeoTiffSystemsWithoutACodeReachTheOutput) {
  TempDir dir;
  struct Case {
    const char* input;
    std::string wkt;  // empty: no CRS record expected
    bool warning;
  };
  auto translated = [](const char* rel) {
    auto r = tvx::las::LasReader::open(fixture(rel));
    EXPECT_TRUE(r) << rel;
    auto wkt = tvx::crs::geotiff_keys_wkt(r->header());
    EXPECT_TRUE(wkt) << rel;
    return wkt.value_or("");
  };
  const std::vector<Case> cases = {
      {"crs/interesting.las", translated("crs/interesting.las"), false},
      {"las/lots_of_vlr.las", translated("las/lots_of_vlr.las"), false},
      {"laz-pointwise/plane.laz", translated("laz-pointwise/plane.laz"), false},
      {"crs/ohio-south-ftus-geotiff.las", tvx::crs::epsg_definition(3735)->wkt, false},
      {"crs/1.2-empty-geotiff-vlrs.las", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string out = (dir / ("out" + std::to_string(n++) + ".copc.laz")).string();
    Invocation inv = invoke({{"inputPath", fixture(c.input)}, {"outputPath", out}});
    ASSERT_EQ(inv.answer, Json({{"result", out}}));
    std::vector<Json> warnings;
    for (const Json& e : inv.events) {
      const std::string message = e["message"].is_string() ? e["message"].get<std::string>() : "";
      if (message.find("could not be translated") != std::string::npos) warnings.push_back(e);
    }
    ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(warnings[0]["status"], "converting");
      EXPECT_EQ(warnings[0]["percent"], 1);
      EXPECT_EQ(warnings[0]["message"],
                "Warning: the input's GeoTIFF coordinate system could not be translated (the "
                "keys describe no coordinate system); the output has no coordinate system");
    }
    EXPECT_EQ(inv.events.back()["status"], "done");
    const auto wkts = projection_records(out, 2112);
    EXPECT_TRUE(projection_records(out, 34735).empty());
    if (c.wkt.empty()) {
      EXPECT_TRUE(wkts.empty());
    } else {
      ASSERT_EQ(wkts.size(), 1u);
      EXPECT_EQ(wkts[0], c.wkt);
      EXPECT_TRUE(validate_has_crs(out));
    }
  }
}

}  // namespace
