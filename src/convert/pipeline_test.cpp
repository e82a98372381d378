// The whole conversion run: events in order, failure texts, cancellation in
// each phase, and the guards that keep the input and every point.

#include <gtest/gtest.h>
#include <proj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cpu_budget.hpp"
#include "convert/crs_decision.hpp"
#include "convert/pipeline.hpp"
#include "convert/test_support.hpp"
#include "copc/reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/proj_context.hpp"
#include "crs/projection.hpp"
#include "crs/resolve.hpp"
#include "las/reader.hpp"

namespace tvx::convert {
namespace {

using testing::Event;
using testing::RecordingSink;
using testing::TempDir;

struct RunResult {
  Expected<std::string, RunFailure> result;
  std::vector<Event> events;
};

// Hands the recorded events out when the job (and with it the sink) is
// released inside the run.
class KeepEvents final : public ConversionSink {
 public:
  KeepEvents(std::function<bool(const ConversionProgress&)> cancel_when, bool read_once,
             std::shared_ptr<std::vector<Event>> out)
      : out_(std::move(out)) {
    inner_.cancel_when = std::move(cancel_when);
    inner_.read_once = read_once;
  }
  ~KeepEvents() override { *out_ = inner_.events(); }
  void report_conversion(ConversionProgress p) const override { inner_.report_conversion(p); }
  bool is_cancelled() const override { return inner_.is_cancelled(); }
  RunStop& run_stop() const override { return inner_.run_stop(); }

