/*
 * Builds the display and debug number texts from the shortest digits std::to_chars gives.
 * shortest_digits splits that scientific text into a sign, significant digits and a decimal
 * exponent. positional places the decimal point from that exponent, and debug_impl either uses
 * positional or builds exponent form. Infinity, NaN and zero are handled before any digits are
 * taken.
 */
#include "common/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace tvx {
namespace {

struct Digits {
  bool negative = false;
  std::string digits;  // significant digits without leading zeros
  int exponent = 0;    // value = 0.d1d2d3... * 10^exponent
};

template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // value, e.g. 0.000015 becomes "1.5e-05".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  Digits d;
  std::size_t i = 0;
  if (s[i] == '-') {
    d.negative = true;
    ++i;
  }
  const auto e = s.find('e');
  for (std::size_t k = i; k < e; ++k) {
    if (s[k] != '.') d.digits.push_back(s[k]);
  }
  const int exp10 = std::stoi(s.substr(e + 1));
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // For "1.5e-05" the digits are "15" and exp10 is -5, so exponent -4 puts the value at 0.15 *
  // 10^-4.
  d.exponent = exp10 + 1;
  return d;
}

std::string positional(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // An exponent of 0 or below needs zeros after "0.": exponent -4 with "15" gives "0.000015". An
  // exponent at or past the digit count pads zeros: "1" with exponent 21 gives 1e20.
  if (d.exponent <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent), '0');
    out += d.digits;
  } else if (d.exponent >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent));
  }
  return out;
}

template <class F>
std::string special(F value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

template <class F>
std::string display_impl(F value) {
  if (!std::isfinite(value)) return special(value);
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return positional(shortest_digits(value));
}

template <class F>
std::string debug_impl(F value) {
  if (!std::isfinite(value)) return special(value);
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(value);
  // sci_exp is the power of ten of the first digit: 1.5e-5 gives -5.
  const int sci_exp = d.exponent - 1;
  // Below 1e-4 or from 1e16 on the debug form switches to exponent notation.
  if (sci_exp < -4 || sci_exp >= 16) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(sci_exp);
    return out;
  }
  std::string out = positional(d);
  // A whole number such as 1e15 gets ".0" appended.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string format_display(double value) { return display_impl(value); }
std::string format_debug(double value) { return debug_impl(value); }
std::string format_display(float value) { return display_impl(value); }
std::string format_debug(float value) { return debug_impl(value); }

std::string format_fixed(double value, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace tvx
