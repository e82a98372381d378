#pragma once
// A classification sink for tests that look at what a phase finds, not at
// what it reports: it drops every event and is never cancelled.

#include "classify/job.hpp"

namespace tvx::classify {

class QuietSink final : public ClassificationSink {
 public:
  void report_classification(ClassificationProgress) const override {}
  bool is_cancelled() const override { return false; }
  RunStop& run_stop() const override { return stop_; }

 private:
  mutable RunStop stop_;
};

}  // namespace tvx::classify
