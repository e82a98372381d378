#pragma once
// What one conversion runs on: the job record handed to the pipeline, and the
// small helpers every phase uses to report progress.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/run_stop.hpp"

namespace tvx::convert {

// Payload of "conversion-progress"; written with every key, in this order:
// file, percent, pointsProcessed, totalPoints, status, message.
struct ConversionProgress {
  std::string file;
  std::uint32_t percent = 0;
  std::uint64_t points_processed = 0;
  std::uint64_t total_points = 0;
  std::string status;
  std::optional<std::string> message;
};

// The conversion's CRS options (argument `crs` of convert_file).
struct CrsOptions {
  std::optional<std::uint16_t> source_epsg;
  std::optional<std::uint16_t> target_epsg;
  std::optional<std::uint16_t> vertical_epsg;
  std::optional<std::string> source_wkt;
  std::optional<std::string> target_wkt;
  std::optional<std::string> vertical_wkt;
  std::optional<std::string> source_proj4;
  std::optional<std::string> target_proj4;

  bool operator==(const CrsOptions&) const = default;
};

// Where a conversion reports its progress, and whether its job was cancelled.
class ConversionSink {
 public:
  virtual ~ConversionSink() = default;
  virtual void report_conversion(ConversionProgress progress) const = 0;
  virtual bool is_cancelled() const = 0;
  // The job's stop, which the run's commit asks in one step with its rename,
  // so that a cancel answered before the commit is never missed.
  virtual RunStop& run_stop() const = 0;
};

struct ConversionJob {
  // The job's sink; every event of the run goes through it, every cancel
  // check asks it.
  std::unique_ptr<const ConversionSink> sink;
  std::filesystem::path input;
  std::filesystem::path output;
  std::string input_path;   // the job key: `file` of every event
  std::string output_path;  // the result of a successful run
  CrsOptions crs;
};

// Why a run ended without its output. A cancellation is told apart by its
// kind, never by its words: an input path may hold any text, and a phase's
// error could read like a cancellation.
struct RunFailure {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;

  static RunFailure failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static RunFailure cancelled() { return {Kind::Cancelled, "Conversion cancelled"}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

// Sends one "converting"-style record through the sink.
inline void report(const ConversionSink& sink, const std::string& file, std::uint32_t percent,
                   std::uint64_t processed, std::uint64_t total, const char* status,
                   std::optional<std::string> message) {
  ConversionProgress p;
  p.file = file;
  p.percent = percent;
  p.points_processed = processed;
  p.total_points = total;
  p.status = status;
  p.message = std::move(message);
  sink.report_conversion(std::move(p));
}

}  // namespace tvx::convert
