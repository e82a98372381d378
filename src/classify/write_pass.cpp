/*
 * Reads the COPC input again, classifies each point and writes it into a new COPC file.
 * ClassifiedPoints lists the reader's chunks and hands them to decode_ahead, whose callback runs
 * on the decoding threads: it parses each record, applies the PointClassifier and builds a
 * PreparedPoint in place in the item. The writer then pulls prepared points in read order through
 * next() and peek(). next() also counts points, reports progress and watches for cancellation.
 * write_classified owns the reader, the writer and the source, and releases the writer at the end
 * of its block. Only then does it check, in order, cancellation, read failure, the writer's result
 * and the point count.
 */
#include "classify/write_pass.hpp"

#include <algorithm>

#include "classify/open_input.hpp"
#include "common/cpu_budget.hpp"
#include "common/number_format.hpp"
#include "copc/writer.hpp"
#include "readahead/item_layout.hpp"

namespace tvx::classify {

namespace {

// Status label sent with every progress report of this pass.
constexpr const char* kStatus = "classifying";

}  // namespace

std::string map_reopen_error(const copc::CopcError& error) {
  return "Failed to reopen COPC file: " + error.message();
}
std::string map_point_iterator_error(const copc::CopcError& error) {
  return "Failed to create point iterator: " + error.message();
}
std::string map_output_file_error(const copc::CopcError& error) {
  return "Failed to create output file: " + error.message();
}

// Aims for about every hundredth of the pass, never more often than every 50,000 points and never
// past the total: 10,000,000 points give 100,000, 1,000,000 give 50,000, 20,000 give 20,000 and 0
// gives 0.
std::uint64_t progress_interval(std::uint64_t total) {
  return std::min(std::max<std::uint64_t>(total / 100, 50'000), total);
}

// A pole voxel match sets the pole code first; a wire corridor found afterwards overrides it, so a
// point in both ends up with the wire's code.
std::uint8_t PointClassifier::classify(const las::Point& p) const {
  std::uint8_t code = p.classification;
  if (!refs_.poles->empty() &&
      refs_.poles->count(raw_coordinate_key(p.x, p.y, p.z, refs_.transform)) != 0) {
    code = refs_.codes.poles;
  }
  const Vec3 at{p.x, p.y, p.z};
  // The callback answers true once a segment's quad holds the point in plan and the point lies
  // strictly within the segment's radius of its axis; a point exactly at the radius distance keeps
  // the code it had.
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
  // An unchanged code is not written back, so a point already carrying a code the setter would
  // refuse keeps it.
  if (code != point.classification) {
    if (!point.set_classification(code)) point.classification = 0;
  }
}

// interval_ is kept at least 1 so that next() never takes a remainder by zero when the header
// counts no points; stride_ is the item size for the preparer's record length.
ClassifiedPoints::ClassifiedPoints(const copc::CopcReader& reader, copc::PointPreparer preparer,
                                   const ClassificationSink& sink, const std::string& file)
    : sink_(&sink),
      file_(&file),
      preparer_(std::move(preparer)),
      total_(reader.header().number_of_points),
      interval_(std::max<std::uint64_t>(progress_interval(total_), 1)),
      stride_(readahead::ItemLayout(preparer_.record_length()).stride) {}

Expected<std::unique_ptr<ClassifiedPoints>, copc::CopcError> ClassifiedPoints::open(
    copc::CopcReader& reader, const PointClassifier& classifier, copc::PointPreparer preparer,
    const ClassificationSink& sink, const std::string& file, std::uint64_t piece) {
  // Listing the chunks first lets a reader failure return before any source or decoding thread
  // exists.
  auto chunks = reader.chunk_blocks(copc::LodSelection::All(), copc::BoundsSelection::All());
  if (!chunks) return unexpected(chunks.error());
  std::unique_ptr<ClassifiedPoints> source(
      new ClassifiedPoints(reader, std::move(preparer), sink, file));
  const las::LasHeader& header = reader.header();
  // The callback captures the stride and the preparer by value, so it reads no member of the
  // source while the decoding threads run.
  auto blocks = decode_ahead(
      header, std::move(chunks).value(),
      [&header, &classifier, stride = source->stride_, preparer = source->preparer_](
          unsigned, readahead::DecodedBlock& block) {
        parse_records(block, header, stride, [&](las::Point& point, std::uint8_t* item) {
          classifier.apply(point);
          // The PreparedPoint is built at the start of the item, and the preparer writes the
          // record's bytes right after it.
          auto* prepared = new (item) copc::PreparedPoint;
          (void)preparer.prepare(point, *prepared, item + sizeof(copc::PreparedPoint));
        });
      },
      decoding_threads(), piece);
  source->items_.emplace(std::move(blocks), source->stride_);
  return source;
}

ClassifiedPoints::~ClassifiedPoints() = default;

copc::PreparedRef ClassifiedPoints::next() {
  // Once cancelled or failed, every later call returns an empty ref.
  if (cancelled_ || read_error_) return {};
  // Cancellation is checked only every kCancelCheckPoints points, and never before the first
  // point.
  if (processed_ % kCancelCheckPoints == 0 && processed_ != 0 && sink_->is_cancelled()) {
    // Reading the rest of a large input would only delay the answer.
    cancelled_ = true;
    items_->stop();
    return {};
  }
  const std::uint8_t* item = items_->next();
  if (item == nullptr) {
    // An exhausted stream with no failure is a normal end; the caller compares processed() with
    // the total.
    if (items_->failure()) read_error_ = items_->failure()->why;
    return {};
  }

  ++processed_;
  // Reports every interval_ points and once more at the last point when the total is not a
  // multiple of it. Progress runs from 25 to 95: 5,000,000 of 10,000,000 points give 35, sent as
  // 60 with the text 5.0M / 10.0M points.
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
  const std::uint8_t* item = items_->ahead(ahead);
  // Null when the stream holds no item that far ahead.
  return item ? readahead::ItemLayout::ref(item).point : nullptr;
}

Expected<void, std::string> write_classified(const std::string& input_path, OutputFile output,
                                             const las::LasBounds& extent,
                                             const PointClassifier& classifier,
                                             const ClassificationSink& sink,
                                             const std::string& file) {
  auto input = open_input_file(input_path);
  if (!input) return unexpected(std::move(input.error()));
  auto reopened = copc::CopcReader::open(std::move(input).value());
  if (!reopened) return unexpected(map_reopen_error(reopened.error()));
  copc::CopcReader reader = std::move(reopened).value();
  las::LasHeader header = reader.header();
  const std::uint64_t total = header.number_of_points;
  // The header tells the points' own extent; the root cube is made from it
  // too, so that a header whose bounds are tighter than its points loses
  // none, with half a grid step each side of an axis flat in every point.
  header.bounds = extent;
  const las::LasBounds cube = las::widen_flat_axes(extent, header.scale);

  Expected<void, copc::CopcError> written;
  std::unique_ptr<ClassifiedPoints> classifying;
  {
    auto writer = copc::CopcWriter::create(std::move(output), header, cube);
    if (!writer) return unexpected(map_output_file_error(writer.error()));
    // Without a budget the writer would hold every record of the file until
    // it closes; a large survey would not fit in memory.
    writer->set_memory_budget(copc::CopcWriter::kPipelineMemoryBudget);
    auto points = ClassifiedPoints::open(reader, classifier, writer->preparer(total), sink, file);
    if (!points) return unexpected(map_point_iterator_error(points.error()));
    classifying = std::move(points).value();
    written = writer->write_prepared(*classifying, total);
    // The writer and its file are released here.
  }

  // The writer has finished a file with part of the points: the caller drops it.
  if (classifying->cancelled()) return unexpected(std::string(kCancelled));
  if (classifying->read_error()) {
    return unexpected(
        damaged_input_message(classifying->processed(), total, *classifying->read_error()));
  }
  // Every point was inside the root cube, which was made from their extent:
  // any refusal by the writer is a failure, never a success with points left
  // out.
  if (!written) return unexpected("Classification write failed: " + written.error().message());
  // Reached when the stream ended without a failure but with a count different from the header's.
  if (classifying->processed() != total) {
    return unexpected(damaged_input_message(classifying->processed(), total,
                                            "the file yielded " +
                                                std::to_string(classifying->processed()) +
                                                " points on its second reading"));
  }
  return {};
}

}  // namespace tvx::classify
