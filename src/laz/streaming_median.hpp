#pragma once
// The streaming median both LAZ coders predict X and Y differences from.

#include <array>
#include <cstdint>

namespace tvx::laz {

// Median of the last five values, kept with the reference coder's
// insertion order (it is part of the prediction, so it must match exactly).
class StreamingMedian5 {
 public:
  void init() {
    values_.fill(0);
    high_ = true;
  }
  int32_t get() const { return values_[2]; }
  void add(int32_t v) {
    auto& a = values_;
    if (high_) {
      if (v < a[2]) {
        a[4] = a[3];
        a[3] = a[2];
        if (v < a[0]) {
          a[2] = a[1];
          a[1] = a[0];
          a[0] = v;
        } else if (v < a[1]) {
          a[2] = a[1];
          a[1] = v;
        } else {
          a[2] = v;
        }
      } else {
        if (v < a[3]) {
          a[4] = a[3];
          a[3] = v;
        } else {
          a[4] = v;
        }
        high_ = false;
      }
    } else {
      if (a[2] < v) {
        a[0] = a[1];
        a[1] = a[2];
        if (a[4] < v) {
          a[2] = a[3];
          a[3] = a[4];
          a[4] = v;
        } else if (a[3] < v) {
          a[2] = a[3];
          a[3] = v;
        } else {
          a[2] = v;
        }
      } else {
        if (a[1] < v) {
          a[0] = a[1];
          a[1] = v;
        } else {
          a[0] = v;
        }
        high_ = true;
      }
    }
  }

 private:
  std::array<int32_t, 5> values_{};
  bool high_ = true;
};

}  // namespace tvx::laz
