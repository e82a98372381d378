#pragma once
// A set of 64-bit cell keys with open addressing: the writer holds one key per
// buffered point, so a node-based set would cost several times the records.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tvx::copc::detail {

// Zero-filled 64-bit words for tables read at random: large ones come straight
// from the system, asking for huge pages, since every lookup would otherwise also
// miss the address translation cache. Pages are only made resident when touched.
class WordTable {
 public:
  WordTable() = default;
  explicit WordTable(std::size_t words) : words_(words) {
    if (words == 0) return;
    bytes_ = words * sizeof(std::uint64_t);
    if (bytes_ >= kHuge) {
      bytes_ = (bytes_ + kHuge - 1) / kHuge * kHuge;
      void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      (void)::madvise(p, bytes_, MADV_HUGEPAGE);
#endif
      data_ = static_cast<std::uint64_t*>(p);
      mapped_ = true;
    } else {
      data_ = new std::uint64_t[words]();
    }
  }
  WordTable(WordTable&& o) noexcept { *this = std::move(o); }
  WordTable& operator=(WordTable&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      words_ = std::exchange(o.words_, 0);
      bytes_ = std::exchange(o.bytes_, 0);
      mapped_ = std::exchange(o.mapped_, false);
    }
    return *this;
  }
  WordTable(const WordTable&) = delete;
  WordTable& operator=(const WordTable&) = delete;
  ~WordTable() { release(); }

  std::uint64_t* data() { return data_; }
  const std::uint64_t* data() const { return data_; }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint64_t& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return words_; }
  bool empty() const { return words_ == 0; }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  void release() {
    if (!data_) return;
    if (mapped_) {
      ::munmap(data_, bytes_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    words_ = bytes_ = 0;
    mapped_ = false;
  }
  std::uint64_t* data_ = nullptr;
  std::size_t words_ = 0;
  std::size_t bytes_ = 0;
  bool mapped_ = false;
};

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

  // Gives back room when at most an eighth of it is used: a level whose cells
  // were mostly freed by a flush would otherwise keep the table of its fullest
  // moment for the rest of the run.
  void shrink() {
    if (slots_.size() <= kSmallest || (size_ + 1) * 8 > slots_.size()) return;
    std::size_t cap = kSmallest;
    while ((size_ + 1) * 2 > cap) cap *= 2;  // half full at most
    rehash(cap);
  }

  void clear() {
    slots_ = WordTable();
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

  static constexpr std::size_t kSmallest = 64;

  void grow() { rehash(slots_.empty() ? kSmallest : slots_.size() * 2); }

  void rehash(std::size_t cap) {
    WordTable old = std::move(slots_);
    slots_ = WordTable(cap);
    std::memset(slots_.data(), 0xFF, cap * sizeof(std::uint64_t));
    mask_ = cap - 1;
    for (std::size_t j = 0; j < old.size(); ++j) {
      const std::uint64_t k = old[j];
      if (k == kEmpty) continue;
      std::size_t i = slot_of(k);
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = k;
    }
  }

  WordTable slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  bool has_empty_key_ = false;
};

}  // namespace tvx::copc::detail
