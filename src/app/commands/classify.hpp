#pragma once
// The classification commands.

#include <string>

#include "app/progress.hpp"
#include "app/records.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

// What classify_from_model moves to its classification thread.
struct ClassificationJob {
  ClassificationProgressSink sink;
  std::string input_path;
  std::string output_path;
  ClassificationModel model;
};

// Answers the pipeline's text (the output path) as a JSON string, or an error
// text. The job runs on a thread started with vesko::spawn_guarded_thread, whose
// ThreadFault becomes "Classification thread panicked".
Expected<Json, std::string> classify_from_model(const vesko::AppHandle& app,
                                                VeskoClassifyRequest input);

// Flags the job of input_path as cancelled; answers null or "Failed to set cancel flag".
Expected<Json, std::string> cancel_classification(const std::string& input_path);

}  // namespace tvx::app
