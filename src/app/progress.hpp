#pragma once
// How long jobs report progress to the page and learn that they were
// cancelled: one sink per pipeline, turning reports into events and answering
// from the two process-wide cancel registries.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/records.hpp"
#include "common/run_stop.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

// Sends "conversion-progress" events; answers cancellation from the job's
// stop, which cancel_conversion reaches through CONVERSION_CANCEL_FLAGS
// (CancelEntry). A stop of the job's own, not the registry's flag: the flag is
// shared by every run of one input, another run's start clears it and the
// first run to end removes it, while a run once cancelled stays so.
class ConversionProgressSink final : public convert::ConversionSink {
 public:
  ConversionProgressSink(vesko::AppHandle app, std::string key,
                         std::shared_ptr<RunStop> stop = std::make_shared<RunStop>())
      : app_(std::move(app)), key_(std::move(key)), stop_(std::move(stop)) {}
  void report_conversion(ConversionProgress progress) const override;
  bool is_cancelled() const override { return stop_->stopped(); }
  RunStop& run_stop() const override { return *stop_; }
  const std::string& key() const { return key_; }

 private:
  vesko::AppHandle app_;
  std::string key_;
  std::shared_ptr<RunStop> stop_;
};

// Sends "classification-progress" events; answers cancellation from the
// job's stop, which cancel_classification reaches through
// CLASSIFICATION_CANCEL_FLAGS, as the conversion's sink does.
class ClassificationProgressSink final : public classify::ClassificationSink {
 public:
  ClassificationProgressSink(vesko::AppHandle app, std::string key,
                             std::shared_ptr<RunStop> stop = std::make_shared<RunStop>())
      : app_(std::move(app)), key_(std::move(key)), stop_(std::move(stop)) {}
  void report_classification(ClassificationProgress progress) const override;
  bool is_cancelled() const override { return stop_->stopped(); }
  RunStop& run_stop() const override { return *stop_; }
  const std::string& key() const { return key_; }

 private:
  vesko::AppHandle app_;
  std::string key_;
  std::shared_ptr<RunStop> stop_;
};

// Sends a record as "conversion-progress" and hands back the framework's result.
Expected<void, vesko::Error> emit_conversion_progress(const vesko::AppHandle& app,
                                                      ConversionProgress progress);

// A map from job key to cancelled flag behind a mutex, and the stops of the
// runs under each key that a cancel of the key reaches. A thread that faults
// while it holds the mutex poisons the registry for good: from then on every
// read answers "not cancelled" and every write is skipped (reported as false).
class CancelRegistry {
 public:
  // key -> not cancelled; and, when given, `run` is stopped by every cancel
  // of the key until end(key, run). False when poisoned (nothing done).
  bool start(const std::string& key, std::shared_ptr<RunStop> run = nullptr);
  // key -> cancelled, and every run started under the key and not ended is
  // stopped (once the mutex is let go: a stop may wait for a run's rename).
  // False when poisoned (nothing done).
  bool cancel(const std::string& key);
  // Removes key, and `run` from the runs that the key's cancels reach. False
  // when poisoned (nothing done).
  bool end(const std::string& key, const RunStop* run = nullptr);
  // The key's flag; false when absent or poisoned. Allocates nothing.
  bool is_cancelled(std::string_view key) const;
  bool poisoned() const;

  // Runs f(map) under the mutex; a fault inside f poisons the registry and
  // goes on unwinding. Answers false without running f when poisoned.
  template <class F>
  bool with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(f)(flags_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, bool, Hash, std::equal_to<>>;

 private:
  using Runs =
      std::unordered_multimap<std::string, std::shared_ptr<RunStop>, Hash, std::equal_to<>>;

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Map flags_;
  Runs runs_;
};

// A job's entry in a registry, with the job's stop: started when made, ended
// by end() or, at the latest, when dropped, so a job whose thread faulted
// leaves no flag behind.
class CancelEntry {
 public:
  CancelEntry(CancelRegistry& registry, std::string key)
      : registry_(&registry), key_(std::move(key)) {
    (void)registry_->start(key_, stop_);
  }
  CancelEntry(const CancelEntry&) = delete;
  CancelEntry& operator=(const CancelEntry&) = delete;
  ~CancelEntry() { end(); }
  // What the job's sink answers from: stopped by the cancels of the key.
  const std::shared_ptr<RunStop>& stop() const { return stop_; }
  void end() {
    if (registry_ != nullptr) (void)std::exchange(registry_, nullptr)->end(key_, stop_.get());
  }

 private:
  CancelRegistry* registry_;
  std::string key_;
  std::shared_ptr<RunStop> stop_ = std::make_shared<RunStop>();
};

// The two process-wide registries, created on first use.
CancelRegistry& CONVERSION_CANCEL_FLAGS();
CancelRegistry& CLASSIFICATION_CANCEL_FLAGS();

bool is_classification_cancelled(std::string_view key);

}  // namespace tvx::app
