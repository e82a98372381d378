#pragma once
// How long jobs report progress to the page and learn that they were
// cancelled: one sink per pipeline, turning reports into events and answering
// from the two process-wide cancel registries.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/records.hpp"
#include "framework/vesko.hpp"

namespace tvx::app {

// One job's memory of its cancel. The registry's entry is shared by every
// run of the same input: another run's start sets it back to "not
// cancelled" and the first run to end removes it. A run that has once been
// told it was cancelled stays cancelled, whatever the entry says later.
class CancelSeen {
 public:
  CancelSeen() = default;
  // A sink moved to its job's thread takes what it has seen along.
  CancelSeen(const CancelSeen& other) : seen_(other.seen_.load(std::memory_order_relaxed)) {}
  CancelSeen& operator=(const CancelSeen& other) {
    seen_.store(other.seen_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Whether the job was cancelled: once `read()` has answered true, true.
  template <class Read>
  bool operator()(Read&& read) const {
    if (seen_.load(std::memory_order_relaxed)) return true;
    if (!std::forward<Read>(read)()) return false;
    seen_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  mutable std::atomic<bool> seen_{false};
};

// Sends "conversion-progress" events; answers cancellation from
// CONVERSION_CANCEL_FLAGS.
class ConversionProgressSink final : public convert::ConversionSink {
 public:
  ConversionProgressSink(vesko::AppHandle app, std::string key)
      : app_(std::move(app)), key_(std::move(key)) {}
  void report_conversion(ConversionProgress progress) const override;
  bool is_cancelled() const override;
  const std::string& key() const { return key_; }

 private:
  vesko::AppHandle app_;
  std::string key_;
  CancelSeen cancelled_;
};

// Sends "classification-progress" events; answers cancellation from
// CLASSIFICATION_CANCEL_FLAGS.
class ClassificationProgressSink final : public classify::ClassificationSink {
 public:
  ClassificationProgressSink(vesko::AppHandle app, std::string key)
      : app_(std::move(app)), key_(std::move(key)) {}
  void report_classification(ClassificationProgress progress) const override;
  bool is_cancelled() const override;
  const std::string& key() const { return key_; }

 private:
  vesko::AppHandle app_;
  std::string key_;
  CancelSeen cancelled_;
};

// Sends a record as "conversion-progress" and hands back the framework's result.
Expected<void, vesko::Error> emit_conversion_progress(const vesko::AppHandle& app,
                                                      ConversionProgress progress);

// A map from job key to cancelled flag behind a mutex. A thread that faults
// while it holds the mutex poisons the registry for good: from then on every
// read answers "not cancelled" and every write is skipped (reported as false).
class CancelRegistry {
 public:
  // key -> not cancelled. False when poisoned (nothing done).
  bool start(const std::string& key);
  // key -> cancelled. False when poisoned (nothing done).
  bool cancel(const std::string& key);
  // Removes key. False when poisoned (nothing done).
  bool end(const std::string& key);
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
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Map flags_;
};

// A job's entry in a registry: started when made, ended by end() or, at the
// latest, when dropped, so a job whose thread faulted leaves no flag behind.
class CancelEntry {
 public:
  CancelEntry(CancelRegistry& registry, std::string key)
      : registry_(&registry), key_(std::move(key)) {
    (void)registry_->start(key_);
  }
  CancelEntry(const CancelEntry&) = delete;
  CancelEntry& operator=(const CancelEntry&) = delete;
  ~CancelEntry() { end(); }
  void end() {
    if (registry_ != nullptr) (void)std::exchange(registry_, nullptr)->end(key_);
  }

 private:
  CancelRegistry* registry_;
  std::string key_;
};

// The two process-wide registries, created on first use.
CancelRegistry& CONVERSION_CANCEL_FLAGS();
CancelRegistry& CLASSIFICATION_CANCEL_FLAGS();

bool is_classification_cancelled(std::string_view key);

}  // namespace tvx::app