 private:
  RecordingSink inner_;
  std::shared_ptr<std::vector<Event>> out_;
};

RunResult run(const std::filesystem::path& input, const std::filesystem::path& output,
              CrsOptions crs = {}, std::function<bool(const ConversionProgress&)> cancel_when = {},
              bool read_once = false) {
  auto events = std::make_shared<std::vector<Event>>();
  ConversionJob job{std::make_unique<KeepEvents>(std::move(cancel_when), read_once, events),
                    input,
                    output,
                    input.string(),
                    output.string(),
                    crs};
  auto r = convert_to_copc(std::move(job));
  return {std::move(r), *events};
}

std::vector<char> bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, the temporary files of a run included.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kPrecious = "an older file at the output path";

void write_precious(const std::filesystem::path& p) {
  std::ofstream(p, std::ios::binary) << kPrecious;
}

std::string text_of(const std::filesystem::path& p) {
  const auto b = bytes_of(p);
  return {b.begin(), b.end()};
}

TEST(Pipeline, EventsOfASuccessfulRun) {
  TempDir dir;
  const auto out = dir / "out.copc.laz";
  // Replaced by the new output, and only once the run has succeeded.
  write_precious(out);
  RunResult r = run(testing::fixture("crs/5points_14.las"), out);
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(*r.result, out.string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.copc.laz"});
  auto written = copc::CopcReader::open(out.string());
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->header().number_of_points, 5u);
  struct Expect {
    std::uint32_t percent;
    const char* status;
    std::string message_start;
    std::uint64_t processed, total;
  };
  const Expect expected[] = {
      {0, "reading", "Reading input file...", 0, 0},
      {2, "converting", "Scanning bounds...", 0, 5},
      {15, "converting", "Writing COPC...", 0, 5},
      {100, "done", "Conversion complete", 5, 5},
      {96, "converting", "verify: ver=1.4, header_size=375, offset_to_point_data=", 0, 0},
      {97, "converting", "verify: center=(", 0, 0},
      {98, "converting", "verify: read 5 points OK. first_point=(", 0, 0},
  };
  ASSERT_EQ(r.events.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Event& e = r.events[i];
    EXPECT_EQ(e.percent, expected[i].percent) << i;
    EXPECT_EQ(e.status, expected[i].status) << i;
    EXPECT_EQ(e.message.rfind(expected[i].message_start, 0), 0u) << e.message;
    EXPECT_EQ(e.processed, expected[i].processed) << i;
    EXPECT_EQ(e.total, expected[i].total) << i;
  }
}

TEST(Pipeline, AFailedRunLeavesNothingAndKeepsAnOlderOutput) {
  TempDir dir;
  {
    std::ofstream f(dir / "text.las");
    f << "not a point cloud, just some text";
  }
  CrsOptions target;
  target.target_epsg = 4326;
  CrsOptions no_such_target;
  no_such_target.source_epsg = 32633;
  no_such_target.target_epsg = 1;
  struct Case {
    const char* name;
    std::filesystem::path input;
    std::filesystem::path output;
    CrsOptions crs;
    std::string error_start;
    std::size_t events;  // events sent before the failure
  };
  const Case cases[] = {
      {"missing folder",
       testing::fixture("las/1.2_1.las"),
       dir / "nowhere" / "o.copc.laz",
       {},
       "Failed to create output: No such file or directory",
       0},
      {"output is a folder",
       testing::fixture("las/1.2_1.las"),
       dir.path(),
       {},
       "Failed to create output: Is a directory",
       0},
      {"not a LAS file",
       dir / "text.las",
       dir / "a.copc.laz",
       {},
       "Failed to open input file: ",
       1},
      {"no points",
       testing::fixture("las/no-points.las"),
       dir / "b.copc.laz",
       {},
       "File contains no points",
       1},
      {"already COPC",
       testing::fixture("copc/simple.copc.laz"),
       dir / "c.copc.laz",
       {},
       "File is already in COPC format",
       1},
      {"no source CRS", testing::fixture("crs/100-points.las"), dir / "d.copc.laz", target,
       "Target EPSG set but source CRS could not be detected. Please specify the source EPSG "
       "code.",
       1},
      {"unknown target", testing::fixture("crs/100-points.las"), dir / "e.copc.laz", no_such_target,
       "Unknown EPSG code: 1", 1},
  };
  for (const Case& c : cases) {
    const bool folder_exists = std::filesystem::is_directory(c.output.parent_path());
    const bool older = folder_exists && !std::filesystem::is_directory(c.output);
    if (older) write_precious(c.output);
    const auto before = names_in(dir.path());
    RunResult r = run(c.input, c.output, c.crs);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_FALSE(r.result.error().is_cancelled()) << c.name;
    EXPECT_EQ(r.result.error().message.rfind(c.error_start, 0), 0u)
        << c.name << ": " << r.result.error().message;
    EXPECT_EQ(r.events.size(), c.events) << c.name;
    EXPECT_EQ(names_in(dir.path()), before) << c.name;
    if (older) {
      EXPECT_EQ(text_of(c.output), kPrecious) << c.name;
    }
  }
}

TEST(Pipeline, NeverWritesOverTheInput) {
  TempDir dir;
  const auto input = dir / "site.copc.laz";
  std::filesystem::copy_file(testing::fixture("laz-pointwise/fmt3-las12-40k.laz"), input);
  const auto before = bytes_of(input);
  std::filesystem::create_hard_link(input, dir / "alias.laz");
  std::filesystem::create_directories(dir / "sub");
  for (const std::filesystem::path& out :
       {input, dir / "." / "site.copc.laz", dir / "sub" / ".." / "site.copc.laz",
        dir / "alias.laz"}) {
    RunResult r = run(input, out);
    ASSERT_FALSE(r.result) << out;
    EXPECT_EQ(r.result.error().message, "Output file is the input file: " + out.string());
    EXPECT_TRUE(r.events.empty());
    ASSERT_EQ(bytes_of(input), before) << out;
  }
}

// A cancel in each phase ends the run with "Conversion cancelled" and saves
// nothing. Also when the job's flag no longer shows the cancel once the phase
// it reached has stopped (`read_once`): the command's registry entry is shared
// by every run of one input, another run's start clears it and the first run
// to end removes it, yet the run the cancel reached never saves a short file.
TEST(Pipeline, CancelledInEachPhase) {
  TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 150000, testing::grid_point);
  struct Case {
    const char* phase;
    const char* message;
    std::uint64_t processed;
  };
  for (const bool read_once : {false, true}) {
    for (const Case& c :
         {Case{"scan", "Scanning bounds...", 1000}, Case{"write", "Writing COPC...", 1000},
          Case{"write before its first point", "Writing COPC...", 0}}) {
      const std::string what = std::string(c.phase) + (read_once ? ", read once" : "");
      const auto out = dir / "out.copc.laz";
      write_precious(out);
      const auto before = names_in(dir.path());
      const std::string message = c.message;
      RunResult r = run(
          input, out, {},
          [&](const ConversionProgress& p) {
            return p.message == message && p.points_processed >= c.processed;
          },
          read_once);
      ASSERT_FALSE(r.result) << what;
      EXPECT_TRUE(r.result.error().is_cancelled()) << what;
      EXPECT_EQ(r.result.error().message, "Conversion cancelled") << what;
      // The points written before the cancel never reach the output path.
      EXPECT_EQ(names_in(dir.path()), before) << what;
      EXPECT_EQ(text_of(out), kPrecious) << what;
      for (const Event& e : r.events) {
        EXPECT_NE(e.status, "done") << what;
        EXPECT_EQ(e.message.find("verify"), std::string::npos) << what;
      }
      // Nothing after the phase that was cancelled; a cancelled write still
      // hands out the points its window held.
      EXPECT_EQ(r.events.back().message, message) << what;
    }
  }
}

// A cancel answered once the points are written, while the run completes
// and verifies, still ends it "Conversion cancelled" before it saves: the
// output path keeps what it held, and no temporary file is left.
TEST(Pipeline, CancelledAfterTheWriteSavesNothing) {
  TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 30000, testing::grid_point);
  for (const bool read_once : {false, true}) {
    for (const std::string at : {"Conversion complete", "verify: ver=", "verify: read "}) {
      const std::string what = at + (read_once ? ", read once" : "");
      const auto out = dir / "out.copc.laz";
      write_precious(out);
      const auto before = names_in(dir.path());
      RunResult r = run(
          input, out, {},
          [&](const ConversionProgress& p) { return p.message && p.message->starts_with(at); },
          read_once);
      ASSERT_FALSE(r.result) << what;
      EXPECT_TRUE(r.result.error().is_cancelled()) << what;
      EXPECT_EQ(r.result.error().message, "Conversion cancelled") << what;
      EXPECT_EQ(names_in(dir.path()), before) << what;
      EXPECT_EQ(text_of(out), kPrecious) << what;
    }
  }
}

