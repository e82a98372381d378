#include "classify/pipeline.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "classify/params.hpp"
#include "classify/poles.hpp"
#include "classify/projection.hpp"
#include "classify/scan.hpp"
#include "classify/wires.hpp"
#include "common/file.hpp"
#include "common/staged_output.hpp"

namespace tvx::classify {

namespace {

constexpr const char* kStatus = "classifying";

// The wire index files segments in cells this many times the corridor
// diameter wide. Each point is still tested against every segment that can
// hold it, in list order, so the classes do not depend on the cell size; wider
// cells file a long wire in far fewer cells, at the price of a few more
// candidates for the points under the wires.
constexpr double kIndexCellDiameters = 4.0;

using Event = std::function<void(std::uint32_t, std::string)>;

// Phase 1: the pole points of the model's poles.
Expected<PoleVoxelSet, std::string> find_pole_points(
    copc::CopcReader& reader, const ProjectedModel& model, const ClassifyParams& params,
    const FileTransform& transform, const las::LasBounds& extent, const ClassificationSink& sink,
    const Event& event) {
  event(8, "Phase 1: Classifying poles...");
  auto found = model.poles.empty()
                   ? Expected<PoleVoxelSet, std::string>(PoleVoxelSet{})
                   : classify_poles(reader, model.poles, params, transform, extent, sink);
  if (found) {
    event(20, "Phase 1 complete: " + std::to_string(found->size()) + " pole points classified");
  }
  return found;
}

struct WireIndex {
  std::vector<WireSegment> segments;
  SegmentGrid grid;
};

// Phase 2's index: the model's wire and crossarm segments, filed by cell.
WireIndex build_wire_index(const ProjectedModel& model, const ClassificationCodes& codes,
                           const ClassifyParams& params, const las::LasBounds& extent,
                           const Event& event) {
  event(22, "Phase 2: Building wire index...");
  std::vector<WireSegment> segments = build_model_segments(model, codes, params);
  const double largest_radius =
      std::max({params.wire_radius, params.crossarm_radius, params.guy_wire_radius});
  // Points are only ever looked up inside their extent; cells beyond it would
  // cost memory for the rest of a large network and serve nothing.
  const XyBox clip{extent.min.x, extent.min.y, extent.max.x, extent.max.y};
  SegmentGrid grid = build_segment_grid(segments, kIndexCellDiameters * 2.0 * largest_radius, clip);
  return WireIndex{std::move(segments), std::move(grid)};
}

}  // namespace

Expected<std::string, std::string> classify_copc(ClassificationJob job) {
  const ClassificationSink& sink = *job.sink;
  const std::string& file = job.input_path;
  const Event event = [&](std::uint32_t percent, std::string message) {
    send_progress(sink, file, percent, kStatus, std::move(message));
  };

  // A successful run would rename its result over the input.
  if (names_same_file(job.input_path, job.output_path)) {
    return unexpected("Output file is the input file: " + job.output_path);
  }

  // The output, under a temporary name next to it until the run has
  // succeeded; any earlier return removes it and leaves the output path as
  // it was.
  auto created = StagedOutput::create(job.output_path);
  if (!created) return unexpected("Failed to create output: " + created.error());
  StagedOutput staged = std::move(created).value();

  // The input and its coordinate system.
  auto opened = open_classified_input(job.input_path, event);
  if (!opened) return unexpected(std::move(opened.error()));
  OpenedInput& input = *opened;
  const las::LasHeader& header = input.header;
  const std::uint64_t total = header.number_of_points;

  // Distances in the file's unit.
  const double unit_factor = linear_unit_factor(header);
  const ClassifyParams params = ClassifyParams::scaled(unit_factor);
  const FileTransform transform = FileTransform::of(header);

  // One read of all the points, once the file is known to be usable: the
  // extent they really have, and proof that every announced point can be
  // read before anything is written.
  auto scanned = scan_points(input.reader, sink);
  if (!scanned) return unexpected(scanned.error().message(total));
  const las::LasBounds extent = scanned->extent;

  // The model in the file's frame.
  event(5, "Transforming feature coordinates...");
  auto projected = reproject_model(job.model, input.wgs84, input.file, unit_factor);
  if (!projected) return unexpected(std::move(projected.error()));
  const ProjectedModel& model = *projected;
  const ClassificationCodes codes = job.model.classes;
  // The model in WGS84 is not needed any more; a large one is worth releasing
  // before the file is read.
  { const ClassificationModel released = std::move(job.model); }

  if (sink.is_cancelled()) return unexpected(std::string(kCancelled));
  auto poles = find_pole_points(input.reader, model, params, transform, extent, sink, event);
  if (!poles) return unexpected(std::move(poles.error()));

  if (sink.is_cancelled()) return unexpected(std::string(kCancelled));
  const WireIndex wires = build_wire_index(model, codes, params, extent, event);

  // The classify-and-write pass.
  event(25, "Phase 2: Streaming " + std::to_string(total) + " points...");
  PointClassifier::Refs refs;
  refs.transform = transform;
  refs.poles = &*poles;
  refs.codes = codes;
  refs.grid = &wires.grid;
  refs.segments = &wires.segments;
  const PointClassifier classifier(refs);
  // On failure the writer has finished a file with part of the points:
  // dropped with `staged`.
  if (auto written =
          write_classified(job.input_path, staged.take_file(), extent, classifier, sink, file);
      !written) {
    return unexpected(std::move(written.error()));
  }

  // Only a whole result takes the output's name, and only when no cancel was
  // answered before.
  if (auto saved = staged.commit(sink.run_stop()); !saved) {
    if (saved.error().stopped) return unexpected(std::string(kCancelled));
    return unexpected("Failed to save output: " + saved.error().text);
  }
  send_progress(sink, file, 100, "done", std::string("Classification complete"));
  return job.output_path;
}

}  // namespace tvx::classify
