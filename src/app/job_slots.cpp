#include "app/job_slots.hpp"

#include <algorithm>
#include <utility>

#include "common/cpu_budget.hpp"

namespace tvx::app {

JobSlots::JobSlots(std::function<std::size_t()> limit) : limit_(std::move(limit)) {}

JobSlots::Turn::~Turn() {
  if (slots_ != nullptr) slots_->release();
}

JobSlots::Turn& JobSlots::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    if (slots_ != nullptr) slots_->release();
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

std::optional<JobSlots::Turn> JobSlots::wait_turn(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const bool turn = changed_.wait(lock, stop, [&] {
    return queue_.front() == ticket && running_ < std::max<std::size_t>(1, limit_());
  });
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  if (turn) ++running_;
  // The next in line may go now: a slot may still be free, or this job has
  // left the head of the line.
  changed_.notify_all();
  if (!turn) return std::nullopt;
  return Turn(this);
}

void JobSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

std::size_t JobSlots::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t JobSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

JobSlots& long_job_slots() {
  // Never destroyed: a job may still hold a turn while the process exits.
  static JobSlots* slots = new JobSlots([] { return std::size_t{long_jobs_at_once()}; });
  return *slots;
}

}  // namespace tvx::app
