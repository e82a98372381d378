// classify_from_model through `tervanolix invoke`, on a synthetic survey made
// here with known truth: which points come out as poles, wires and crossarms,
// the progress events a page sees, and the failures it is told about.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "classify/testing/scene.hpp"
#include "copc/reader.hpp"
#include "crs/epsg_table.hpp"
#include "support/tervanolix_run.hpp"

namespace {

namespace fs = std::filesystem;
namespace scene = tvx::classify::scene;
using Json = nlohmann::ordered_json;

// Root of the checked-in fixtures; joined with "/" and a relative name, both for the plain LAS
// file and for the copies that `patched` alters.
const std::string kFixtures = TVX_FIXTURES_DIR;

// Created again on each call. Files in it keep their fixed names between runs, so each test
// overwrites what an earlier run left.
fs::path work_dir() {
  const fs::path dir = fs::path(TVX_BINARY_DIR) / "classify_invoke_files";
  fs::create_directories(dir);
  return dir;
}

// One classification-progress payload, read back from a line of the command's standard output.
struct Event {
  unsigned percent = 0;
  std::string status;
  std::string message;
};

// The exit status stays -1 only if the run helper reports none. `answer` is the line that is not
// an event.
struct Invocation {
  int status = -1;
  std::vector<Event> events;
  Json answer;
};

// Each output line must be JSON; `Json::parse` throws on any other text, which fails the test.
// Lines with an "event" key become events in the order printed, and every other line overwrites
// `answer`, so the last such line wins.
Invocation invoke(const std::string& command, const std::string& args) {
  const auto run = tvx::testing::invoke_tervanolix(command, args);
  Invocation result;
  result.status = run.status;
  for (const std::string& line : tvx::testing::lines_of(run.out)) {
    const Json j = Json::parse(line);
    if (j.contains("event")) {
      EXPECT_EQ(j["event"], "classification-progress");
      const Json& p = j["payload"];
      result.events.push_back({p["percent"].get<unsigned>(), p["status"].get<std::string>(),
                               p["message"].get<std::string>()});
    } else {
      result.answer = j;
    }
  }
  return result;
}

// Sends the request text that the scene helpers build from a model, an input path and an output
// path.
Invocation classify(const tvx::classify::ClassificationModel& model, const std::string& in,
                    const std::string& out) {
  return invoke("classify_from_model", scene::request_json(model, in, out));
}

// Whether the folder of `output` holds no temporary file of an unfinished run
// for it.
bool no_partial_files(const fs::path& output) {
  // The temporary name this run looks for: for "/w/out.copc.laz" the prefix is
  // ".out.copc.laz.tvx-partial-". Files in the same folder that lack the prefix are ignored. The
  // folder must exist, because the directory iterator throws otherwise.
  const std::string start = "." + output.filename().string() + ".tvx-partial-";
  for (const auto& e : fs::directory_iterator(output.parent_path())) {
    if (e.path().filename().string().rfind(start, 0) == 0) return false;
  }
  return true;
}

// Uses EXPECT rather than ASSERT, so the path is returned even when writing failed, and the
// classification that follows reports its own error on it.
std::string write_scene(const scene::Options& options, const std::string& name) {
  const std::string path = (work_dir() / name).string();
  auto written = scene::write_copc(options, path);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
  return path;
}

// A copy of a fixture with `value` written over its bytes at `at`.
template <class T>
std::string patched(const std::string& fixture, const std::string& name, std::size_t at, T value) {
  // Reads the whole fixture, then copies `sizeof value` bytes at `at` in host byte order. The
  // template type therefore sets the width: a uint16_t replaces two bytes, a double eight, an
  // int32_t four.
  std::ifstream in(kFixtures + "/" + fixture, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::memcpy(bytes.data() + at, &value, sizeof value);
  const std::string path = (work_dir() / name).string();
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Per class code: points whose truth is that code, points given that code, and
// both. Points at junctions (truth 0) are counted apart.
struct Score {
  // `truth` is keyed by point_source_id, which carries the scene's true class. `predicted` is
  // keyed by the classification written, and `hit` counts points where the two are equal.
  std::map<unsigned, std::uint64_t> truth, predicted, hit;
  std::uint64_t junction = 0;
  std::uint64_t points = 0;
  std::map<unsigned, std::uint64_t> junction_codes;
};

// Reads every point of every level and node. A reader that fails to open gives an empty Score
// after a failed expectation.
Score score(const std::string& path) {
  Score s;
  auto reader = tvx::copc::CopcReader::open(path);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message());
  if (!reader) return s;
  auto points = reader->points(tvx::copc::LodSelection::All(), tvx::copc::BoundsSelection::All());
  EXPECT_TRUE(points.has_value());
  for (;;) {
    auto next = points->next();
    EXPECT_TRUE(next.has_value());
    // `next` is an error or an optional point. The stream ends on an empty optional; an error also
    // ends it, after a failed expectation.
    if (!next || !next->has_value()) break;
    const tvx::las::Point& p = **next;
    ++s.points;
    // Source id 0 marks junction points with no single true class. They are tallied only by the
    // class they were given and take no part in the precision or recall figures.
    if (p.point_source_id == 0) {
      ++s.junction;
      ++s.junction_codes[p.classification];
      continue;
    }
    // For example, a true pole point written with class 0 adds one to truth[pole] and one to
    // predicted[0], but nothing to `hit`.
    ++s.truth[p.point_source_id];
    ++s.predicted[p.classification];
    if (p.classification == p.point_source_id) ++s.hit[p.classification];
  }
  return s;
}

// Prints a table to the test log, then requires every listed class to exist in the truth and to
// reach 0.95 in both precision (hit/predicted) and recall (hit/truth). Truth 1000, predicted 980
// and hit 970 give 0.9898 and 0.97, which pass. A zero denominator yields 0.0 and fails.
void expect_precision_recall(const Score& s, const std::string& label) {
  // The "kept" rows cover classes the run must carry through unchanged, not produce. The map is
  // ordered by code, so the table is too.
  static const std::map<unsigned, const char*> kNames = {{scene::kPole, "pole"},
                                                         {scene::kPrimary, "primary wire"},
                                                         {scene::kSecondary, "secondary wire"},
                                                         {scene::kTelecom, "telecom wire"},
                                                         {scene::kUnderbuilt, "underbuilt wire"},
                                                         {scene::kGuy, "guy wire"},
                                                         {scene::kService, "service wire"},
                                                         {scene::kCrossarm, "crossarm"},
                                                         {scene::kUnclassified, "fence (kept)"},
                                                         {scene::kGround, "ground (kept)"},
                                                         {scene::kVegetation, "vegetation (kept)"},
                                                         {scene::kBuilding, "building (kept)"}};
  std::printf("%s: %llu points, %llu at junctions (not scored)\n", label.c_str(),
              static_cast<unsigned long long>(s.points),
              static_cast<unsigned long long>(s.junction));
  std::printf("  junction points by class given:");
  for (const auto& [code, count] : s.junction_codes) {
    std::printf(" %u:%llu", code, static_cast<unsigned long long>(count));
  }
  std::printf("\n");
  std::printf("  %-18s %6s %9s %9s %9s\n", "class", "code", "truth", "precision", "recall");
  for (const auto& [code, name] : kNames) {
    const auto get = [](const std::map<unsigned, std::uint64_t>& m, unsigned k) {
      auto it = m.find(k);
      return it == m.end() ? std::uint64_t{0} : it->second;
    };
    const std::uint64_t truth = get(s.truth, code), predicted = get(s.predicted, code),
                        hit = get(s.hit, code);
    const double precision = predicted == 0 ? 0.0 : double(hit) / double(predicted);
    const double recall = truth == 0 ? 0.0 : double(hit) / double(truth);
    std::printf("  %-18s %6u %9llu %9.4f %9.4f\n", name, code,
                static_cast<unsigned long long>(truth), precision, recall);
    // Rules out a pass on a scene that holds none of a class, where zero counts would otherwise go
    // unnoticed.
    EXPECT_GT(truth, 0u) << label << " " << name;
    EXPECT_GE(precision, 0.95) << label << " " << name;
    EXPECT_GE(recall, 0.95) << label << " " << name;
  }
}

// Drops the per-batch "Classifying & writing: " reports, whose number depends on the point count,
// and keeps the fixed phase events.
std::vector<Event> without_pass(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.message.rfind("Classifying & writing: ", 0) != 0) out.push_back(e);
  }
  return out;
}

