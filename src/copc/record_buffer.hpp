#pragma once
// The raw records a node holds until its chunk is made, kept in pieces that
// grow with the node: a vector doubling its storage leaves up to half of it
// spare, and across thousands of nodes under the memory budget that is a third
// more memory than the records themselves. A new piece is an eighth of what the
// node holds (at least kMinPiece bytes), so the spare room stays a small share.

#include <algorithm>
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
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < length) {
      add_piece(length);
    }
    std::vector<std::uint8_t>& piece = pieces_.back();
    piece.insert(piece.end(), record, record + length);
    size_ += length;
  }

  // The records, in their order, in one piece; the buffer is left empty. Each
  // piece is let go as soon as it is copied.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out;
    if (pieces_.size() == 1) {
      out = std::move(pieces_.front());
    } else if (!pieces_.empty()) {
      out.reserve(size_);
      for (auto& piece : pieces_) {
        out.insert(out.end(), piece.begin(), piece.end());
        std::vector<std::uint8_t>().swap(piece);
      }
    }
    std::vector<std::vector<std::uint8_t>>().swap(pieces_);
    size_ = 0;
    return out;
  }

  // The pieces, in order, to be read (or reordered in place) where they are.
  std::vector<std::span<std::uint8_t>> pieces() {
    std::vector<std::span<std::uint8_t>> out;
    out.reserve(pieces_.size());
    for (auto& piece : pieces_) out.emplace_back(piece.data(), piece.size());
    return out;
  }

  // Holds `records` instead of what it held.
  void assign(std::vector<std::uint8_t> records) {
    pieces_.clear();
    size_ = records.size();
    if (size_ != 0) pieces_.push_back(std::move(records));
  }

 private:
  void add_piece(std::size_t length) {
    std::size_t bytes = std::max(kMinPiece, size_ / 8);
    bytes = std::max<std::size_t>(1, bytes / length) * length;
    pieces_.emplace_back();
    pieces_.back().reserve(bytes);
  }

  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t size_ = 0;
};

}  // namespace tvx::copc::detail
