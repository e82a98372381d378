#pragma once
// Little-endian numbers in byte buffers. LAS, LAZ and COPC records store every
// multi-byte field little-endian; so does every host this program builds for,
// which the check below holds it to, so a field is one copy of its bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace tvx {

static_assert(std::endian::native == std::endian::little,
              "file fields are copied as they are: a big-endian host would need byte swaps");

// The value of type T whose bytes start at p.
template <class T>
T load_le(const std::uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store_le(std::uint8_t* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

// Appends by resize and copy: vector::insert of a small array trips a false
// stringop-overflow warning in g++ 12 at -O3.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof v);
  store_le<T>(out.data() + at, v);
}

// Appends little-endian values and fixed-width texts to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  template <class T>
  void put(T v) {
    append_le<T>(out_, v);
  }
  void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  // A text in a NUL-padded field of `width` bytes; the caller checks the length.
  void text(const std::string& s, std::size_t width) {
    const std::size_t at = out_.size();
    out_.resize(at + width, 0);
    std::memcpy(out_.data() + at, s.data(), s.size() < width ? s.size() : width);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads little-endian values in turn from a byte block whose size the caller
// has checked against what it reads.
class ByteCursor {
 public:
  ByteCursor(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::size_t left() const { return n_ - pos_; }
  template <class T>
  T get() {
    const T v = load_le<T>(p_ + pos_);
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

}  // namespace tvx
