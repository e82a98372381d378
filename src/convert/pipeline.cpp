#include "convert/pipeline.hpp"

#include <optional>

#include "common/file.hpp"
#include "common/staged_output.hpp"
#include "convert/bounds_scan.hpp"
#include "convert/crs_decision.hpp"
#include "convert/input.hpp"
#include "convert/output_header.hpp"
#include "convert/verify.hpp"
#include "convert/write_step.hpp"
#include "crs/resolve.hpp"
#include "las/reader.hpp"

namespace tvx::convert {

namespace {

Unexpected<RunFailure> fail(std::string message) {
  return unexpected(RunFailure::failed(std::move(message)));
}

}  // namespace

Expected<std::string, RunFailure> convert_to_copc(ConversionJob job) {
  const ConversionSink& sink = *job.sink;
  const std::string& file = job.input_path;

  // A successful run would rename its result over the input.
  if (names_same_file(job.input, job.output)) {
    return fail("Output file is the input file: " + job.output_path);
  }

  // The output is written under a temporary name next to it and appears at
  // its path only once the run, read-back included, has succeeded; any
  // earlier return removes the temporary file.
  auto created = StagedOutput::create(job.output);
  if (!created) return fail("Failed to create output: " + created.error());
  StagedOutput staged = std::move(created).value();

  // The input's header, checked before any point is read.
  report(sink, file, 0, 0, 0, "reading", std::string("Reading input file..."));
  las::LasHeader header;
  CrsDecision decision;
  {
    auto stream = open_input_file_boxed(job.input);
    if (!stream) return fail(std::move(stream.error()));
    auto reader = las::LasReader::open(std::move(stream).value());
    if (!reader) return fail("Failed to open input file: " + reader.error().message);
    header = reader->header();
    if (header.number_of_points == 0) return fail("File contains no points");
    if (crs::is_copc(*reader)) return fail("File is already in COPC format");
    auto decided = decide_output_crs(job.crs, header);
    if (!decided) return fail(std::move(decided.error()));
    decision = std::move(decided).value();
    for (const std::string& warning : decision.warnings) {
      report(sink, file, 1, 0, 0, "converting", warning);
    }
    // The first reader closes here.
  }

  // The points' extent, in the output's system.
  std::optional<Reprojection> reprojection;
  Expected<ScanResult, RunFailure> scan = ScanResult{};
  if (decision.reproject) {
    auto made = create_reprojection(decision, job.crs);
    if (!made) return fail(std::move(made.error()));
    reprojection.emplace(std::move(made).value());
    scan = scan_reprojected_bounds(job.input, sink, file, header.number_of_points, *reprojection);
  } else {
    scan = scan_bounds(job.input, sink, file, header.number_of_points);
  }
  if (!scan) return unexpected(std::move(scan.error()));
  const std::uint64_t n = scan->kept;

  // The output header.
  const double xy_scale =
      reprojection ? reprojected_xy_scale(reprojection->target, scan->bounds) : 0.001;
  auto out_header =
      choose_output_header(header, *scan, decision.output_wkt, decision.reproject, xy_scale);
  if (!out_header) return fail(std::move(out_header.error()));

  // The points, shuffled into the COPC writer.
  std::optional<PointTransform> transform;
  if (reprojection) {
    auto rp = reprojecting_transform(*reprojection, *out_header);
    if (!rp) return fail(std::move(rp.error()));
    transform.emplace(std::move(rp).value());
  }
  auto stream = open_input_file_boxed(job.input);
  if (!stream) return fail(std::move(stream.error()));
  auto written = write_copc(std::move(stream).value(), std::move(out_header).value(), n,
                            staged.take_file(), sink, file, std::move(transform));
  // A cancel that reached the write step is its error: the file is short.
  if (!written) return unexpected(std::move(written.error()));

  // A cancel that came after the last point was written still ends the run.
  if (sink.is_cancelled()) return unexpected(RunFailure::cancelled());

  report(sink, file, 100, n, n, "done", std::string("Conversion complete"));
  if (auto v = verify_output(staged.path(), sink, file); !v) return fail(std::move(v.error()));
  // A cancel answered at any time before this, the verification included,
  // keeps the output path as it was.
  if (auto saved = staged.commit(sink.run_stop()); !saved) {
    if (saved.error().stopped) return unexpected(RunFailure::cancelled());
    return fail("Failed to save output: " + saved.error().text);
  }
  return job.output_path;
}

}  // namespace tvx::convert