// The output's folder moved away in the middle of a run (and, in some cases,
// another folder made at its path): the run fails, and neither folder keeps a
// temporary file; the older file in the moved folder keeps its bytes.
TEST(Pipeline, AMovedOutputFolderFailsTheRunAndKeepsNothing) {
  TempDir dir;
  const auto input = dir / "grid.las";
  testing::write_las(input, 1, 30000, testing::grid_point);
  struct Case {
    const char* at;
    bool new_folder_at_the_path;
  };
  for (const Case& c : {Case{"Writing COPC...", false}, Case{"Writing COPC...", true},
                        Case{"verify: read ", false}, Case{"verify: read ", true}}) {
    const std::string what = std::string(c.at) + (c.new_folder_at_the_path ? ", replaced" : "");
    const auto folder = dir / "out";
    const auto moved = dir / "moved";
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(moved);
    std::filesystem::create_directory(folder);
    write_precious(folder / "a.copc.laz");
    bool done = false;
    RunResult r = run(input, folder / "a.copc.laz", {}, [&](const ConversionProgress& p) {
      if (!done && p.message && p.message->starts_with(c.at)) {
        done = true;
        std::filesystem::rename(folder, moved);
        if (c.new_folder_at_the_path) std::filesystem::create_directory(folder);
      }
      return false;
    });
    ASSERT_TRUE(done) << what;
    ASSERT_FALSE(r.result) << what;
    EXPECT_FALSE(r.result.error().is_cancelled()) << what;
    EXPECT_EQ(names_in(moved), std::vector<std::string>{"a.copc.laz"}) << what;
    EXPECT_EQ(text_of(moved / "a.copc.laz"), kPrecious) << what;
    if (c.new_folder_at_the_path) {
      EXPECT_TRUE(names_in(folder).empty()) << what;
    }
  }
}

TEST(Pipeline, KeepsPointsJustOutsideTheHeaderBounds) {
  TempDir dir;
  const auto input = dir / "edge.las";
  testing::write_las(input, 1, 9000, testing::grid_point);
  // Header bounds 5e-7 inside the points on every side.
  {
    std::fstream f(input, std::ios::binary | std::ios::in | std::ios::out);
    const double bounds[6] = {1048.0 - 5e-7, 1000.0 + 5e-7, 2000.0 + 88 * 0.25 - 5e-7,
                              2000.0 + 5e-7, 1.2 - 5e-7,    0.0 + 5e-7};
    f.seekp(179);
    f.write(reinterpret_cast<const char*>(bounds), sizeof bounds);
  }
  RunResult r = run(input, dir / "edge.copc.laz");
  ASSERT_TRUE(r.result) << r.result.error().message;
  for (const Event& e : r.events) EXPECT_EQ(e.message.find("Warning"), std::string::npos);
  auto copc = copc::CopcReader::open((dir / "edge.copc.laz").string());
  ASSERT_TRUE(copc);
  EXPECT_EQ(copc->header().number_of_points, 9000u);
}

