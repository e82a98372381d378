#pragma once
// Adaptive probability models of the LASzip range coder. Both sides of the
// coder must update them identically, so the update schedule and the
// rounding below are part of the file format.

#include <cstdint>
#include <vector>

namespace tvx::laz {

inline constexpr uint32_t kAcMinLength = 0x01000000U;
inline constexpr uint32_t kAcMaxLength = 0xFFFFFFFFU;
inline constexpr uint32_t kBmLengthShift = 13;
inline constexpr uint32_t kBmMaxCount = 1U << kBmLengthShift;
inline constexpr uint32_t kDmLengthShift = 15;
inline constexpr uint32_t kDmMaxCount = 1U << kDmLengthShift;

// A model over `symbols` symbols (2..2048). Tables are allocated on first
// init(); a decoding model over more than 2 symbols also keeps a lookup table
// that narrows the symbol search.
class ArithmeticModel {
 public:
  ArithmeticModel(uint32_t symbols, bool compress);
  // (Re)starts the model with all counts at one.
  void init();
  void update();

  uint32_t symbols;
  bool compress;
  uint32_t last_symbol = 0;
  uint32_t total_count = 0;
  uint32_t update_cycle = 0;
  uint32_t symbols_until_update = 0;
  uint32_t table_size = 0;
  uint32_t table_shift = 0;
  // Interval starts (below 2^15), symbol counts (below 2^16: they are halved
  // once their total passes 2^15, and at most (symbols + 6) * 8 symbols come
  // between two updates) and the decoder's table all fit 16 bits, in one
  // allocation; the small tables keep more models in the first-level cache.
  std::vector<uint16_t> storage;
  uint16_t* distribution = nullptr;
  uint16_t* symbol_count = nullptr;
  uint16_t* decoder_table = nullptr;

  ArithmeticModel(const ArithmeticModel& other);
  ArithmeticModel& operator=(const ArithmeticModel& other);
  ArithmeticModel(ArithmeticModel&& other) noexcept;
  ArithmeticModel& operator=(ArithmeticModel&& other) noexcept;

 private:
  // Everything but the tables, which copy and move hand over differently.
  void copy_scalars(const ArithmeticModel& other);
  void rebind();
  void fill_counts();

  // The tables right after init(), shared by all models
  // of this size and kind: every start copies them instead of recomputing.
  const uint16_t* fresh_ = nullptr;
  uint32_t fresh_total_count_ = 0;
};

class ArithmeticBitModel {
 public:
  ArithmeticBitModel() { init(); }
  void init() {
    bit_0_count = 1;
    bit_count = 2;
    bit_0_prob = 1U << (kBmLengthShift - 1);
    update_cycle = bits_until_update = 4;
  }
  void update();

  uint32_t update_cycle = 0;
  uint32_t bits_until_update = 0;
  uint32_t bit_0_prob = 0;
  uint32_t bit_0_count = 0;
  uint32_t bit_count = 0;
};

}  // namespace tvx::laz
