#pragma once
// Banks of arithmetic models set up on first use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "laz/arithmetic_model.hpp"

namespace tvx::laz {

// A bank of models that are only set up when first used within a chunk:
// most contexts of the classification, flag and user-data layers never see
// a symbol, and chunks can be small.
class LazyModels {
 public:
  LazyModels(std::size_t count, uint32_t symbols, bool compress)
      : models_(count, ArithmeticModel(symbols, compress)), ready_(count, 0) {}
  void reset() { std::fill(ready_.begin(), ready_.end(), uint8_t{0}); }
  ArithmeticModel& get(std::size_t i) {
    if (!ready_[i]) {
      models_[i].init();
      ready_[i] = 1;
    }
    return models_[i];
  }

 private:
  std::vector<ArithmeticModel> models_;
  std::vector<uint8_t> ready_;
};

}  // namespace tvx::laz
