#pragma once
// Little-endian field access for the LAS layer's own sources.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tvx::las::detail {

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Appends little-endian values to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  template <class T>
  void put(T v) {
    const auto n = out_.size();
    out_.resize(n + sizeof v);
    std::memcpy(out_.data() + n, &v, sizeof v);
  }
  void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  // A text in a NUL-padded field of `width` bytes; the caller checks the length.
  void text(const std::string& s, std::size_t width) {
    const auto n = out_.size();
    out_.resize(n + width, 0);
    std::memcpy(out_.data() + n, s.data(), s.size() < width ? s.size() : width);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads little-endian values from a byte block of known size.
class ByteCursor {
 public:
  ByteCursor(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::size_t left() const { return n_ - pos_; }
  template <class T>
  T get() {
    T v = load<T>(p_ + pos_);
    pos_ += sizeof v;
    return v;
  }
  const std::uint8_t* here() const { return p_ + pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace tvx::las::detail
