#pragma once
// A set of 64-bit cell keys with open addressing: the writer holds one key per
// buffered point, so a node-based set would cost several times the records.

#include <cstdint>
#include <vector>

namespace tvx::copc::detail {

class CellSet {
 public:
  // Returns false when the key was already present.
  bool insert(std::uint64_t key) {
    if (key == kEmpty) {
      const bool was = has_empty_key_;
      has_empty_key_ = true;
      if (!was) ++size_;
      return !was;
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t i = slot_of(key);
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = key;
    ++size_;
    return true;
  }

  bool contains(std::uint64_t key) const {
    if (key == kEmpty) return has_empty_key_;
    if (slots_.empty()) return false;
    std::size_t i = slot_of(key);
    while (slots_[i] != kEmpty) {
      if (slots_[i] == key) return true;
      i = (i + 1) & mask_;
    }
    return false;
  }

  void erase(std::uint64_t key) {
    if (key == kEmpty) {
      if (has_empty_key_) --size_;
      has_empty_key_ = false;
      return;
    }
    if (slots_.empty()) return;
    std::size_t i = slot_of(key);
    while (slots_[i] != key) {
      if (slots_[i] == kEmpty) return;
      i = (i + 1) & mask_;
    }
    // Backward-shift deletion keeps every probe chain unbroken.
    std::size_t hole = i;
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & mask_;
      if (slots_[j] == kEmpty) break;
      const std::size_t home = slot_of(slots_[j]);
      const bool movable = (hole <= j) ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = kEmpty;
    --size_;
  }

  std::size_t size() const { return size_; }

  // Brings the key's first probe slot towards the cache ahead of insert().
  void prefetch(std::uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + slot_of(key));
  }

  void clear() {
    std::vector<std::uint64_t>().swap(slots_);
    mask_ = 0;
    size_ = 0;
    has_empty_key_ = false;
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  std::size_t slot_of(std::uint64_t key) const {
    std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h) & mask_;
  }

  void grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    const std::size_t cap = old.empty() ? 64 : old.size() * 2;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
    for (std::uint64_t k : old) {
      if (k == kEmpty) continue;
      std::size_t i = slot_of(k);
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  bool has_empty_key_ = false;
};

}  // namespace tvx::copc::detail
