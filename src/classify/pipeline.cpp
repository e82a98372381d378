#include "classify/pipeline.hpp"

#include <algorithm>

#include "classify/projection.hpp"
#include "classify/scan.hpp"
#include "common/number_format.hpp"
#include "common/staged_output.hpp"
#include "copc/writer.hpp"
#include "crs/crs_reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"
#include "readahead/item_layout.hpp"

namespace tvx::classify {

namespace {

constexpr const char* kStatus = "classifying";
constexpr const char* kWgs84 = "+proj=longlat +datum=WGS84 +no_defs";

// The wire index files segments in cells this many times the corridor
// diameter wide. Each point is still tested against every segment that can
// hold it, in list order, so the classes do not depend on the cell size; wider
// cells file a long wire in far fewer cells, at the price of a few more
// candidates for the points under the wires.
constexpr double kIndexCellDiameters = 4.0;

}  // namespace

void send_progress(const ClassificationSink& sink, const std::string& file, std::uint32_t percent,
                   const std::string& status, std::optional<std::string> message) {
  ClassificationProgress p;
  p.file = file;
  p.percent = percent;
  p.status = status;
  p.message = std::move(message);
  sink.report_classification(std::move(p));
}

Expected<InputFile, std::string> open_input_file(const std::string& path) {
  auto file = InputFile::open(path);
  if (!file) return unexpected("Failed to open input: " + file.error());
  return std::move(file).value();
}

std::string map_reopen_error(const copc::CopcError& error) {
  return "Failed to reopen COPC file: " + error.message();
}
std::string map_point_iterator_error(const copc::CopcError& error) {
  return "Failed to create point iterator: " + error.message();
}
std::string map_output_file_error(const copc::CopcError& error) {
  return "Failed to create output file: " + error.message();
}

std::uint64_t progress_interval(std::uint64_t total) {
  return std::min(std::max<std::uint64_t>(total / 100, 50'000), total);
}

std::uint8_t PointClassifier::classify(const las::Point& p) const {
  std::uint8_t code = p.classification;
  if (!refs_.poles->empty() &&
      refs_.poles->count(raw_coordinate_key(p.x, p.y, p.z, refs_.transform)) != 0) {
    code = refs_.codes.poles;
  }
  const Vec3 at{p.x, p.y, p.z};
  refs_.grid->find_first(p.x, p.y, [&](std::uint32_t index) {
    const WireSegment& s = (*refs_.segments)[index];
    if (point_in_quad(s.corners, p.x, p.y) &&
        s.radius * s.radius > segment_distance_sq(at, s.start, s.direction, s.length_sq)) {
      code = s.class_code;
      return true;
    }
    return false;
  });
  return code;
}

void PointClassifier::apply(las::Point& point) const {
  const std::uint8_t code = classify(point);
  if (code != point.classification) {
    if (!point.set_classification(code)) point.classification = 0;
  }
}

ClassifiedPoints::ClassifiedPoints(const copc::CopcReader& reader,
                                   const PointClassifier& classifier, copc::PointPreparer preparer,
                                   const ClassificationSink& sink, const std::string& file)
    : sink_(&sink),
      file_(&file),
      classifier_(&classifier),
      preparer_(std::move(preparer)),
      total_(reader.header().number_of_points),
      interval_(std::max<std::uint64_t>(progress_interval(total_), 1)),
      stride_(readahead::ItemLayout(preparer_.record_length()).stride) {}

Expected<std::unique_ptr<ClassifiedPoints>, copc::CopcError> ClassifiedPoints::open(
    copc::CopcReader& reader, const PointClassifier& classifier, copc::PointPreparer preparer,
    const ClassificationSink& sink, const std::string& file, std::uint64_t largest) {
  auto chunks = reader.chunk_blocks(copc::LodSelection::All(), copc::BoundsSelection::All());
  if (!chunks) return unexpected(chunks.error());
  std::unique_ptr<ClassifiedPoints> source(
      new ClassifiedPoints(reader, classifier, std::move(preparer), sink, file));
  const las::LasHeader& header = reader.header();
  auto blocks = decode_ahead(
      header, std::move(chunks).value(),
      [&header, &classifier, stride = source->stride_, preparer = source->preparer_](
          unsigned, readahead::DecodedBlock& block) {
        parse_records(block, header, stride, [&](las::Point& point, std::uint8_t* item) {
          classifier.apply(point);
          auto* prepared = new (item) copc::PreparedPoint;
          (void)preparer.prepare(point, *prepared, item + sizeof(copc::PreparedPoint));
        });
      },
      readahead::BlockReader::default_workers(), largest);
  if (blocks) {
    source->items_.emplace(std::move(blocks), source->stride_);
  } else {
    auto points = reader.points(copc::LodSelection::All(), copc::BoundsSelection::All());
    if (!points) return unexpected(points.error());
    source->sequence_.emplace(std::move(points).value());
    source->item_.resize(source->stride_);
  }
  return source;
}

ClassifiedPoints::~ClassifiedPoints() = default;

const std::uint8_t* ClassifiedPoints::take_decoded() {
  const std::uint8_t* item = items_->next();
  if (item == nullptr && items_->failure()) read_error_ = items_->failure()->why;
  return item;
}

const std::uint8_t* ClassifiedPoints::take_in_sequence() {
  auto read = sequence_->next();
  if (!read) {
    read_error_ = read.error().message();
    return nullptr;
  }
  if (!read->has_value()) return nullptr;
  las::Point& point = **read;
  classifier_->apply(point);
  auto* prepared = new (item_.data()) copc::PreparedPoint;
  (void)preparer_.prepare(point, *prepared, item_.data() + sizeof(copc::PreparedPoint));
  return item_.data();
}

copc::PreparedRef ClassifiedPoints::next() {
  if (cancelled_ || read_error_) return {};
  if (processed_ % kCancelCheckPoints == 0 && processed_ != 0 && sink_->is_cancelled()) {
    // Reading the rest of a large input would only delay the answer.
    cancelled_ = true;
    if (items_) items_->stop();
    return {};
  }
  const std::uint8_t* item = items_ ? take_decoded() : take_in_sequence();
  if (item == nullptr) return {};

  ++processed_;
  if (processed_ % interval_ == 0 || processed_ == total_) {
    const double share = static_cast<double>(processed_) / static_cast<double>(total_) * 70.0;
    const auto p = static_cast<std::uint32_t>(share);
    send_progress(
        *sink_, *file_, std::min<std::uint32_t>(25 + p, 95), kStatus,
        "Classifying & writing: " + format_fixed(static_cast<double>(processed_) / 1'000'000.0, 1) +
            "M / " + format_fixed(static_cast<double>(total_) / 1'000'000.0, 1) + "M points");
  }
  return readahead::ItemLayout::ref(item);
}

const copc::PreparedPoint* ClassifiedPoints::peek(std::size_t ahead) const {
  const std::uint8_t* item = items_ ? items_->ahead(ahead) : nullptr;
  return item ? readahead::ItemLayout::ref(item).point : nullptr;
}

Expected<std::string, std::string> classify_copc(ClassificationJob job) {
  const ClassificationSink& sink = *job.sink;
  const std::string& file = job.input_path;
  auto event = [&](std::uint32_t percent, std::string message) {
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

  // The input.
  event(0, "Opening input file...");
  auto input = open_input_file(job.input_path);
  if (!input) return unexpected(std::move(input.error()));
  auto opened = copc::CopcReader::open(std::move(input).value());
  if (!opened) return unexpected("Failed to open COPC file: " + opened.error().message());
  copc::CopcReader reader = std::move(opened).value();
  const las::LasHeader header = reader.header();
  if (header.number_of_points == 0) return unexpected(std::string("File contains no points"));

  // From WGS84 to the file's CRS.
  event(2, "Setting up coordinate projection...");
  auto source = crs::Projection::from_proj4(kWgs84);
  if (!source) {
    return unexpected("Failed to create source projection: " + source.error().debug());
  }
  auto epsg = crs::read_epsg_crs(header);
  if (!epsg) return unexpected("Failed to parse CRS from file: " + epsg.error().debug());
  const std::uint16_t code = epsg->horizontal;
  const auto definition = crs::epsg_definition(code);
  if (!definition) {
    return unexpected("EPSG:" + std::to_string(code) + " not found in " +
                      std::string(crs::EPSG_DEFINITION_TABLE_NAME));
  }
  auto target = crs::Projection::from_proj4(definition->proj4);
  if (!target) {
    return unexpected("Failed to create target projection for EPSG:" + std::to_string(code) + ": " +
                      target.error().debug());
  }
  if (target->is_geographic()) {
    // Every distance of the classification would be taken in degrees.
    return unexpected(
        "Cannot classify a file in a geographic coordinate system (EPSG:" + std::to_string(code) +
        "): pole and wire distances need a projected system in metres or feet");
  }

  // Distances in the file's unit.
  const double unit_factor = linear_unit_factor(header);
  const ClassifyParams params = ClassifyParams::scaled(unit_factor);
  const FileTransform transform = FileTransform::of(header);

  // One read of all the points, once the file is known to be usable: the
  // extent they really have, and proof that every announced point can be
  // read before anything is written.
  auto scanned = scan_points(reader, sink);
  if (!scanned) return unexpected(scanned.error().message(header.number_of_points));
  const las::LasBounds extent = scanned->extent;

  // The model in the file's frame.
  event(5, "Transforming feature coordinates...");
  auto projected = reproject_model(job.model, *source, *target, unit_factor);
  if (!projected) return unexpected(std::move(projected.error()));
  const ProjectedModel& model = *projected;
  const ClassificationCodes codes = job.model.classes;
  // The model in WGS84 is not needed any more; a large one is worth releasing
  // before the file is read.
  { const ClassificationModel released = std::move(job.model); }

  // Cancelled before the poles are looked for?
  if (sink.is_cancelled()) return unexpected(std::string(kCancelled));

  // The pole points.
  event(8, "Phase 1: Classifying poles...");
  PoleVoxelSet poles;
  if (!model.poles.empty()) {
    auto found = classify_poles(reader, model.poles, params, transform, extent, sink);
    if (!found) return unexpected(std::move(found.error()));
    poles = std::move(found).value();
  }
  event(20, "Phase 1 complete: " + std::to_string(poles.size()) + " pole points classified");

  // Cancelled before the wire index is built?
  if (sink.is_cancelled()) return unexpected(std::string(kCancelled));

  // The wire index.
  event(22, "Phase 2: Building wire index...");
  const std::vector<WireSegment> segments = build_model_segments(model, codes, params);
  const double largest_radius =
      std::max({params.wire_radius, params.crossarm_radius, params.guy_wire_radius});
  // Points are only ever looked up inside their extent; cells beyond it would
  // cost memory for the rest of a large network and serve nothing.
  const XyBox clip{extent.min.x, extent.min.y, extent.max.x, extent.max.y};
  const SegmentGrid grid =
      build_segment_grid(segments, kIndexCellDiameters * 2.0 * largest_radius, clip);

  // The classify-and-write pass.
  const std::uint64_t total = header.number_of_points;
  event(25, "Phase 2: Streaming " + std::to_string(total) + " points...");
  auto second_input = open_input_file(job.input_path);
  if (!second_input) return unexpected(std::move(second_input.error()));
  auto reopened = copc::CopcReader::open(std::move(second_input).value());
  if (!reopened) return unexpected(map_reopen_error(reopened.error()));
  copc::CopcReader second = std::move(reopened).value();
  las::LasHeader second_header = second.header();
  // The header tells the points' own extent; the root cube is made from it
  // too, so that a header whose bounds are tighter than its points loses
  // none, with half a grid step each side of an axis flat in every point.
  second_header.bounds = extent;
  const las::LasBounds cube = las::widen_flat_axes(extent, second_header.scale);
  PointClassifier::Refs refs;
  refs.transform = transform;
  refs.poles = &poles;
  refs.codes = codes;
  refs.grid = &grid;
  refs.segments = &segments;
  const PointClassifier classifier(refs);

  Expected<void, copc::CopcError> written;
  std::unique_ptr<ClassifiedPoints> classifying;
  {
    auto writer = copc::CopcWriter::create(staged.take_file(), second_header, cube);
    if (!writer) return unexpected(map_output_file_error(writer.error()));
    // Without a budget the writer would hold every record of the file until
    // it closes; a large survey would not fit in memory.
    writer->set_memory_budget(kWriterMemoryBudget);
    auto opened_points =
        ClassifiedPoints::open(second, classifier, writer->preparer(total), sink, file);
    if (!opened_points) return unexpected(map_point_iterator_error(opened_points.error()));
    classifying = std::move(opened_points).value();
    written = writer->write_prepared(*classifying, total);
    // The writer and its file are released here.
  }

  // The writer has finished a file with part of the points: dropped with
  // `staged` on these returns.
  if (classifying->cancelled()) return unexpected(std::string(kCancelled));
  if (classifying->read_error()) {
    return unexpected(
        damaged_input_message(classifying->processed(), total, *classifying->read_error()));
  }
  // Every point was inside the root cube, which was made from their extent:
  // any refusal by the writer is a failure, never a success with points left
  // out.
  if (!written) return unexpected("Classification write failed: " + written.error().message());
  if (classifying->processed() != total) {
    return unexpected(damaged_input_message(classifying->processed(), total,
                                            "the file yielded " +
                                                std::to_string(classifying->processed()) +
                                                " points on its second reading"));
  }

  // Only a whole result takes the output's name.
  if (auto saved = staged.commit(); !saved) {
    return unexpected("Failed to save output: " + saved.error());
  }
  send_progress(sink, file, 100, "done", std::string("Classification complete"));
  return job.output_path;
}

}  // namespace tvx::classify