// Output header bounds are the extent of the points, also when the input's
// header is looser (validators compare the two); without reprojection the
// input's scale and offset stay.
TEST(Pipeline, TheOutputHeaderBoundsAreThePointsExtent) {
  TempDir dir;
  const auto input = dir / "loose.las";
  testing::write_las(input, 1, 9000, testing::grid_point, {0.01, 0.01, 0.001}, {500, 1500, -1});
  {
    std::fstream f(input, std::ios::binary | std::ios::in | std::ios::out);
    // max x, min x, max y, min y, max z, min z, each a little beyond the points.
    const double bounds[6] = {1048.0 + 0.5,   1000.0 - 0.25, 2000.0 + 88 * 0.25 + 1,
                              2000.0 - 0.001, 1.2 + 0.0005,  0.0 - 0.0005};
    f.seekp(179);
    f.write(reinterpret_cast<const char*>(bounds), sizeof bounds);
  }
  const auto out = dir / "tight.copc.laz";
  RunResult r = run(input, out);
  ASSERT_TRUE(r.result) << r.result.error().message;
  auto copc = copc::CopcReader::open(out.string());
  ASSERT_TRUE(copc);
  const las::LasHeader& h = copc->header();
  EXPECT_EQ(h.scale, (las::Vector3{0.01, 0.01, 0.001}));
  EXPECT_EQ(h.offset, (las::Vector3{500, 1500, -1}));
  auto extent = las::LasBounds::empty();
  auto points = copc->points(copc::LodSelection::All(), copc::BoundsSelection::All());
  ASSERT_TRUE(points);
  std::uint64_t n = 0;
  while (true) {
    auto p = points->next();
    ASSERT_TRUE(p);
    if (!*p) break;
    ++n;
    const las::Point& q = **p;
    extent.include(q.x, q.y, q.z);
  }
  EXPECT_EQ(n, 9000u);
  EXPECT_EQ(h.bounds, extent);
}

// An output whose system is written carries that one system: the input's
// WKT copy under "liblas" (as libLAS and PDAL write it) would otherwise stay
// first in the output and name the system the points were in before, for
// every reader that takes the first WKT record it finds. A reprojected output
// drops the input's records also when it has no text of its own to carry.
// Other records are their writers' data and stay: a LASF_Projection 2111, and
// whatever another writer keeps under its own id. An output that keeps the
// input's system keeps its records as they are.
TEST(Pipeline, AnOutputWithANewSystemCarriesOnlyThatSystem) {
  TempDir dir;
  const std::string utm16 = crs::epsg_definition(26916).value().wkt;
  auto vlr = [](const std::string& user_id, std::uint16_t id, const std::string& data) {
    las::Vlr v;
    v.user_id = user_id;
    v.record_id = id;
    v.data.assign(data.begin(), data.end());
    return v;
  };
  const auto input = dir / "utm16.las";
  testing::write_las(input, 1, 500, testing::grid_point, {0.01, 0.01, 0.01}, {0, 0, 0},
                     {vlr("liblas", 2112, utm16), vlr("hobu", 1234, "POLYGON((0 0,1 0,1 1,0 0))"),
                      vlr("LASF_Projection", 2112, utm16), vlr("liblas", 2111, "PARAM_MT[]"),
                      vlr("LASF_Projection", 2111, "PARAM_MT[]"), vlr("vendor", 34735, "data")});

  using Record = std::pair<std::string, std::uint16_t>;
  const std::vector<Record> others = {
      {"hobu", 1234}, {"liblas", 2111}, {"LASF_Projection", 2111}, {"vendor", 34735}};
  auto with_wkt = [&] {
    std::vector<Record> r = others;
    r.emplace_back("LASF_Projection", 2112);
    return r;
  }();
  struct Case {
    const char* name;
    std::optional<std::uint16_t> source;
    std::optional<std::uint16_t> target;
    std::optional<std::string> target_proj4;
    std::vector<Record> records;  // the output's, COPC and LAZ records aside
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {"reprojected", 26916, 26917, std::nullopt, with_wkt, 26917},
      {"relabelled", 26915, std::nullopt, std::nullopt, with_wkt, 26915},
      // PROJ writes no WKT 1 for a projected 3D system: nothing to carry.
      {"reprojected without a text", 26916, 32767, "+proj=utm +zone=17 +datum=WGS84 +vunits=m",
       others, std::nullopt},
      {"kept",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"liblas", 2112},
        {"hobu", 1234},
        {"LASF_Projection", 2112},
        {"liblas", 2111},
        {"LASF_Projection", 2111},
        {"vendor", 34735}},
       26916},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrsOptions crs;
    crs.source_epsg = c.source;
    crs.target_epsg = c.target;
    crs.target_proj4 = c.target_proj4;
    const auto output = dir / (std::string(c.name) + ".copc.laz");
    RunResult r = run(input, output, crs);
    ASSERT_TRUE(r.result) << r.result.error().message;
    auto copc = copc::CopcReader::open(output.string());
    ASSERT_TRUE(copc);
    std::vector<Record> records;
    const las::LasHeader& h = copc->header();
    for (const auto* list : {&h.vlrs, &h.evlrs}) {
      for (const las::Vlr& v : *list) {
        if (v.user_id != "copc" && v.user_id != "laszip encoded") {
          records.emplace_back(v.user_id, v.record_id);
        }
      }
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(crs::detect_epsg(h), c.code);
    for (const las::Vlr& v : h.vlrs) {
      if (v.record_id != 2112 || !c.code) continue;
      const std::string wkt(v.data.begin(), v.data.end());
      EXPECT_NE(wkt.find("AUTHORITY[\"EPSG\",\"" + std::to_string(*c.code) + "\"]]"),
                std::string::npos)
          << v.user_id;
    }
  }
}

