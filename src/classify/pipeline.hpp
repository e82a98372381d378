#pragma once
// The whole classification of one COPC file: model projection, pole
// detection, the wire index, and the classify-and-write pass into a new file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classify/job.hpp"
#include "classify/params.hpp"
#include "classify/poles.hpp"
#include "classify/wires.hpp"
#include "common/expected.hpp"
#include "common/file.hpp"
#include "copc/reader.hpp"

namespace tvx::classify {

struct ClassificationJob {
  // Every event of the run goes through it; it also answers whether the job
  // was cancelled (for the command's sink: the classification registry).
  std::unique_ptr<const ClassificationSink> sink;
  std::string input_path;  // the job key: `file` of every event
  std::string output_path;
  ClassificationModel model;
};

inline constexpr const char* kCancelled = "Classification cancelled";

// The writer's budget for buffered point records, as for the conversion.
inline constexpr std::uint64_t kWriterMemoryBudget = 134'217'728;

void send_progress(const ClassificationSink& sink, const std::string& file, std::uint32_t percent,
                   const std::string& status, std::optional<std::string> message);

// Error: "Failed to open input: {}".
Expected<InputFile, std::string> open_input_file(const std::string& path);

std::string map_reopen_error(const copc::CopcError& error);
std::string map_point_iterator_error(const copc::CopcError& error);
std::string map_output_file_error(const copc::CopcError& error);

// Whether writing `output` would overwrite `input`: the same file under
// another spelling, through a link or a hard link.
bool names_same_file(const std::string& input, const std::string& output);

// The progress interval of a pass over `total` points.
std::uint64_t progress_interval(std::uint64_t total);

// Hands out every point of the input with its new class code, reporting
// progress as it goes. Stops early, and says so, when the job is cancelled or
// the input cannot be read.
class ClassifyingPoints {
 public:
  struct Refs {
    const ClassificationSink* sink = nullptr;
    const std::string* file = nullptr;
    FileTransform transform;
    const PoleVoxelSet* poles = nullptr;
    ClassificationCodes codes;
    const SegmentGrid* grid = nullptr;
    const std::vector<WireSegment>* segments = nullptr;
  };

  ClassifyingPoints(copc::PointIter points, std::uint64_t total, Refs refs);

  std::optional<las::Point> next();

  // The class code a point gets (its own when no test hits).
  std::uint8_t classify(const las::Point& point) const;

  bool cancelled() const { return cancelled_; }
  const std::optional<copc::CopcError>& read_error() const { return read_error_; }
  std::uint64_t processed() const { return processed_; }

 private:
  copc::PointIter points_;
  std::uint64_t processed_ = 0;
  std::uint64_t interval_ = 1;
  std::uint64_t total_ = 0;
  Refs refs_;
  bool cancelled_ = false;
  std::optional<copc::CopcError> read_error_;
};

// Answers the output path, or an error text.
Expected<std::string, std::string> classify_copc(ClassificationJob job);

}  // namespace tvx::classify
