#include "framework/json_input.hpp"

#include <cstddef>
#include <functional>
#include <optional>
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

// Builds the value from the parser's events, refusing nesting past the limit
// as soon as it is reached.
class ValueBuilder {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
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
    // A syntax error, and also a number past the range of a double (1E400),
    // which the parser reports as out of range rather than as a parse error.
    error_ = JsonInputError{JsonInputError::Kind::NotJson, e.what()};
    return false;
  }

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

  Json root_;
  std::vector<Json*> open_;
  std::vector<OpenObject> objects_;
  Json* slot_ = nullptr;
  std::optional<JsonInputError> error_;
};

}  // namespace

Expected<Json, JsonInputError> parse_json_input(std::string_view text) {
  ValueBuilder builder;
  bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result(parsed);
}

}  // namespace tvx::vesko
