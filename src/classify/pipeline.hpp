#pragma once
// The whole classification of one COPC file, stage by stage: the input and
// its coordinate system, the scan, model projection, pole detection, the wire
// index, and the classify-and-write pass into a new file.

#include <memory>
#include <string>

#include "classify/job.hpp"
#include "classify/open_input.hpp"
#include "classify/write_pass.hpp"
#include "common/expected.hpp"

namespace tvx::classify {

struct ClassificationJob {
  // Every event of the run goes through it; it also answers whether the job
  // was cancelled (for the command's sink: the classification registry).
  std::unique_ptr<const ClassificationSink> sink;
  std::string input_path;  // the job key: `file` of every event
  std::string output_path;
  ClassificationModel model;
};

// Answers the output path, or an error text.
Expected<std::string, std::string> classify_copc(ClassificationJob job);

}  // namespace tvx::classify