// A real airborne layout: Oregon Lambert feet (EPSG 2994) named by GeoTIFF
// code keys, with libLAS's WKT copy beside them. Reprojected to UTM 10N, the
// output carries UTM 10N alone; a vertical code it cannot carry is named in a
// "converting" event before the scan.
TEST(Pipeline, AReprojectedOutputCarriesTheTargetSystemAlone) {
  TempDir dir;
  const auto input = testing::fixture("crs/made-oregon-ft-geotiff-liblas.las");
  CrsOptions crs;
  crs.source_epsg = 2994;
  crs.target_epsg = 26910;
  crs.vertical_epsg = 5783;
  const auto output = dir / "utm10.copc.laz";
  RunResult r = run(input, output, crs);
  ASSERT_TRUE(r.result) << r.result.error().message;
  ASSERT_GE(r.events.size(), 3u);
  EXPECT_EQ(r.events[1].percent, 1u);
  EXPECT_EQ(r.events[1].status, "converting");
  EXPECT_EQ(r.events[1].message,
            "Warning: vertical system EPSG:5783 is not known and is not carried; the output "
            "carries NAD83 / UTM zone 10N");
  EXPECT_EQ(r.events[2].message, "Scanning reprojected bounds...");

  auto copc = copc::CopcReader::open(output.string());
  ASSERT_TRUE(copc);
  const las::LasHeader& h = copc->header();
  std::vector<std::string> wkts;
  for (const las::Vlr& v : h.vlrs) {
    if (v.record_id == 2112) wkts.emplace_back(v.data.begin(), v.data.end());
    EXPECT_NE(v.user_id, "liblas");
  }
  EXPECT_EQ(wkts, std::vector<std::string>{crs::epsg_definition(26910).value().wkt});
  // The points are in UTM 10N metres now (about 494 km east), not in feet.
  EXPECT_GT(h.bounds.min.x, 493000.0);
  EXPECT_LT(h.bounds.max.x, 495000.0);
}

