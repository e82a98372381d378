#include "laz/arithmetic_model.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tvx::laz {

namespace {

struct FreshModel {
  std::vector<uint16_t> storage;
  uint32_t total_count = 0;
};

// The tables of a model right after its start, built once per (symbol count,
// side) for the whole process and never freed, so the pointers handed out stay
// valid. `build` fills a model's own tables when the pair is new.
template <typename Build>
const FreshModel& fresh_model(uint32_t symbols, bool compress, Build build) {
  static std::mutex mutex;
  static auto* models = new std::unordered_map<uint32_t, FreshModel>();
  const std::lock_guard lock(mutex);
  auto [it, added] = models->try_emplace(symbols * 2 + (compress ? 1 : 0));
  if (added) it->second = build();
  return it->second;
}

}  // namespace

ArithmeticModel::ArithmeticModel(uint32_t symbols_, bool compress_)
    : symbols(symbols_), compress(compress_) {}

ArithmeticModel::ArithmeticModel(const ArithmeticModel& other) { *this = other; }

ArithmeticModel& ArithmeticModel::operator=(const ArithmeticModel& other) {
  if (this != &other) {
    copy_scalars(other);
    storage = other.storage;
    rebind();
  }
  return *this;
}

ArithmeticModel::ArithmeticModel(ArithmeticModel&& other) noexcept { *this = std::move(other); }

ArithmeticModel& ArithmeticModel::operator=(ArithmeticModel&& other) noexcept {
  if (this != &other) {
    copy_scalars(other);
    storage = std::move(other.storage);
    other.storage.clear();
    other.rebind();
    rebind();
  }
  return *this;
}

void ArithmeticModel::copy_scalars(const ArithmeticModel& other) {
  symbols = other.symbols;
  compress = other.compress;
  last_symbol = other.last_symbol;
  total_count = other.total_count;
  update_cycle = other.update_cycle;
  symbols_until_update = other.symbols_until_update;
  table_size = other.table_size;
  table_shift = other.table_shift;
  fresh_ = other.fresh_;
  fresh_total_count_ = other.fresh_total_count_;
}

// The three tables live in one allocation; pointers are re-derived after a copy or move.
void ArithmeticModel::rebind() {
  if (storage.empty()) {
    distribution = symbol_count = decoder_table = nullptr;
    return;
  }
  distribution = storage.data();
  symbol_count = distribution + symbols;
  decoder_table = table_size ? distribution + 2 * symbols : nullptr;
}

void ArithmeticModel::init() {
  if (storage.empty()) {
    // Callers only build models with 2..2048 symbols; clamp so a bad count
    // can never index outside the tables.
    symbols = std::clamp<uint32_t>(symbols, 2, 1U << 11);
    last_symbol = symbols - 1;
    std::size_t size;
    if (!compress && symbols > 2) {
      // The table is the decoder's own index into the distribution and not
      // part of the format. Twice as many slots as symbols leaves most slots
      // inside one symbol, so the search after the lookup rarely runs.
      uint32_t table_bits = 3;
      while ((1U << table_bits) < 2 * symbols) ++table_bits;
      table_size = 1U << table_bits;
      table_shift = kDmLengthShift - table_bits;
      // Two slots beyond the table's own end take update()'s fixed-width
      // writes past the last symbol.
      size = 2 * symbols + table_size + 2 + 2;
    } else {
      table_size = table_shift = 0;
      size = 2 * symbols;
    }
    // Decoders are built per chunk and chunks can be short, so a model's
    // first start copies the shared fresh tables rather than zeroing and
    // computing its own (which costs a full pass over every symbol).
    const FreshModel& fresh = fresh_model(symbols, compress, [&] {
      storage.assign(size, 0);
      rebind();
      fill_counts();
      return FreshModel{storage, total_count};
    });
    fresh_ = fresh.storage.data();
    fresh_total_count_ = fresh.total_count;
    storage.assign(fresh_, fresh_ + size);
    rebind();
  } else {
    std::memcpy(storage.data(), fresh_, storage.size() * sizeof(uint16_t));
  }
  total_count = fresh_total_count_;
  symbols_until_update = update_cycle = (symbols + 6) >> 1;
}

void ArithmeticModel::fill_counts() {
  total_count = 0;
  update_cycle = symbols;
  for (uint32_t k = 0; k < symbols; ++k) symbol_count[k] = 1;
  update();
  symbols_until_update = update_cycle = (symbols + 6) >> 1;
}

void ArithmeticModel::update() {
  if ((total_count += update_cycle) > kDmMaxCount) {
    total_count = 0;
    for (uint32_t n = 0; n < symbols; ++n) {
      symbol_count[n] = static_cast<uint16_t>((symbol_count[n] + 1) >> 1);
      total_count += symbol_count[n];
    }
  }
  uint32_t sum = 0;
  uint32_t s = 0;
  const uint32_t scale = 0x80000000U / total_count;
  if (compress || table_size == 0) {
    for (uint32_t k = 0; k < symbols; ++k) {
      distribution[k] = static_cast<uint16_t>((scale * sum) >> (31 - kDmLengthShift));
      sum += symbol_count[k];
    }
  } else {
    for (uint32_t k = 0; k < symbols; ++k) {
      distribution[k] = static_cast<uint16_t>((scale * sum) >> (31 - kDmLengthShift));
      sum += symbol_count[k];
      // Slots s+1..w belong to symbol k-1. Four are written whether due or
      // not (the next symbol overwrites the extra ones), so only symbols
      // spanning more slots take the loop, whose length is hard to predict.
      const uint32_t w = distribution[k] >> table_shift;
      const auto below = static_cast<uint16_t>(k - 1);
      uint16_t* slot = decoder_table + s + 1;
      slot[0] = slot[1] = slot[2] = slot[3] = below;
      for (uint32_t j = s + 5; j <= w; ++j) decoder_table[j] = below;
      s = w;
    }
    decoder_table[0] = 0;
    while (s <= table_size) decoder_table[++s] = static_cast<uint16_t>(symbols - 1);
  }
  update_cycle = (5 * update_cycle) >> 2;
  const uint32_t max_cycle = (symbols + 6) << 3;
  if (update_cycle > max_cycle) update_cycle = max_cycle;
  symbols_until_update = update_cycle;
}

void ArithmeticBitModel::update() {
  if ((bit_count += update_cycle) > kBmMaxCount) {
    bit_count = (bit_count + 1) >> 1;
    bit_0_count = (bit_0_count + 1) >> 1;
    if (bit_0_count == bit_count) ++bit_count;
  }
  const uint32_t scale = 0x80000000U / bit_count;
  bit_0_prob = (bit_0_count * scale) >> (31 - kBmLengthShift);
  update_cycle = (5 * update_cycle) >> 2;
  if (update_cycle > 64) update_cycle = 64;
  bits_until_update = update_cycle;
}

}  // namespace tvx::laz
