#pragma once
// The keys of a JSON argument record: those its reader looks at, each with the
// keys of the record held under it. Keys outside them are ignored by the
// reader and named by the unknown-key warnings.

#include <string>
#include <string_view>
#include <vector>

namespace tvx::app {

struct RecordKeys {
  struct Key {
    std::string name;
    // The record read under this key; nullptr for a plain value or a list.
    const RecordKeys* record = nullptr;
  };
  std::vector<Key> keys;

  // The key written exactly so (case-sensitive), or nullptr.
  const Key* find(std::string_view name) const {
    for (const Key& key : keys) {
      if (key.name == name) return &key;
    }
    return nullptr;
  }
};

}  // namespace tvx::app