// Every coordinate system a conversion writes is one PROJ reads, and an output
// carries at most one: each small input with CRS records of the suite,
// converted with each kind of CRS option the suite uses (none, a source, a
// target, a vertical system known or not or not vertical, a PROJ.4 target, WKT
// overrides). A WKT record the output keeps as the input had it is the
// input's; runs that cannot start (no source code for a target) pass over.
TEST(Pipeline, EveryWrittenSystemIsOneProjReads) {
  TempDir dir;
  const char* const inputs[] = {
      "crs/1.2-empty-geotiff-vlrs.las",
      "crs/5points_14.las",
      "crs/autzen_geo_proj.las",
      "crs/bad-geotiff-keys.las",
      "crs/interesting.las",
      "crs/made-oregon-ft-geotiff-liblas.las",
      "crs/made-user-lcc-citation-past-record.las",
      "crs/made-user-lcc-repeated-keys.las",
      "crs/made-user-lcc-vertical-5783.las",
      "crs/made-utm32-dhhn92-geotiff.las",
      "crs/ohio-south-ftus-geotiff.las",
      "crs/test_epsg_4047.las",
      "crs/test_utm16.las",
      "crs/utm16-navd88-compound-las14.las",
      "crs/utm16-navd88-compound-wkt-in-evlr-las14.las",
      "crs/wontcompress3.las",
      "las/1.2_1.las",
      "las/lots_of_vlr.las",
      "laz-layered/1_4_w_evlr.laz",
      "laz-pointwise/1815.laz",
      "laz-pointwise/point-time-1.4.las.laz",
  };
  const auto options = testing::crs_codes;
  std::vector<CrsOptions> same_points = {
      {},
      options(32633, std::nullopt, std::nullopt),
      options(26915, std::nullopt, 5703),
      options(std::nullopt, std::nullopt, 5703),
      options(std::nullopt, std::nullopt, 3855),
      options(std::nullopt, std::nullopt, 5783),
      options(std::nullopt, std::nullopt, 4326),
      options(26916, std::nullopt, 26910),
      options(1, std::nullopt, 5703),
  };
  CrsOptions overrides = options(32617, std::nullopt, 5703);
  overrides.source_wkt = crs::epsg_definition(32617).value().wkt;
  overrides.vertical_wkt = std::string(crs::VERTICAL_CRS_TABLE[0].wkt);
  same_points.push_back(overrides);
  overrides.vertical_wkt = crs::epsg_definition(4326).value().wkt;
  same_points.push_back(overrides);
  // Setting a reprojection up costs PROJ a good part of a second: these run
  // on the inputs whose own systems differ in kind (a WKT copy beside codes,
  // a vertical code known or not, a compound WKT record).
  std::vector<CrsOptions> reprojecting = {
      options(std::nullopt, 32617, 5703),
      options(std::nullopt, 26910, 5783),
  };
  CrsOptions proj4 = options(std::nullopt, 32767, std::nullopt);
  proj4.target_proj4 = "+proj=utm +zone=17 +datum=WGS84";
  reprojecting.push_back(proj4);
  proj4.target_proj4 = "+proj=utm +zone=17 +datum=WGS84 +vunits=m";
  reprojecting.push_back(proj4);
  const std::set<std::string> reprojected_inputs = {
      "crs/made-oregon-ft-geotiff-liblas.las", "crs/made-utm32-dhhn92-geotiff.las",
      "crs/utm16-navd88-compound-las14.las", "laz-pointwise/1815.laz"};

  int converted = 0;
  for (const char* input : inputs) {
    std::vector<CrsOptions> option_sets = same_points;
    if (reprojected_inputs.count(input) != 0) {
      option_sets.insert(option_sets.end(), reprojecting.begin(), reprojecting.end());
    }
    for (std::size_t i = 0; i < option_sets.size(); ++i) {
      SCOPED_TRACE(std::string(input) + ", options " + std::to_string(i));
      const auto output = dir / "out.copc.laz";
      RunResult r = run(testing::fixture(input), output, option_sets[i]);
      if (!r.result) {
        const std::string& why = r.result.error().message;
        EXPECT_TRUE(why == kMissingSourceCrs || why.find("No valid points") == 0) << why;
        continue;
      }
      ++converted;
      auto in = las::LasReader::open(testing::fixture(input));
      ASSERT_TRUE(in);
      std::vector<std::vector<std::uint8_t>> kept;
      for (const auto* list : {&in->header().vlrs, &in->header().evlrs}) {
        for (const las::Vlr& v : *list) {
          if (v.record_id == 2112) kept.push_back(v.data);
        }
      }
      auto copc = copc::CopcReader::open(output.string());
      ASSERT_TRUE(copc);
      int wkt_records = 0;
      for (const auto* list : {&copc->header().vlrs, &copc->header().evlrs}) {
        for (const las::Vlr& v : *list) {
          const bool own = v.user_id == "LASF_Projection" || v.user_id == "lasf_projection";
          EXPECT_FALSE(own && v.record_id >= 34735 && v.record_id <= 34737);
          if (!own || v.record_id != 2112) continue;
          ++wkt_records;
          if (std::find(kept.begin(), kept.end(), v.data) != kept.end()) continue;
          std::string wkt(v.data.begin(), v.data.end());
          while (!wkt.empty() && wkt.back() == '\0') wkt.pop_back();
          crs::detail::Context context;
          crs::detail::PjPtr read(proj_create(context.get(), wkt.c_str()));
          EXPECT_TRUE(read && proj_is_crs(read.get())) << wkt;
        }
      }
      EXPECT_LE(wkt_records, 1);
    }
  }
  EXPECT_GT(converted, 200);
}

