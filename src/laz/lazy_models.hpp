#pragma once
// Banks of arithmetic models set up on first use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "laz/arithmetic_model.hpp"

namespace tvx::laz {

// A bank of models that are only built and started when first used within a
// chunk: most contexts of the classification, flag and user-data layers never
// see a symbol, and chunks can be small, so building all of them up front cost
// more than coding a short chunk. A model keeps its tables across reset().
class LazyModels {
 public:
  LazyModels(std::size_t count, uint32_t symbols, bool compress)
      : symbols_(symbols), compress_(compress), slot_(count, 0) {}
  void reset() { std::fill(ready_.begin(), ready_.end(), uint8_t{0}); }
  // The reference stays valid for the bank's lifetime (a deque does not move
  // its elements when it grows).
  ArithmeticModel& get(std::size_t i) {
    uint32_t s = slot_[i];
    if (s == 0) {
      models_.emplace_back(symbols_, compress_);
      ready_.push_back(0);
      s = slot_[i] = static_cast<uint32_t>(models_.size());
    }
    ArithmeticModel& m = models_[s - 1];
    if (!ready_[s - 1]) {
      m.init();
      ready_[s - 1] = 1;
    }
    return m;
  }

 private:
  uint32_t symbols_;
  bool compress_;
  std::vector<uint32_t> slot_;  // 1 + the model's place in models_; 0 while unused
  std::deque<ArithmeticModel> models_;
  std::vector<uint8_t> ready_;
};

}  // namespace tvx::laz
