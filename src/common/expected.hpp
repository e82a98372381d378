/*
 * Holds either a value or an error. Expected<T, E> keeps a std::variant whose index 0 is the value
 * and index 1 the error, and Unexpected marks an error so that converting it picks the error side.
 * unexpected() stores the decayed type: unexpected("text") carries a const char*, from which an
 * Expected with a std::string error builds its string. The void form keeps a flag beside a
 * default-built error.
 */
#pragma once
// Errors are values: an Expected<T, E> holds either a result or the error that
// prevented it. The shape follows std::expected so the code reads the same, but
// it is our own so that clang-14 (libFuzzer builds) and g++ 12 both accept it.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tvx {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default-builds the value, so an Expected of a default-constructible type starts as a success.
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The constraints keep Expected itself and Unexpected<E> out of this value constructor, so they
  // reach the copy and error constructors instead.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Expected> &&
           !std::is_same_v<std::decay_t<U>, Unexpected<E>>) Expected(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Accessors go through std::get, which throws std::bad_variant_access when the other side is
  // held.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Defaults to success, so a declared but unassigned Expected<void, E> tests true.
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : error_(std::move(u.error())), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Checks only through assert, which does nothing when NDEBUG is defined.
  void value() const { assert(ok_); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace tvx
