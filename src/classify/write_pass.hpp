#pragma once
// The last stage of a classification: every point of the file read again,
// classified, and written into a new COPC file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classify/job.hpp"
#include "classify/params.hpp"
#include "classify/poles.hpp"
#include "classify/scan.hpp"
#include "classify/wires.hpp"
#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/prepared_point.hpp"
#include "copc/reader.hpp"
#include "las/header.hpp"
#include "readahead/item_stream.hpp"

namespace tvx::classify {

std::string map_reopen_error(const copc::CopcError& error);
std::string map_point_iterator_error(const copc::CopcError& error);
std::string map_output_file_error(const copc::CopcError& error);

// The progress interval of a pass over `total` points.
std::uint64_t progress_interval(std::uint64_t total);

// The class code a point gets: its own, unless it is a pole point or lies in
// a wire's corridor. Only reads what it refers to: any number of threads may
// classify at once.
class PointClassifier {
 public:
  struct Refs {
    FileTransform transform;
    const PoleVoxelSet* poles = nullptr;
    ClassificationCodes codes;
    const SegmentGrid* grid = nullptr;
    const std::vector<WireSegment>* segments = nullptr;
  };
  explicit PointClassifier(Refs refs) : refs_(refs) {}

  std::uint8_t classify(const las::Point& point) const;
  // The point with its class code set (overlap, 12, is a flag of the point in
  // the newer formats, not a class: a point given 12 gets 0).
  void apply(las::Point& point) const;

 private:
  Refs refs_;
};

// Hands out every point of the input with its new class code, made ready for
// the writer: chunks are decoded, classified and prepared on several threads
// ahead (large nodes in pieces) and taken in read order, progress reported as
// each point is taken.
// Stops early, and says so, when the job is cancelled or a chunk cannot be
// read (every point before the one that failed is handed out first).
class ClassifiedPoints final : public copc::PreparedSource {
 public:
  // Every point of `reader`, which must outlive the source and stay where it
  // is, as must `classifier`. Nodes of more than `piece` points are decoded
  // and handed on in pieces of at most that many.
  static Expected<std::unique_ptr<ClassifiedPoints>, copc::CopcError> open(
      copc::CopcReader& reader, const PointClassifier& classifier, copc::PointPreparer preparer,
      const ClassificationSink& sink, const std::string& file, std::uint64_t piece = kPiecePoints);
  ~ClassifiedPoints() override;

  copc::PreparedRef next() override;
  const copc::PreparedPoint* peek(std::size_t ahead) const override;

  bool cancelled() const { return cancelled_; }
  // Why the input could not be read whole, once a point failed.
  const std::optional<std::string>& read_error() const { return read_error_; }
  std::uint64_t processed() const { return processed_; }

 private:
  ClassifiedPoints(const copc::CopcReader& reader, copc::PointPreparer preparer,
                   const ClassificationSink& sink, const std::string& file);

  const ClassificationSink* sink_;
  const std::string* file_;
  copc::PointPreparer preparer_;
  std::uint64_t total_ = 0;
  std::uint64_t interval_ = 1;
  std::size_t stride_ = 0;
  std::optional<readahead::ItemStream> items_;  // set by open()
  std::uint64_t processed_ = 0;
  bool cancelled_ = false;
  std::optional<std::string> read_error_;
};

// The classify-and-write pass: every point of the COPC file at `input_path`,
// read again through a reader of its own, classified into `output`, whose
// header and root cube are made from `extent`, the points' own. Fails when
// the job is cancelled, when the input no longer yields every point, or when
// the writer refuses; `output` then holds no whole result.
Expected<void, std::string> write_classified(const std::string& input_path, OutputFile output,
                                             const las::LasBounds& extent,
                                             const PointClassifier& classifier,
                                             const ClassificationSink& sink,
                                             const std::string& file);

}  // namespace tvx::classify
