/*
 * stop and save_unless_stopped hold the same mutex. A stop therefore either comes before the
 * save's check and prevents the save, or waits until the save has returned.
 */
#include "common/run_stop.hpp"

namespace tvx {

bool RunStop::stop() {
  std::lock_guard lock(mutex_);
  if (saved_) return false;
  source_.request_stop();
  return true;
}

bool RunStop::save_unless_stopped(const std::function<bool()>& save) {
  std::lock_guard lock(mutex_);
  if (stopped()) return false;
  // saved_ records save's answer, so after a failed save a later stop still succeeds.
  saved_ = save();
  return true;
}

}  // namespace tvx