// Reprojected points are transformed on several threads at once: every one
// must come out as a single transformer places it.
TEST(Pipeline, ReprojectsEveryPointOnEveryThreadAlike) {
  TempDir dir;
  const auto input = dir / "utm16.las";
  const std::uint64_t n = 120000;  // several blocks of records
  testing::write_las(input, 1, n, testing::grid_point, {0.01, 0.01, 0.01}, {0, 0, 0});
  CrsOptions crs;
  crs.source_epsg = 26916;
  crs.target_epsg = 26917;
  const auto output = dir / "utm17.copc.laz";
  RunResult r = run(input, output, crs);
  ASSERT_TRUE(r.result) << r.result.error().message;

  auto transformer = crs::Transformer::create(crs::projection_for_epsg(26916, {}).value(),
                                              crs::projection_for_epsg(26917, {}).value());
  ASSERT_TRUE(transformer);
  auto copc = copc::CopcReader::open(output.string());
  ASSERT_TRUE(copc);
  auto points = copc->points(copc::LodSelection::All(), copc::BoundsSelection::All());
  ASSERT_TRUE(points);
  std::vector<bool> seen(n, false);
  double worst = 0;
  while (true) {
    auto p = points->next();
    ASSERT_TRUE(p);
    if (!*p) break;
    const las::Point& q = **p;
    const auto i = static_cast<std::uint64_t>(*q.gps_time);
    ASSERT_LT(i, n);
    ASSERT_FALSE(seen[i]);
    seen[i] = true;
    las::Point original;
    testing::grid_point(i, original);
    double x = original.x, y = original.y, z = original.z;
    ASSERT_TRUE(transformer->transform(x, y, z));
    worst = std::max({worst, std::abs(q.x - x), std::abs(q.y - y), std::abs(q.z - z)});
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(n));
  // Within half a step of the output grid.
  EXPECT_LE(worst, copc->header().scale.x / 2 + 1e-9);
}

// Enough points, spread through a volume, for the placement to share them out
// between threads and for several blocks to be decoded side by side.
void write_scatter(const std::filesystem::path& path) {
  testing::write_las(path, 6, 300000, [](std::uint64_t i, las::Point& p) {
    std::uint64_t z = i * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
    p.x = 500000.0 + static_cast<double>(z & 0xFFFFF) / 1024.0;
    p.y = 4000000.0 + static_cast<double>((z >> 20) & 0xFFFFF) / 1024.0;
    p.z = static_cast<double>((z >> 40) & 0xFFFF) / 1024.0;
    p.intensity = static_cast<std::uint16_t>(i);
  });
}

// One input gives one file, byte for byte: run after run, and whether one
// thread or several decode, place and code its points.
TEST(Pipeline, SameInputSameBytesOnAnyNumberOfCores) {
  TempDir dir;
  const auto input = dir / "scatter.las";
  write_scatter(input);
  struct Cores {
    const char* name;
    unsigned cores;
  };
  const Cores runs[] = {
      {"one core", 1}, {"eight cores", 8}, {"eight cores again", 8}, {"three cores", 3}};
  std::vector<char> first;
  for (const Cores& c : runs) {
    set_usable_cores(c.cores);
    const auto output = dir / (std::string(c.name) + ".copc.laz");
    RunResult r = run(input, output);
    set_usable_cores(0);
    ASSERT_TRUE(r.result) << c.name << ": " << r.result.error().message;
    const std::vector<char> bytes = bytes_of(output);
    if (first.empty()) {
      first = bytes;
      continue;
    }
    EXPECT_TRUE(bytes == first) << c.name << " differs from " << runs[0].name;
  }
}

unsigned threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(8)));
  }
  return 0;
}

