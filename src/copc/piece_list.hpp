#pragma once
// Values kept in pieces that grow with the list, for what the writer holds per
// node or per thread and cannot bound ahead: the records a node buffers, the
// cells it took, the points that came back to it. A vector doubling its
// storage leaves up to half of it spare and, as it grows, asks for a block the
// size of all it holds and copies into it: for a node of millions of points
// that is tens of megabytes asked for at once, which the heap's holes rarely
// fit, so the heap grows to take it and keeps the hole it leaves. Here, once
// the list is large, a new piece is an eighth of what it holds rounded up to a
// power of two (less than a quarter of it), nothing is copied, and the room
// left spare is less than a quarter of what is held.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <vector>

namespace tvx::copc::detail {

// kFirst: the first piece's size, in values; pieces double up to kDoubling
// values (each as large as the list so far, as a vector's growth would be),
// then are an eighth of the list rounded up to a power of two, but never
// fewer than kDoubling values; a group larger than that gets a piece its size.
template <class T, std::size_t kFirst, std::size_t kDoubling = kFirst>
class PieceList {
 public:
  bool empty() const { return size_ == 0; }
  // Values held.
  std::size_t size() const { return size_; }

  void push_back(const T& value) { append(&value, 1); }
  // Appends `n` values, kept together in one piece.
  void append(const T* values, std::size_t n) {
    // The piece being filled sits in the list itself: appending reads no other
    // memory than the list and the piece's end, which matters when every point
    // placed appends to a node's lists.
    if (current_.capacity() - current_.size() < n) add_piece(n);
    current_.insert(current_.end(), values, values + n);
    size_ += n;
  }

  // Removes the last `n` values (at most size()) and returns them, in their
  // order: the values before them stay where they are.
  std::vector<T> take_tail(std::size_t n) {
    n = std::min(n, size_);
    std::vector<T> out(n);
    std::size_t left = n;
    while (left != 0) {
      if (current_.empty()) {
        current_ = std::move(full_.back());
        full_.pop_back();
      }
      const std::size_t k = std::min(left, current_.size());
      left -= k;
      std::copy(current_.end() - static_cast<std::ptrdiff_t>(k), current_.end(),
                out.begin() + static_cast<std::ptrdiff_t>(left));
      current_.resize(current_.size() - k);
    }
    size_ -= n;
    return out;
  }

  // The values, in order, in pieces that may be read (or reordered) in place.
  std::vector<std::span<T>> pieces() {
    std::vector<std::span<T>> out;
    out.reserve(full_.size() + 1);
    for (auto& piece : full_) {
      if (!piece.empty()) out.emplace_back(piece.data(), piece.size());
    }
    if (!current_.empty()) out.emplace_back(current_.data(), current_.size());
    return out;
  }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& piece : full_) {
      for (const T& v : piece) visit(v);
    }
    for (const T& v : current_) visit(v);
  }

  // The values, in order, in one vector; the list is left empty, each piece
  // let go as soon as it is copied.
  std::vector<T> take() {
    std::vector<T> out;
    if (full_.empty()) {
      out = std::move(current_);
    } else {
      out.reserve(size_);
      for (auto& piece : full_) {
        out.insert(out.end(), piece.begin(), piece.end());
        std::vector<T>().swap(piece);
      }
      out.insert(out.end(), current_.begin(), current_.end());
    }
    clear();
    return out;
  }
  // Empties the list and lets its room go.
  void clear() {
    std::vector<T>().swap(current_);
    std::vector<std::vector<T>>().swap(full_);
    size_ = 0;
  }

 private:
  void add_piece(std::size_t n) {
    // Sizes in powers of two: pieces freed by one list fit the next one's, and
    // the heap does not fray into odd-sized holes over a long run.
    std::size_t values =
        std::bit_ceil(std::max({kFirst, std::min(size_, kDoubling), size_ / 8, std::size_t{1}}));
    if (values < n) values = n;
    if (!current_.empty()) full_.push_back(std::move(current_));
    current_ = std::vector<T>();
    current_.reserve(values);
  }

  std::vector<T> current_;
  std::vector<std::vector<T>> full_;
  std::size_t size_ = 0;
};

}  // namespace tvx::copc::detail
