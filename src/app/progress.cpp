#include "app/progress.hpp"

namespace tvx::app {

void ConversionProgressSink::report_conversion(ConversionProgress progress) const {
  // A lost event never stops a job.
  (void)emit_conversion_progress(app_, std::move(progress));
}

bool ConversionProgressSink::is_cancelled() const {
  return cancelled_([this] { return CONVERSION_CANCEL_FLAGS().is_cancelled(key_); });
}

void ClassificationProgressSink::report_classification(ClassificationProgress progress) const {
  (void)app_.emit("classification-progress", to_json(progress));
}

bool ClassificationProgressSink::is_cancelled() const {
  return cancelled_([this] { return is_classification_cancelled(key_); });
}

Expected<void, vesko::Error> emit_conversion_progress(const vesko::AppHandle& app,
                                                      ConversionProgress progress) {
  return app.emit("conversion-progress", to_json(progress));
}

bool CancelRegistry::start(const std::string& key) {
  return with_lock([&](Map& flags) { flags.insert_or_assign(key, false); });
}

bool CancelRegistry::cancel(const std::string& key) {
  return with_lock([&](Map& flags) { flags.insert_or_assign(key, true); });
}

bool CancelRegistry::end(const std::string& key) {
  return with_lock([&](Map& flags) { flags.erase(key); });
}

bool CancelRegistry::is_cancelled(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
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