// ASSERT on the sizes stops the test before the loop could index past the shorter list. Each
// mismatch reports its index.
void expect_events(const std::vector<Event>& got, const std::vector<Event>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].percent, want[i].percent) << i;
    EXPECT_EQ(got[i].status, want[i].status) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
}

TEST(ClassifyInvoke, SyntheticSurveyInMetresAndInUsSurveyFeet) {
  struct Case {
    const char* label;
    std::uint16_t epsg;
    double lon, lat;
    double unit_factor;
  };
  // The expected unit factor is 1 for metres and, for US survey feet, the reciprocal of that
  // foot's length in metres.
  const Case cases[] = {
      {"EPSG:32617 (UTM 17N, metres)", 32617, -81.0, 40.0, 1.0},
      {"EPSG:3735 (Ohio South, US survey feet)", 3735, -82.5, 39.5, 1.0 / 0.3048006096012192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scene::Options options;
    options.epsg = c.epsg;
    options.origin_lon = c.lon;
    options.origin_lat = c.lat;
    const std::string in =
        (work_dir() / ("scene-" + std::to_string(c.epsg) + ".copc.laz")).string();
    auto written = scene::write_copc(options, in);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_NEAR(written->unit_factor, c.unit_factor, 1e-12);
    auto model = scene::model(options);
    ASSERT_TRUE(model.has_value()) << model.error();
    const std::string out =
        (work_dir() / ("classified-" + std::to_string(c.epsg) + ".copc.laz")).string();

    const Invocation r = classify(*model, in, out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.answer, Json({{"result", out}}));

    // The phases in order; the pass reports between 25 % and 95 %, last at 95 %.
    const std::vector<Event> phases = without_pass(r.events);
    // Seven phase events plus "done". The Phase 1 summary text varies, so only its percent and
    // prefix are checked here, and it is compared with itself in the list below.
    ASSERT_EQ(phases.size(), 8u);
    EXPECT_EQ(phases[4].percent, 20u);
    EXPECT_EQ(phases[4].message.rfind("Phase 1 complete: ", 0), 0u) << phases[4].message;
    // The streaming message names the exact point count that the scene writer reported.
    const std::string total = std::to_string(written->points);
    expect_events(phases, {{0, "classifying", "Opening input file..."},
                           {2, "classifying", "Setting up coordinate projection..."},
                           {5, "classifying", "Transforming feature coordinates..."},
                           {8, "classifying", "Phase 1: Classifying poles..."},
                           phases[4],
                           {22, "classifying", "Phase 2: Building wire index..."},
                           {25, "classifying", "Phase 2: Streaming " + total + " points..."},
                           {100, "done", "Classification complete"}});
    // Eight phase events plus at least one pass report. The second-to-last event is the final pass
    // report, sent just before "done".
    ASSERT_GE(r.events.size(), 9u);
    const Event& last_pass = r.events[r.events.size() - 2];
    EXPECT_EQ(last_pass.percent, 95u);
    EXPECT_EQ(last_pass.message, "Classifying & writing: 0.1M / 0.1M points");

    const Score s = score(out);
    // An equal count means the pass neither dropped nor duplicated points.
    EXPECT_EQ(s.points, written->points);
    expect_precision_recall(s, c.label);
  }
}

// The file's own CRS record decides its unit: a WKT in US survey feet under
// another user id, ahead of it (as a reprojected file of an older build kept
// the input's), changes no point's class.
TEST(ClassifyInvoke, AWktRecordUnderAnotherUserIdIsNotRead) {
  scene::Options options;
  options.poles = 3;
  const std::string clean = write_scene(options, "own-crs.copc.laz");
  // The WKT of a feet-based system. Placed ahead of the file's own CRS record, it must not change
  // the unit that is used.
  const std::string feet = tvx::crs::epsg_definition(3735).value().wkt;
  tvx::las::Vlr stale;
  stale.user_id = "liblas";
  stale.record_id = 2112;
  stale.data.assign(feet.begin(), feet.end());
  // Only the second file gets the extra record, since `clean` was written before this assignment.
  options.records_before = {stale};
  const std::string with_copy = write_scene(options, "stale-copy.copc.laz");
  auto model = scene::model(options);
  ASSERT_TRUE(model.has_value()) << model.error();

  const std::string out_clean = (work_dir() / "own-crs-classified.copc.laz").string();
  const std::string out_copy = (work_dir() / "stale-copy-classified.copc.laz").string();
  ASSERT_EQ(classify(*model, clean, out_clean).status, 0);
  ASSERT_EQ(classify(*model, with_copy, out_copy).status, 0);
  const Score a = score(out_clean);
  const Score b = score(out_copy);
  // Identical per-class maps for both outputs show that the extra record changed no
  // classification.
  EXPECT_EQ(b.predicted, a.predicted);
  EXPECT_EQ(b.hit, a.hit);
  EXPECT_EQ(b.junction_codes, a.junction_codes);
  expect_precision_recall(b, "WKT copy in feet under liblas");
}

TEST(ClassifyInvoke, PoleCode12IsWrittenAsZero) {
  scene::Options options;
  options.poles = 2;
  const std::string in = write_scene(options, "two-poles.copc.laz");
  auto model = scene::model(options);
  ASSERT_TRUE(model.has_value());
  // Only the pole code is changed; the other class codes stay as the scene model sets them.
  model->classes.poles = 12;
  const std::string out = (work_dir() / "two-poles-12.copc.laz").string();
  const Invocation r = classify(*model, in, out);
  ASSERT_EQ(r.answer, Json({{"result", out}}));
  const Score s = score(out);
  EXPECT_EQ(s.predicted.count(12), 0u);
  EXPECT_EQ(s.predicted.count(scene::kPole), 0u);
  // The pole points are there, under class 0.
  ASSERT_GT(s.truth.at(scene::kPole), 0u);
  // `at` throws if no point came out as class 0, and gtest then fails the test.
  EXPECT_GE(double(s.predicted.at(0)) / double(s.truth.at(scene::kPole)), 0.95);
}

// `tervanolix invoke classify_from_model ... | head -n 0`: standard output is
// gone before the first event; the run is given up, with status 1 and no
// temporary file, instead of the process being killed by the closed pipe.
TEST(ClassifyInvoke, AClosedStandardOutputGivesTheRunUp) {
  scene::Options options;
  options.poles = 2;
  const std::string in = write_scene(options, "closed-output.copc.laz");
  auto model = scene::model(options);
  ASSERT_TRUE(model.has_value());
  // The process id keeps names apart when tests run in parallel processes.
  const fs::path out = work_dir() / ("closed-output-" + std::to_string(::getpid()) + ".copc.laz");
  const fs::path request = out.string() + ".json";
  std::ofstream(request) << scene::request_json(*model, in, out.string());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child's standard output is the pipe's write end. In the child, the read end is closed and
  // SIGPIPE is set back to its default, so an ignored signal inherited from the test cannot hide a
  // kill by the closed pipe.
  const pid_t pid = tvx::testing::start_tervanolix({"invoke", "classify_from_model", "-"},
                                                   request.string(), pipe_fds[1], [&] {
                                                     ::signal(SIGPIPE, SIG_DFL);
                                                     ::close(pipe_fds[0]);
                                                   });
  ASSERT_GE(pid, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  int status = 0;
  // Blocks until the child exits; there is no timeout.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  fs::remove(request);
  // A child killed by SIGPIPE would fail here rather than report exit status 1.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(no_partial_files(out));
}

TEST(ClassifyInvoke, FailureTexts) {
  scene::Options small;
  small.poles = 2;
  scene::Options no_crs = small;
  // An empty WKT; the expected error for this file is NoCrs.
  no_crs.wkt = "";
  scene::Options unknown_code = small;
  // The only top-level authority is EPSG 65000, a code that the expected error says the PROJ
  // database lacks.
  unknown_code.wkt =
      R"(PROJCS["Local grid",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],UNIT["metre",1],AUTHORITY["EPSG","65000"]])";
  // A projection of its own: the only EPSG authorities belong to its base
  // system and its unit, neither of which is the system of the coordinates.
  scene::Options no_code = small;
  no_code.wkt =
      R"(PROJCS["Local grid",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],AUTHORITY["EPSG","4326"]],PROJECTION["Transverse_Mercator"],UNIT["metre",1,AUTHORITY["EPSG","9001"]]])";
  scene::Options geographic = small;
  geographic.epsg = 4326;
  const std::string no_crs_file = write_scene(no_crs, "no-crs.copc.laz");
  const std::string unknown_file = write_scene(unknown_code, "unknown-code.copc.laz");
  const std::string no_code_file = write_scene(no_code, "no-code.copc.laz");
  const std::string geographic_file = write_scene(geographic, "geographic.copc.laz");
  // A plain LAS fixture, which the COPC reader must refuse.
  const std::string las_file = kFixtures + "/crs/test_utm16.las";
  // Headers that the laszip record contradicts (36-byte records) or whose
  // transform makes no coordinate.
  const std::string copc = "copc/simple.copc.laz";
  // Both copies put a two-byte value at the same offset. The expected texts show that the header
  // then claims records of 65535 or 37 bytes, against the laszip record's 36.
  const std::string long_records = patched(copc, "65535.copc.laz", 105, std::uint16_t{65535});
  const std::string one_more_byte = patched(copc, "37.copc.laz", 105, std::uint16_t{37});
  // Writes an eight-byte 0.0; the expected error reports a Z scale of 0.
  const std::string zero_scale = patched(copc, "scale.copc.laz", 147, 0.0);
  // The root's chunk (the first entry of the root page at 31604, 665 bytes) one
  // byte into the next node's: before, its points were read and "complete".
  const std::string shared_byte = patched(copc, "shared.copc.laz", 31604 + 24, std::int32_t{666});
  // Never created, so opening the output inside it fails.
  const fs::path missing_dir = work_dir() / "no-such-folder";

  const std::string opening = "Opening input file...";
  const std::string setup = "Setting up coordinate projection...";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    std::string error;  // exact, or the start when `prefix`
    bool prefix;
    // The exact progress messages expected before the failure; empty means the run failed before
    // its first event.
    std::vector<std::string> events;
  };
  // The first case has no events, so creating the output comes before opening the input. CRS
  // failures come after the projection-setup event.
  const std::vector<Case> cases = {
      {"output folder missing",
       no_crs_file,
       (missing_dir / "out.copc.laz").string(),
       "Failed to create output: No such file or directory (os error 2)",
       false,
       {}},
      {"input missing",
       (work_dir() / "absent.copc.laz").string(),
       (work_dir() / "f1.copc.laz").string(),
       "Failed to open input: No such file or directory (os error 2)",
       false,
       {opening}},
      {"not a COPC file",
       las_file,
       (work_dir() / "f2.copc.laz").string(),
       "Failed to open COPC file: ",
       true,
       {opening}},
      {"records longer than the laszip record's",
       long_records,
       (work_dir() / "f7.copc.laz").string(),
       "Failed to open COPC file: the laszip vlr describes records of 36 bytes, the header 65535",
       false,
       {opening}},
      {"records one byte longer",
       one_more_byte,
       (work_dir() / "f8.copc.laz").string(),
       "Failed to open COPC file: the laszip vlr describes records of 36 bytes, the header 37",
       false,
       {opening}},
      {"scale 0",
       zero_scale,
       (work_dir() / "f9.copc.laz").string(),
       "Failed to open COPC file: invalid scale for Z: 0",
       false,
       {opening}},
      {"chunks sharing a byte",
       shared_byte,
       (work_dir() / "f10.copc.laz").string(),
       "Failed to open COPC file: the chunks of hierarchy entries 0-0-0-0 and 1-0-0-0 overlap",
       false,
       {opening}},
      {"no CRS",
       no_crs_file,
       (work_dir() / "f3.copc.laz").string(),
       "Failed to parse CRS from file: NoCrs",
       false,
       {opening, setup}},
      {"CRS without a code of its own",
       no_code_file,
       (work_dir() / "f6.copc.laz").string(),
       "Failed to parse CRS from file: UnreadableWktCrs",
       false,
       {opening, setup}},
      {"unknown EPSG code",
       unknown_file,
       (work_dir() / "f4.copc.laz").string(),
       "EPSG:65000 not found in the PROJ EPSG database",
       false,
       {opening, setup}},
      {"geographic CRS",
       geographic_file,
       (work_dir() / "f5.copc.laz").string(),
       "Cannot classify a file in a geographic coordinate system (EPSG:4326): pole and wire "
       "distances need a projected system in metres or feet",
       false,
       {opening, setup}},
  };
  // An empty model is enough, because every case fails before any feature is used.
  tvx::classify::ClassificationModel empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An older file at the output path outlives the failed run unchanged.
    const fs::path folder = fs::path(c.output).parent_path();
    // An older file is written only where its folder exists. In the missing-folder case the check
    // is instead that no output appears.
    const bool older = fs::is_directory(folder);
    if (older) std::ofstream(c.output) << "older";
    const Invocation r = classify(empty, c.input, c.output);
    EXPECT_EQ(r.status, 1);
    ASSERT_TRUE(r.answer.contains("error")) << r.answer.dump();
    const std::string error = r.answer["error"];
    // A prefix match must also be followed by more text, so a bare "Failed to open COPC file: "
    // does not pass.
    if (c.prefix) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_GT(error.size(), c.error.size());
    } else {
      EXPECT_EQ(error, c.error);
    }
    std::vector<std::string> messages;
    for (const Event& e : r.events) messages.push_back(e.message);
    EXPECT_EQ(messages, c.events);
    if (older) {
      // Five bytes is the length of "older", so the file is unchanged and no temporary file is
      // left beside it.
      EXPECT_EQ(fs::file_size(c.output), 5u);
      EXPECT_TRUE(no_partial_files(c.output));
    } else {
      EXPECT_FALSE(fs::exists(c.output));
    }
  }
}

