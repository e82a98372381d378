#pragma once
// The raw records a node holds until its chunk is made, kept in pieces that
// grow with the node: a vector doubling its storage leaves up to half of it
// spare, and across thousands of nodes under the memory budget that is a third
// more memory than the records themselves. A new piece is an eighth of what the
// node holds (at least kMinPiece bytes), so the spare room stays a small share.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tvx::copc::detail {

class RecordBuffer {
 public:
  static constexpr std::size_t kMinPiece = 1024;

  bool empty() const { return size_ == 0; }
  // Bytes held.
  std::size_t size() const { return size_; }

  void append(const std::uint8_t* record, std::size_t length) {
    // The piece being filled sits in the buffer itself: appending reads no
    // other memory than the node's data and the piece's end.
    if (current_.capacity() - current_.size() < length) add_piece(length);
    current_.insert(current_.end(), record, record + length);
    size_ += length;
  }

  // The records, in their order, in one piece; the buffer is left empty. Each
  // piece is let go as soon as it is copied.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out;
    if (full_.empty()) {
      out = std::move(current_);
    } else {
      out.reserve(size_);
      for (auto& piece : full_) {
        out.insert(out.end(), piece.begin(), piece.end());
        std::vector<std::uint8_t>().swap(piece);
      }
      out.insert(out.end(), current_.begin(), current_.end());
    }
    *this = RecordBuffer();
    return out;
  }

  // Removes the last `bytes` bytes (at most size()) and returns them, in
  // their order: a few records at the end can be rewritten without moving
  // the rest of a large node.
  std::vector<std::uint8_t> take_tail(std::size_t bytes) {
    bytes = std::min(bytes, size_);
    std::vector<std::uint8_t> out(bytes);
    std::size_t left = bytes;
    while (left != 0) {
      if (current_.empty()) {
        current_ = std::move(full_.back());
        full_.pop_back();
      }
      const std::size_t n = std::min(left, current_.size());
      left -= n;
      std::copy(current_.end() - static_cast<std::ptrdiff_t>(n), current_.end(),
                out.begin() + static_cast<std::ptrdiff_t>(left));
      current_.resize(current_.size() - n);
    }
    size_ -= bytes;
    return out;
  }

  // The pieces, in order, to be read (or reordered in place) where they are.
  std::vector<std::span<std::uint8_t>> pieces() {
    std::vector<std::span<std::uint8_t>> out;
    out.reserve(full_.size() + 1);
    for (auto& piece : full_) out.emplace_back(piece.data(), piece.size());
    if (!current_.empty()) out.emplace_back(current_.data(), current_.size());
    return out;
  }

 private:
  void add_piece(std::size_t length) {
    // Sizes in powers of two: pieces freed by one node fit the next node's, and
    // the heap does not fray into odd-sized holes over a long run.
    std::size_t bytes = std::bit_ceil(std::max(kMinPiece, size_ / 8));
    if (bytes < length) bytes = length;
    if (!current_.empty()) full_.push_back(std::move(current_));
    current_ = std::vector<std::uint8_t>();
    current_.reserve(bytes);
  }

  std::vector<std::uint8_t> current_;
  std::vector<std::vector<std::uint8_t>> full_;
  std::size_t size_ = 0;
};

}  // namespace tvx::copc::detail
