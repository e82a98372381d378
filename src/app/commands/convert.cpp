/*
 * Converts one point-cloud file to COPC on a guarded thread of its own, and lets another call
 * cancel that run by its input path. convert_file rejects bad paths, opens a cancel entry keyed on
 * the input path, waits for a long-job turn that the entry's stop token can abandon, then runs
 * convert_to_copc on the spawned thread and joins it. Once the entry is ended it sends one final
 * progress event ("done", "error" or "cancelled") and answers. cancel_conversion sets the flag in
 * the same registry, so it only reaches a run whose entry is open. default_output_path supplies
 * the output when none is given.
 */
#include "app/commands/convert.hpp"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "app/job_slots.hpp"
#include "common/file.hpp"
#include "convert/pipeline.hpp"
#include "framework/thread.hpp"

namespace tvx::app {

// Worked cases: "/scans/site.copc.las" has stem "site.copc", loses ".copc" and becomes
// "/scans/site.copc.laz"; "/scans/A.COPC.laz" keeps "A.COPC" because the comparison is
// case-sensitive, giving "/scans/A.COPC.copc.laz".
std::filesystem::path default_output_path(const std::filesystem::path& input) {
  const std::filesystem::path name = input.filename();
  std::string stem;
  // A filename of "." or "..", or an empty one as for "/", leaves the stem empty, so "/scans/.."
  // yields "/scans/.copc.laz".
  if (!name.empty() && name != "." && name != "..") stem = name.stem().string();
  const std::string suffix = ".copc";
  if (stem.size() >= suffix.size() &&
      stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
    stem.resize(stem.size() - suffix.size());
  }
  // A root path such as "/" has no relative part, so the input itself is the directory, giving
  // "/.copc.laz".
  std::filesystem::path dir = input.has_relative_path() ? input.parent_path() : input;
  return dir / (stem + ".copc.laz");
}

Expected<Json, std::string> convert_file(const vesko::AppHandle& app, const std::string& input_path,
                                         const std::optional<std::string>& output_path,
                                         const std::optional<CrsOptions>& crs) {
  // The system would take a NUL for the end of the path and use another file.
  if (has_nul(input_path)) return unexpected(std::string("Input path contains a NUL character"));
  if (output_path && has_nul(*output_path)) {
    return unexpected(std::string("Output path contains a NUL character"));
  }
  const std::filesystem::path input(input_path);
  std::error_code ec;
  const auto status = std::filesystem::status(input, ec);
  if (ec || !std::filesystem::exists(status)) return unexpected("File not found: " + input_path);
  // A directory has no points, and a FIFO or device could block or never end.
  if (!std::filesystem::is_regular_file(status)) {
    return unexpected("Not a regular file: " + input_path);
  }

  const std::filesystem::path output =
      output_path ? std::filesystem::path(*output_path) : default_output_path(input);
  // A given output path is reported exactly as the caller spelled it, not as the path object
  // prints it.
  const std::string output_text = output_path ? *output_path : output.string();

  // Ends the registry entry however the job ends, a faulted thread included.
  CancelEntry entry(CONVERSION_CANCEL_FLAGS(), input_path);

  vesko::AppHandle final_app = app;
  // The result starts as "cancelled", so a job whose wait for a turn is stopped ends with that
  // status without running.
  Expected<std::string, convert::RunFailure> result = unexpected(convert::RunFailure::cancelled());
  // A job cancelled while it waits for its turn ends without having started:
  // its only event is the final "cancelled" one.
  if (auto turn = long_job_slots().wait_turn(entry.stop()->token())) {
    ConversionJob job{std::make_unique<ConversionProgressSink>(app, input_path, entry.stop()),
                      input,
                      output,
                      input_path,
                      output_text,
                      crs.value_or(CrsOptions{})};

    auto thread = vesko::spawn_guarded_thread(
        vesko::ThreadOptions{}, [job = std::make_shared<ConversionJob>(std::move(job))]() mutable {
          return convert::convert_to_copc(std::move(*job));
        });
    if (!thread) throw std::runtime_error("failed to spawn thread");
    auto joined = thread->join();
    // A faulted thread answers here, before any final progress event is sent.
    if (!joined) return unexpected(std::string("Conversion thread panicked"));
    result = std::move(*joined);
  }
  // The entry ends before the final event goes out, whatever the result.
  entry.end();

  ConversionProgress last;
  last.file = input_path;
  if (!result) {
    last.percent = 0;
    // Only a failure marked as cancelled reports "cancelled"; every other failure reports "error",
    // both with percent 0.
    last.status = result.error().is_cancelled() ? "cancelled" : "error";
    last.message = result.error().message;
    (void)emit_conversion_progress(final_app, std::move(last));
    return unexpected(std::move(result.error().message));
  }
  last.percent = 100;
  last.status = "done";
  last.message = "Saved to " + *result;
  (void)emit_conversion_progress(final_app, std::move(last));
  return Json(*result);
}

Expected<Json, std::string> cancel_conversion(const std::string& input_path) {
  // A false answer from the registry is the only way this command fails.
  if (!CONVERSION_CANCEL_FLAGS().cancel(input_path)) {
    return unexpected(std::string("Failed to set cancel flag"));
  }
  return Json(nullptr);
}

}  // namespace tvx::app
