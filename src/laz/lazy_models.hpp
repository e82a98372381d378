#pragma once
// Banks of arithmetic models set up on first use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "laz/arithmetic_model.hpp"

namespace tvx::laz {

// A bank of models that are only built and started when first used within a
// chunk: most contexts of the classification, flag and user-data layers never
// see a symbol, whole scanner-channel contexts often stay unused, and chunks
// can be small, so building every model up front cost more than coding a short
// chunk. A model keeps its tables across reset().
class LazyModels {
 public:
  LazyModels(std::size_t count, uint32_t symbols, bool compress)
      : count_(count), symbols_(symbols), compress_(compress) {}
  void reset() { std::fill(ready_.begin(), ready_.end(), uint8_t{0}); }
  // The reference stays valid for the bank's lifetime.
  ArithmeticModel& get(std::size_t i) {
    if (models_.empty()) {
      models_.resize(count_);
      ready_.assign(count_, 0);
    }
    auto& m = models_[i];
    if (!m) m = std::make_unique<ArithmeticModel>(symbols_, compress_);
    if (!ready_[i]) {
      m->init();
      ready_[i] = 1;
    }
    return *m;
  }

 private:
  std::size_t count_;
  uint32_t symbols_;
  bool compress_;
  std::vector<std::unique_ptr<ArithmeticModel>> models_;  // empty until the first use
  std::vector<uint8_t> ready_;
};

}  // namespace tvx::laz
