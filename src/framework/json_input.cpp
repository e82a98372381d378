#include "framework/json_input.hpp"

#include <charconv>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tvx::vesko {

namespace {

// The members of one object still being read, gathered apart and handed to
// the object when it closes. The object keeps its members in the order they
// came and its own look-up walks them one by one; asking it for every key as
// it arrives made a wide object quadratic. Small objects are still searched
// that way, wider ones through a table of their keys' hashes.
class OpenObject {
 public:
  explicit OpenObject(Json& object) : object_(&object) {}

  // The value slot for `key`: a new member at the end, or, for a key the
  // object already has, that member's slot, so that the later value replaces
  // the earlier one where the key first stood.
  Json& slot(std::string&& key) {
    const std::size_t hash = std::hash<std::string>{}(key);
    members_.emplace_back(std::move(key), Json());
    if (auto earlier = earlier_member(hash)) {
      members_.pop_back();
      return members_[*earlier].second;
    }
    return members_.back().second;
  }

  void close() {
    auto& object = object_->get_ref<Json::object_t&>();
    object.reserve(members_.size());
    // Appended as they stand: the keys are distinct already.
    for (auto& [key, value] : members_)
      object.Container::emplace_back(std::move(key), std::move(value));
  }

 private:
  static constexpr std::size_t kSearchedOneByOne = 16;

  struct Bucket {
    std::size_t hash = 0;
    std::size_t position = kEmpty;
  };
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

  // The earlier member with the key of the last one, if any; remembers the
  // last one's position when its key is new.
  std::optional<std::size_t> earlier_member(std::size_t hash) {
    const std::size_t added = members_.size() - 1;
    if (buckets_.empty() && added < kSearchedOneByOne) {
      for (std::size_t i = 0; i < added; ++i) {
        if (members_[i].first == members_[added].first) return i;
      }
      return std::nullopt;
    }
    if (buckets_.empty()) {
      // The members so far have distinct keys.
      grow(kSearchedOneByOne * 4);
      for (std::size_t i = 0; i < added; ++i) place(std::hash<std::string>{}(members_[i].first), i);
    }
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t b = hash & mask;; b = (b + 1) & mask) {
      const Bucket& bucket = buckets_[b];
      if (bucket.position == kEmpty) break;
      if (bucket.hash == hash && members_[bucket.position].first == members_.back().first) {
        return bucket.position;
      }
    }
    if ((added + 1) * 2 > buckets_.size()) grow(buckets_.size() * 2);
    place(hash, added);
    return std::nullopt;
  }

  void place(std::size_t hash, std::size_t position) {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = hash & mask;
    while (buckets_[b].position != kEmpty) b = (b + 1) & mask;
    buckets_[b] = {hash, position};
  }

  void grow(std::size_t size) {
    std::vector<Bucket> old(size);
    old.swap(buckets_);
    for (const Bucket& bucket : old) {
      if (bucket.position != kEmpty) place(bucket.hash, bucket.position);
    }
  }

  Json* object_;
  std::vector<std::pair<std::string, Json>> members_;
  // A power of two in size, at most half full; empty while the object is
  // searched one by one.
  std::vector<Bucket> buckets_;
};

// A number of a text past a double's range: which number of the text it is
// (counting from 0 in the order they come), and its sign.
struct Overflow {
  std::size_t number = 0;
  bool negative = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Whether a JSON number is too large for a double. One too small for it is
// read as zero and is no concern here.
bool past_double_range(std::string_view t) {
  double value = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), value).ec != std::errc::result_out_of_range) {
    return false;
  }
  // Out of range one way or the other: too large when its first digit other
  // than 0 stands before the decimal point once the exponent is applied.
  std::size_t i = t[0] == '-' ? 1 : 0;
  std::int64_t order = 0;
  bool seen = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (seen || t[i] != '0') {
      seen = true;
      ++order;
    }
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      if (seen) continue;
      if (t[i] == '0') {
        --order;
      } else {
        seen = true;
      }
    }
  }
  if (i < t.size()) {  // the exponent
    ++i;
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    std::int64_t exponent = 0;
    for (; i < t.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (t[i] - '0'), 1'000'000'000);
    order += negative ? -exponent : exponent;
  }
  return seen && order > 0;
}

