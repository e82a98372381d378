#pragma once
// What one conversion runs on: the job record handed to the pipeline, and the
// small helpers every phase uses to report progress.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/progress.hpp"
#include "app/records.hpp"

namespace tvx::convert {

using app::ConversionProgress;
using app::CrsOptions;
using app::ProgressSink;

struct ConversionJob {
  // The job's sink; every event of the run goes through it, every cancel
  // check asks it.
  std::unique_ptr<const ProgressSink> sink;
  std::filesystem::path input;
  std::filesystem::path output;
  std::string input_path;   // the job key: `file` of every event
  std::string output_path;  // the result of a successful run
  CrsOptions crs;
};

inline constexpr const char* kCancelled = "Conversion cancelled";

// Why a run ended without its output. A cancellation is told apart by its
// kind, never by its words: an input path may hold any text.
struct RunFailure {
  enum class Kind { Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;

  static RunFailure failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static RunFailure cancelled() { return {Kind::Cancelled, kCancelled}; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
};

// Sends one "converting"-style record through the sink.
inline void report(const ProgressSink& sink, const std::string& file, std::uint32_t percent,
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
