#include "app/commands/classify.hpp"

#include <memory>
#include <stdexcept>

#include "app/job_slots.hpp"
#include "classify/pipeline.hpp"
#include "common/file.hpp"
#include "framework/thread.hpp"

namespace tvx::app {

namespace {

Expected<std::string, std::string> classification_thread_main(classify::ClassificationJob job) {
  return classify::classify_copc(std::move(job));
}

}  // namespace

Expected<Json, std::string> classify_from_model(const vesko::AppHandle& app,
                                                VeskoClassifyRequest input) {
  // The system would take a NUL for the end of the path and use another file.
  if (has_nul(input.input_path)) {
    return unexpected(std::string("Input path contains a NUL character"));
  }
  if (has_nul(input.output_path)) {
    return unexpected(std::string("Output path contains a NUL character"));
  }
  const std::string key = input.input_path;
  // Ends the registry entry however the job ends, a faulted thread included.
  CancelEntry entry(CLASSIFICATION_CANCEL_FLAGS(), key);
  // A job cancelled while it waits for its turn ends without having started.
  const auto turn = long_job_slots().wait_turn(entry.stop()->token());
  if (!turn) return unexpected(std::string(classify::kCancelled));

  ClassificationJob job{ClassificationProgressSink(app, key, entry.stop()),
                        std::move(input.input_path), std::move(input.output_path),
                        std::move(input.model)};
  // The thread body must be copyable; the job moves through a shared box.
  auto box = std::make_shared<classify::ClassificationJob>(classify::ClassificationJob{
      std::make_unique<ClassificationProgressSink>(std::move(job.sink)), std::move(job.input_path),
      std::move(job.output_path), std::move(job.model)});

  vesko::ThreadOptions options;
  auto thread = vesko::spawn_guarded_thread(
      options, [box]() { return classification_thread_main(std::move(*box)); });
  if (!thread) throw std::runtime_error("failed to spawn thread");
  auto result = thread->join();
  if (!result) return unexpected(std::string("Classification thread panicked"));
  entry.end();
  if (!*result) return unexpected(std::move(result->error()));
  return Json(std::move(result->value()));
}

Expected<Json, std::string> cancel_classification(const std::string& input_path) {
  if (!CLASSIFICATION_CANCEL_FLAGS().cancel(input_path)) {
    return unexpected(std::string("Failed to set cancel flag"));
  }
  return Json(nullptr);
}

}  // namespace tvx::app