// Every pool is sized from the cores the process may use, whatever the machine
// has: on two, a conversion keeps a handful of threads, not dozens.
TEST(Pipeline, ThreadsFitTheCoresTheProcessMayUse) {
  TempDir dir;
  const auto input = dir / "scatter.las";
  write_scatter(input);
  set_usable_cores(2);
  const unsigned before = threads_now();
  std::atomic<bool> done{false};
  std::atomic<unsigned> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), threads_now()));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  RunResult r = run(input, dir / "two.copc.laz");
  done.store(true);
  sampler.join();
  set_usable_cores(0);
  ASSERT_TRUE(r.result) << r.result.error().message;
  // Besides this thread and the sampler: decoding, placing, chunk coding and
  // cell freeing, one or two each.
  EXPECT_LE(peak.load(), before + 1 + 6) << "threads before the run: " << before;
}

TEST(Pipeline, InputsThatCannotBeReadWholeFail) {
  TempDir dir;
  const auto cut = dir / "cut.las";
  testing::write_las(cut, 1, 1000, testing::grid_point);
  // The last ten records are cut off; the header still counts 1000.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 10 * 28);
  struct Case {
    std::filesystem::path input;
    std::string error;  // empty: converts whole
  };
  const Case cases[] = {
      {cut, "Failed to read input point 991 of 1000: the file ends after 990 point records"},
      {testing::fixture("broken/laz-layered-truncated-in-chunk2.laz"),
       "Failed to read input point 251 of 1000: chunk at 4537 runs past the point data"},
      {testing::fixture("broken/laz-pw-truncated-in-last-chunk.laz"),
       "Failed to read input point 1032 of 1065: the compressed data ended before the chunk's "
       "last point"},
      {testing::fixture("broken/laz-pw-point-count-too-large.laz"),
       "Failed to read input point 1066 of 1165: the point data holds fewer points than the "
       "header counts"},
      // Intact chunks of a fixed size behind a damaged table are all found.
      {testing::fixture("broken/laz-pw-chunk-table-garbage.laz"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    const auto output = dir / "out.copc.laz";
    RunResult r = run(c.input, output);
    if (c.error.empty()) {
      ASSERT_TRUE(r.result) << r.result.error().message;
      EXPECT_EQ(copc::CopcReader::open(output.string())->header().number_of_points, 1065u);
      continue;
    }
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, c.error);
    EXPECT_FALSE(std::filesystem::exists(output));
    // Stopped at the scan: nothing was written.
    for (const Event& e : r.events) {
      EXPECT_NE(e.status, "done");
      EXPECT_NE(e.message, "Writing COPC...");
    }
  }
}

// A copy of a fixture with `value` written over its bytes at `at`.
template <class T>
std::filesystem::path patched(const TempDir& dir, const char* fixture, std::size_t at, T value) {
  auto bytes = bytes_of(testing::fixture(fixture));
  std::memcpy(bytes.data() + at, &value, sizeof value);
  const auto path =
      dir / (std::to_string(at) + "-" + std::filesystem::path(fixture).filename().string());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A header the file contradicts, or whose transform makes no coordinate,
// ends the run with the reader's words, never with a result missing points
// or with every point on one spot, and leaves no output.
TEST(Pipeline, HeadersTheFileContradictsFail) {
  TempDir dir;
  CrsOptions to_web_mercator;
  to_web_mercator.target_epsg = 3857;
  const auto scale_x0 = patched(dir, "laz-pointwise/fmt3-las12-40k.laz", 131, 0.0);
  struct Case {
    std::filesystem::path input;
    CrsOptions crs;
    std::string error;
  };
  const Case cases[] = {
      {patched(dir, "laz-pointwise/fmt3-las12-40k.laz", 107, std::uint32_t{39999}),
       {},
       "Failed to read input point 39999 of 39999: the header announces 39999 points, the chunks "
       "hold 40000"},
      {patched(dir, "laz-layered/test1_4-chunk250.laz", 247, std::uint64_t{999}),
       {},
       "Failed to open input file: the header announces 999 points, the chunks hold 1000"},
      {scale_x0, {}, "Failed to open input file: invalid scale for X: 0"},
      {scale_x0, to_web_mercator, "Failed to open input file: invalid scale for X: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    const auto output = dir / "out.copc.laz";
    RunResult r = run(c.input, output, c.crs);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, c.error);
    EXPECT_FALSE(std::filesystem::exists(output));
    for (const Event& e : r.events) EXPECT_NE(e.status, "done");
  }
}

}  // namespace
}  // namespace tvx::convert
