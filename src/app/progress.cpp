/*
 * Sends job progress to the page as events and keeps the two process-wide cancel registries. Each
 * registry holds a cancelled flag per key and the stops of the runs started under it. start,
 * cancel and end go through with_lock, so once the registry is poisoned each of them is refused
 * and answers false.
 */
#include "app/progress.hpp"

#include <vector>

namespace tvx::app {

void ConversionProgressSink::report_conversion(ConversionProgress progress) const {
  // A lost event never stops a job.
  (void)emit_conversion_progress(app_, std::move(progress));
}

void ClassificationProgressSink::report_classification(ClassificationProgress progress) const {
  (void)app_.emit("classification-progress", to_json(progress));
}

Expected<void, vesko::Error> emit_conversion_progress(const vesko::AppHandle& app,
                                                      ConversionProgress progress) {
  return app.emit("conversion-progress", to_json(progress));
}

bool CancelRegistry::start(const std::string& key, std::shared_ptr<RunStop> run) {
  return with_lock([&](Map& flags) {
    // insert_or_assign clears a flag left by an earlier cancel, so a new run starts not cancelled.
    // runs_ is a multimap, so each run under one key keeps its own stop.
    flags.insert_or_assign(key, false);
    if (run) runs_.emplace(key, std::move(run));
  });
}

bool CancelRegistry::cancel(const std::string& key) {
  std::vector<std::shared_ptr<RunStop>> reached;
  const bool done = with_lock([&](Map& flags) {
    // The flag is set even when no run is started, so is_cancelled sees it until the next start
    // clears it.
    flags.insert_or_assign(key, true);
    const auto [first, last] = runs_.equal_range(key);
    for (auto it = first; it != last; ++it) reached.push_back(it->second);
  });
  // The stops are copied out under the lock and called only after it is let go, so a slow stop
  // never holds the mutex.
  for (const auto& run : reached) (void)run->stop();
  return done;
}

bool CancelRegistry::end(const std::string& key, const RunStop* run) {
  return with_lock([&](Map& flags) {
    // The flag is erased whatever `run` is, and erasing an absent key is no error.
    flags.erase(key);
    if (run == nullptr) return;
    const auto [first, last] = runs_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      // Only the entry holding this stop is removed, so other runs under the key still hear its
      // cancels.
      if (it->second.get() == run) {
        runs_.erase(it);
        return;
      }
    }
  });
}

bool CancelRegistry::is_cancelled(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  // The transparent Hash and equal_to<> let find take the string_view without building a
  // std::string.
  auto it = flags_.find(key);
  return it != flags_.end() && it->second;
}

bool CancelRegistry::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

CancelRegistry& CONVERSION_CANCEL_FLAGS() {
  static CancelRegistry registry;
  return registry;
}

CancelRegistry& CLASSIFICATION_CANCEL_FLAGS() {
  static CancelRegistry registry;
  return registry;
}

bool is_classification_cancelled(std::string_view key) {
  return CLASSIFICATION_CANCEL_FLAGS().is_cancelled(key);
}

}  // namespace tvx::app
