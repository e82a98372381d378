#include "convert/pipeline.hpp"

#include <optional>
#include <system_error>

#include "convert/bounds_scan.hpp"
#include "convert/crs_decision.hpp"
#include "convert/input.hpp"
#include "convert/output_header.hpp"
#include "convert/verify.hpp"
#include "convert/write_step.hpp"
#include "crs/resolve.hpp"
#include "las/reader.hpp"

namespace tvx::convert {

bool names_same_file(const std::filesystem::path& input, const std::filesystem::path& output) {
  std::error_code ec;
  // An output that does not exist yet cannot be the input.
  const bool same = std::filesystem::equivalent(input, output, ec);
  return !ec && same;
}

Expected<std::string, std::string> convert_to_copc(ConversionJob job) {
  const ProgressSink& sink = *job.sink;
  const std::string& file = job.input_path;

  // Creating the output truncates it: never when it is the input itself.
  if (names_same_file(job.input, job.output)) {
    return unexpected("Output file is the input file: " + job.output_path);
  }

  // 1. The output file.
  auto created = OutputFile::create(job.output.string());
  if (!created) return unexpected("Failed to create output: " + created.error());
  OutputFile output = std::move(created).value();

  // 2-4. The input's header.
  report(sink, file, 0, 0, 0, "reading", std::string("Reading input file..."));
  las::LasHeader header;
  CrsDecision decision;
  {
    auto stream = open_input_file_boxed(job.input);
    if (!stream) return unexpected(std::move(stream.error()));
    auto reader = las::LasReader::open(std::move(stream).value());
    if (!reader) return unexpected("Failed to open input file: " + reader.error().message);
    header = reader->header();
    if (header.number_of_points == 0) return unexpected(std::string("File contains no points"));
    if (crs::is_copc(*reader)) return unexpected(std::string("File is already in COPC format"));
    // 5.
    auto decided = decide_output_crs(job.crs, header);
    if (!decided) return unexpected(std::move(decided.error()));
    decision = std::move(decided).value();
    // 6. The first reader closes here.
  }

  // 7. Bounds.
  std::optional<Reprojection> reprojection;
  Expected<ScanResult, std::string> scan = ScanResult{};
  if (decision.reproject) {
    auto made = create_reprojection(decision, job.crs);
    if (!made) return unexpected(std::move(made.error()));
    reprojection.emplace(std::move(made).value());
    scan = scan_reprojected_bounds(job.input, sink, file, header.number_of_points, *reprojection);
  } else {
    scan = scan_bounds(job.input, sink, file, header.number_of_points);
  }
  if (!scan) return unexpected(std::move(scan.error()));
  const std::uint64_t n = scan->kept;

  // 8. The output header.
  const double xy_scale =
      reprojection ? reprojected_xy_scale(reprojection->target, scan->bounds) : 0.001;
  auto out_header =
      choose_output_header(header, *scan, decision.output_wkt, decision.reproject, xy_scale);
  if (!out_header) return unexpected(std::move(out_header.error()));

  // 9. The write step.
  std::optional<PointTransform> transform;
  if (reprojection) {
    auto rp = reprojecting_transform(*reprojection, *out_header);
    if (!rp) return unexpected(std::move(rp.error()));
    transform.emplace(std::move(rp).value());
  }
  auto stream = open_input_file_boxed(job.input);
  if (!stream) return unexpected(std::move(stream.error()));
  auto written = write_copc(std::move(stream).value(), std::move(out_header).value(), n,
                            std::move(output), sink, file, std::move(transform));
  if (!written) return unexpected(std::move(written.error()));

  // 10.
  if (sink.is_cancelled()) return unexpected(std::string(kCancelled));

  // 11-12.
  report(sink, file, 100, n, n, "done", std::string("Conversion complete"));
  if (auto v = verify_output(job.output, sink, file); !v) return unexpected(std::move(v.error()));
  return job.output_path;
}

}  // namespace tvx::convert
