#pragma once
// Whether a run is to stop before it saves its output, because its user
// cancelled it. The run looks at stopped() as it goes; what decides is the
// look it takes together with saving its output (save_unless_stopped): a stop
// made before the save began always prevents it, and one made once the save
// has begun comes too late, which stop() answers.

#include <functional>
#include <mutex>
#include <stop_token>

namespace tvx {

class RunStop {
 public:
  RunStop() = default;
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // Stops the run; waits while its output is being saved. Answers false when
  // the output was saved first (the stop came too late to keep it unsaved).
  bool stop();

  // Whether stop() has been called; a lock-free look, cheap enough for every
  // point a run reads.
  bool stopped() const noexcept { return source_.stop_requested(); }

  // Ends the waits that a stop should end (std::condition_variable_any).
  std::stop_token token() const noexcept { return source_.get_token(); }

  // Runs `save` unless the run is stopped, with every stop() waiting until it
  // has returned; answers false, without running it, when a stop came first.
  // `save` answers whether the output was saved; once it has been, later
  // stops come too late.
  bool save_unless_stopped(const std::function<bool()>& save);

 private:
  std::mutex mutex_;
  std::stop_source source_;
  bool saved_ = false;
};

}  // namespace tvx
