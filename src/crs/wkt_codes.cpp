#include "crs/wkt_codes.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace tvx::crs {
namespace {

// Deeper than any coordinate system nests; a text that goes further is not
// read at all rather than risk the stack on hostile input.
constexpr int kMaxDepth = 64;

constexpr std::array<std::string_view, 9> kHorizontalKeywords = {
    "PROJCS",  "GEOGCS",        "GEOCCS",  "PROJCRS",    "PROJECTEDCRS",
    "GEOGCRS", "GEOGRAPHICCRS", "GEODCRS", "GEODETICCRS"};
constexpr std::array<std::string_view, 2> kCompoundKeywords = {"COMPD_CS", "COMPOUNDCRS"};
constexpr std::array<std::string_view, 3> kVerticalKeywords = {"VERT_CS", "VERTCRS", "VERTICALCRS"};
constexpr std::array<std::string_view, 2> kAuthorityKeywords = {"AUTHORITY", "ID"};

// One bracketed element: its keyword, its plain values (quoted texts and bare
// words or numbers) and its sub-elements, each in text order.
struct Element {
  std::string keyword;
  std::vector<std::string> values;
  std::vector<Element> children;
  bool closed = false;  // its closing bracket was seen
};

template <std::size_t N>
bool is_one_of(std::string_view keyword, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (equals_ascii_ignore_case(keyword, name)) return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> text) : text_(text) {}

  // The elements at the top of the text, up to the first thing that is not
  // one; nothing when the text nests too deep to read.
  std::optional<std::vector<Element>> top_level() {
    std::vector<Element> elements;
    while (true) {
      skip_separators();
      std::optional<Element> e = element(0);
      if (too_deep_) return std::nullopt;
      if (!e) break;
      elements.push_back(std::move(*e));
    }
    return elements;
  }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '\0';
  }
  static bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool is_keyword_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }
  static bool opens(char c) { return c == '[' || c == '('; }
  static bool closes(char c) { return c == ']' || c == ')'; }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return static_cast<char>(text_[pos_]); }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }
  void skip_separators() {
    while (!at_end() && (is_space(peek()) || peek() == ',')) ++pos_;
  }

  // An element starting here (a keyword and an opening bracket); otherwise
  // nothing, with the position left where it was. A text that ends inside
  // an element gives that element unclosed, with what it held so far.
  std::optional<Element> element(int depth) {
    const std::size_t start = pos_;
    if (at_end() || !(is_letter(peek()) || peek() == '_')) return std::nullopt;
    while (!at_end() && is_keyword_char(peek())) ++pos_;
    Element e;
    e.keyword.assign(text_.begin() + static_cast<std::ptrdiff_t>(start),
                     text_.begin() + static_cast<std::ptrdiff_t>(pos_));
    skip_space();
    if (at_end() || !opens(peek())) {
      pos_ = start;
      return std::nullopt;
    }
    if (depth >= kMaxDepth) {
      too_deep_ = true;
      return std::nullopt;
    }
    ++pos_;
    while (true) {
      skip_separators();
      if (at_end()) return e;
      const char c = peek();
      if (closes(c)) {
        ++pos_;
        e.closed = true;
        return e;
      }
      if (c == '"') {
        std::optional<std::string> text = quoted();
        if (!text) return e;
        e.values.push_back(std::move(*text));
        continue;
      }
      if (std::optional<Element> child = element(depth + 1)) {
        e.children.push_back(std::move(*child));
        continue;
      }
      if (too_deep_) return std::nullopt;
      e.values.push_back(bare());
    }
  }

  // A quoted text; a doubled quote inside stands for one quote. Nothing when
  // the text ends before the closing quote.
  std::optional<std::string> quoted() {
    std::string out;
    ++pos_;
    while (!at_end()) {
      const char c = peek();
      ++pos_;
      if (c != '"') {
        out += c;
      } else if (!at_end() && peek() == '"') {
        out += '"';
        ++pos_;
      } else {
        return out;
      }
    }
    return std::nullopt;
  }

  // A word or number up to the next separator or bracket. A stray opening
  // bracket or quote is taken as a value of its own so the reading moves on.
  std::string bare() {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char c = peek();
      if (is_space(c) || c == ',' || opens(c) || closes(c) || c == '"') break;
      ++pos_;
    }
    if (pos_ == start) ++pos_;
    return std::string(text_.begin() + static_cast<std::ptrdiff_t>(start),
                       text_.begin() + static_cast<std::ptrdiff_t>(pos_));
  }

  std::span<const std::uint8_t> text_;
  std::size_t pos_ = 0;
  bool too_deep_ = false;
};

// 1 to 65535 written in decimal digits, else nothing.
std::optional<std::uint16_t> epsg_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The EPSG code of the element's own authority, a direct sub-element; the
// authorities of its datum, unit or base system sit deeper and do not count.
std::optional<std::uint16_t> own_code(const Element& e) {
  for (const Element& child : e.children) {
    if (!is_one_of(child.keyword, kAuthorityKeywords) || !child.closed) continue;
    if (child.values.size() < 2 || !equals_ascii_ignore_case(child.values[0], "EPSG")) continue;
    return epsg_number(child.values[1]);
  }
  return std::nullopt;
}

bool is_horizontal(const Element& e) { return is_one_of(e.keyword, kHorizontalKeywords); }
bool is_compound(const Element& e) { return is_one_of(e.keyword, kCompoundKeywords); }

// A compound system's horizontal code is that of its horizontal member, which
// the vertical code then completes; only a member without a code of its own
// leaves the compound's own code.
std::optional<std::uint16_t> horizontal_code(const Element& e) {
  if (!is_compound(e)) return own_code(e);
  for (const Element& child : e.children) {
    if (!is_horizontal(child) && !is_compound(child)) continue;
    if (std::optional<std::uint16_t> code = horizontal_code(child)) return code;
    break;
  }
  return own_code(e);
}

// The first vertical system among the elements or inside compound ones.
const Element* find_vertical(const std::vector<Element>& elements) {
  for (const Element& e : elements) {
    if (is_one_of(e.keyword, kVerticalKeywords)) return &e;
    if (is_compound(e)) {
      if (const Element* v = find_vertical(e.children)) return v;
    }
  }
  return nullptr;
}

}  // namespace

WktCodes wkt_codes(std::span<const std::uint8_t> text) {
  WktCodes codes;
  const std::optional<std::vector<Element>> elements = Parser(text).top_level();
  if (!elements) return codes;
  for (const Element& e : *elements) {
    if (is_horizontal(e) || is_compound(e)) {
      codes.horizontal = horizontal_code(e);
      break;
    }
  }
  if (const Element* vertical = find_vertical(*elements)) codes.vertical = own_code(*vertical);
  return codes;
}

}  // namespace tvx::crs