// Paths that name no COPC file to read or a cut-short file to write are
// refused at once: a NUL would end the path early, and a FIFO would block
// the open for good.
TEST(ClassifyInvoke, PathsThatNameNoFileAreRefused) {
  scene::Options small;
  small.poles = 2;
  const std::string in = write_scene(small, "refusals.copc.laz");
  const fs::path folder = work_dir() / ("refusals-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // Opening a FIFO for reading would wait for a writer, so the run has to refuse it before opening
  // it.
  const fs::path fifo = folder / "pipe.copc.laz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = (folder / "out.copc.laz").string();
  struct Case {
    std::string input;
    std::string output;
    std::string error;
  };
  // The two-argument constructor keeps the NUL and the following "x". A plain literal would stop
  // at the NUL and leave the path intact.
  const std::vector<Case> cases = {
      {in + std::string("\0x", 2), out, "Input path contains a NUL character"},
      {in, out + std::string("\0x", 2), "Output path contains a NUL character"},
      {fifo.string(), out, "Failed to open input: not a regular file"},
  };
  tvx::classify::ClassificationModel empty;
  for (const Case& c : cases) {
    const Invocation r = classify(empty, c.input, c.output);
    // The answer must be exactly this error and nothing else.
    EXPECT_EQ(r.answer, Json({{"error", c.error}}));
  }
  // Only the FIFO: no output, no partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // Removes the FIFO too; `mkfifo` would fail on a later run if the file were still there.
  fs::remove_all(folder);
}

// However the output names the input, the input survives untouched.
TEST(ClassifyInvoke, OutputNamingTheInputIsRefused) {
  scene::Options small;
  small.poles = 2;
  const std::string in = write_scene(small, "precious.copc.laz");
  const auto size = fs::file_size(in);
  const fs::path link = work_dir() / "precious-link.copc.laz";
  const fs::path hard = work_dir() / "precious-hard.copc.laz";
  fs::remove(link);
  fs::remove(hard);
  fs::create_symlink(in, link);
  fs::create_hard_link(in, hard);
  // The input relative to the current directory, yet another spelling of the same file.
  const fs::path cwd_relative = fs::relative(in, fs::current_path());
  // Six spellings of one file: plain, with ".", through ".." back into the same folder, a symbolic
  // link, a hard link and a relative path. Each must be recognised as the input.
  const std::string spellings[] = {
      in,
      (work_dir() / "." / "precious.copc.laz").string(),
      (work_dir() / ".." / work_dir().filename() / "precious.copc.laz").string(),
      link.string(),
      hard.string(),
      cwd_relative.string(),
  };
  auto model = scene::model(small);
  ASSERT_TRUE(model.has_value());
  for (const std::string& out : spellings) {
    SCOPED_TRACE(out);
    const Invocation r = classify(*model, in, out);
    // The error repeats the output path exactly as given.
    EXPECT_EQ(r.answer, Json({{"error", "Output file is the input file: " + out}}));
    // No events means the refusal comes before "Opening input file...".
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(fs::file_size(in), size);
  }
  // The input still reads and classifies.
  const std::string out = (work_dir() / "precious-classified.copc.laz").string();
  // A run to a distinct path must still succeed, showing that the refusals left the input
  // readable.
  EXPECT_EQ(classify(*model, in, out).answer, Json({{"result", out}}));
}

TEST(ClassifyInvoke, RequestErrors) {
  // The prefix shared by every request-decoding error.
  const std::string head = "invalid args `input` for command `classify_from_model`: ";
  const Json lists = {{"poles", Json::array()},           {"primaryWires", Json::array()},
                      {"secondaryWires", Json::array()},  {"telecomWires", Json::array()},
                      {"underbuiltWires", Json::array()}, {"guyWires", Json::array()},
                      {"serviceWires", Json::array()},    {"crossarms", Json::array()}};
  // Builds a well-shaped request with all eight feature lists empty and eight class codes. In
  // `changes`, a null value removes the key and any other value replaces it; for example,
  // {"inputPath", 7} turns the path into an integer.
  auto request = [&](const Json& changes) {
    Json r = {{"inputPath", "/nonexistent/in.copc.laz"}, {"outputPath", "/nonexistent/out"}};
    r.update(lists);
    r["classes"] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const auto& [k, v] : changes.items()) {
      if (v.is_null()) {
        r.erase(k);
      } else {
        r[k] = v;
      }
    }
    return r;
  };
  struct Case {
    Json args;
    std::string reason;
  };
  // Covers decoding errors: a missing or wrongly typed key, points of the wrong length, a string
  // where f64 is expected, and class codes of the wrong count, out of u8 range (256), or floating
  // point even when whole (5.0).
  const std::vector<Case> cases = {
      {Json::object(), "command classify_from_model missing required key input"},
      {{{"input", Json::array()}}, "invalid type: sequence, expected struct VeskoClassifyRequest"},
      {{{"input", request({{"inputPath", nullptr}, {"poles", nullptr}})}},
       "missing field `inputPath`"},
      {{{"input", request({{"inputPath", 7}})}}, "invalid type: integer `7`, expected a string"},
      {{{"input", request({{"poles", nullptr}, {"model", lists}})}}, "missing field `poles`"},
      {{{"input", request({{"poles", Json::array({Json::array({Json::array({10, 20})})})}})}},
       "invalid length 2, expected an array of length 3"},
      {{{"input",
         request({{"guyWires", Json::array({Json::array({Json::array({1, 2, 3, 4})})})}})}},
       "invalid length 4, expected 3 elements in sequence"},
      {{{"input",
         request({{"crossarms", Json::array({Json::array({Json::array({1, "2", 3})})})}})}},
       "invalid type: string \"2\", expected f64"},
      {{{"input", request({{"classes", Json::array({1, 2, 3})}})}},
       "invalid length 3, expected struct ClassificationCodes with 8 elements"},
      {{{"input", request({{"classes", Json::array({1, 2, 3, 4, 5, 6, 7, 256})}})}},
       "invalid value: integer `256`, expected u8"},
      {{{"input", request({{"classes", Json::array({1, 2, 3, 4, 5, 6, 7, 5.0})}})}},
       "invalid type: floating point `5.0`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The arguments are sent as raw JSON text, so malformed shapes reach the decoder unchanged.
    const Invocation r = invoke("classify_from_model", c.args.dump());
    EXPECT_EQ(r.answer, Json({{"error", head + c.reason}}));
    EXPECT_TRUE(r.events.empty());
  }
  // A valid request with empty lists reaches the pipeline, whose first step
  // fails on the missing folder.
  const Invocation accepted = invoke("classify_from_model", Json({{"input", request({})}}).dump());
  EXPECT_EQ(accepted.answer,
            Json({{"error", "Failed to create output: No such file or directory (os error 2)"}}));
}

}  // namespace