// The numbers of a JSON text that are past a double's range, and the text
// with 0 in their places, which the parser takes. Strings are passed over
// whole, so that only numbers are looked at.
std::vector<Overflow> rewrite_overflows(std::string_view text, std::string& rewritten) {
  std::vector<Overflow> found;
  rewritten.clear();
  rewritten.reserve(text.size());
  std::size_t copied = 0;
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                 text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
      ++end;
    }
    const std::string_view token = text.substr(i, end - i);
    if (is_json_number(token) && past_double_range(token)) {
      rewritten.append(text.substr(copied, i - copied)).append("0");
      copied = end;
      found.push_back({numbers, c == '-'});
    }
    ++numbers;
    i = end;
  }
  rewritten.append(text.substr(copied));
  return found;
}

// Builds the value from the parser's events, refusing nesting past the limit
// as soon as it is reached. The numbers in `overflows` become infinities of
// their sign.
class ValueBuilder {
 public:
  explicit ValueBuilder(std::span<const Overflow> overflows = {}) : overflows_(overflows) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return number(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return number(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return number(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

  bool start_object(std::size_t) {
    Json* opened = open(Json::object());
    if (opened == nullptr) return false;
    objects_.emplace_back(*opened);
    return true;
  }
  bool key(std::string& k) {
    slot_ = &objects_.back().slot(std::move(k));
    return true;
  }
  bool end_object() {
    objects_.back().close();
    objects_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()) != nullptr; }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // A syntax error, or a number past the range of a double (1E400), which
    // the parser reports as out of range and reads no further.
    error_ = JsonInputError{JsonInputError::Kind::NotJson, e.what()};
    overflowed_ = e.id == kNumberOverflow;
    return false;
  }

  // Whether the reading stopped at a number past a double's range.
  bool overflowed() const { return overflowed_; }

  Expected<Json, JsonInputError> result(bool parsed) {
    if (error_) return unexpected(std::move(*error_));
    if (!parsed) return unexpected(JsonInputError{JsonInputError::Kind::NotJson, "not JSON"});
    return std::move(root_);
  }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // slot of the open object's last key. Slots stay put while a value inside
  // them is read, since nothing is added to a container until its open
  // member is closed.
  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.get_ref<Json::array_t&>().push_back(std::move(value));
      return &container.get_ref<Json::array_t&>().back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  bool number(Json&& value) {
    if (next_overflow_ < overflows_.size() && overflows_[next_overflow_].number == numbers_) {
      const double inf = std::numeric_limits<double>::infinity();
      value = Json(overflows_[next_overflow_++].negative ? -inf : inf);
    }
    ++numbers_;
    return put(std::move(value));
  }

  Json* open(Json&& container) {
    // The depth of a container is that of its enclosing one plus one: 0 for
    // the outermost.
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      error_ =
          JsonInputError{JsonInputError::Kind::TooDeep,
                         "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
      return nullptr;
    }
    Json* placed = place(std::move(container));
    open_.push_back(placed);
    return placed;
  }

  // The parser's exception id for a number past a double's range.
  static constexpr int kNumberOverflow = 406;

  std::span<const Overflow> overflows_;
  std::size_t next_overflow_ = 0;
  std::size_t numbers_ = 0;  // numbers met so far
  bool overflowed_ = false;
  Json root_;
  std::vector<Json*> open_;
  std::vector<OpenObject> objects_;
  Json* slot_ = nullptr;
  std::optional<JsonInputError> error_;
};

}  // namespace

Expected<Json, JsonInputError> parse_json_input(std::string_view text) {
  ValueBuilder builder;
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!builder.overflowed()) return builder.result(parsed);
  // Read again with those numbers as infinities, which the parser refuses to
  // make itself. Rare enough that the first reading is not slowed for it.
  std::string rewritten;
  const std::vector<Overflow> overflows = rewrite_overflows(text, rewritten);
  if (overflows.empty()) return builder.result(parsed);
  ValueBuilder again(overflows);
  const bool reparsed = Json::sax_parse(rewritten.begin(), rewritten.end(), &again);
  return again.result(reparsed);
}

}  // namespace tvx::vesko
