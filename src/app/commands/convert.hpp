#pragma once
// The conversion commands.

#include <filesystem>
#include <optional>
#include <string>

#include "app/progress.hpp"
#include "app/records.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

// What convert_file moves to its conversion thread.
struct ConversionJob {
  ConversionProgressSink sink;
  std::filesystem::path input;
  std::filesystem::path output;
  std::string input_path;   // the job key, sent as `file` in every event
  std::string output_path;  // returned by the pipeline on success
  CrsOptions crs;
};

// Answers the output path as a JSON string, or an error text. The job runs on
// a thread of its own started with vesko::spawn_guarded_thread (2 MiB stack),
// so that a fault in the pipeline ends only that thread and reaches the
// command as ThreadFault ("Conversion thread panicked").
Expected<Json, std::string> convert_file(const vesko::AppHandle& app, const std::string& input_path,
                                         const std::optional<std::string>& output_path,
                                         const std::optional<CrsOptions>& crs);

// Flags the job of input_path as cancelled; answers null or "Failed to set cancel flag".
Expected<Json, std::string> cancel_conversion(const std::string& input_path);

}  // namespace tvx::app
