#pragma once
// How the long jobs (conversions and classifications) take turns: at most
// long_jobs_at_once() of them run at a time, each holding several cores and
// its own memory; the others wait, in the order they came, and a cancel ends
// a waiting job before it has started.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tvx::app {

class JobSlots {
 public:
  // `limit` answers how many jobs may run at once; asked afresh whenever a
  // job waits, so that a test can choose it (set_usable_cores).
  explicit JobSlots(std::function<std::size_t()> limit);
  JobSlots(const JobSlots&) = delete;
  JobSlots& operator=(const JobSlots&) = delete;

  // A job's turn to run; the slot is free again when it is dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class JobSlots;
    explicit Turn(JobSlots* slots) : slots_(slots) {}
    JobSlots* slots_;
  };

  // Waits until fewer jobs run than the limit and every job that came
  // earlier has had its turn. Answers no turn, at once, when `stop` is
  // requested first.
  std::optional<Turn> wait_turn(std::stop_token stop);

  // The jobs that hold a turn, and those waiting for one.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  void release();

  std::function<std::size_t()> limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t running_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the waiting jobs, in order
  std::uint64_t next_ticket_ = 0;
};

// The process's turns of the conversions and classifications together,
// long_jobs_at_once() at a time; made on first use.
JobSlots& long_job_slots();

}  // namespace tvx::app
