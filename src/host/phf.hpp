#pragma once
// Perfect hashing of asset paths: a path's SipHash-1-3-128 under the table key
// picks a displacement pair, and the pair turns the path's two other hash
// words into its slot. The build searches a key and pairs under which every
// path gets a slot of its own; lookups then cost one hash and one comparison.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvx::host {

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

struct PhfHashes {
  std::uint32_t g = 0;   // chooses the displacement pair
  std::uint32_t f1 = 0;  // scaled by the pair's first number
  std::uint32_t f2 = 0;  // added as is
};

PhfHashes phf_hashes(std::uint64_t key, std::string_view path);

// The slot of a path with these hashes. Needs at least one pair and one slot.
std::size_t phf_slot(const PhfHashes& h, std::span<const Displacement> displacements,
                     std::size_t slots);

struct PhfLayout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  // slot_of[i] is the slot of the i-th path handed to build_phf.
  std::vector<std::size_t> slot_of;
};

// Finds a key and displacement pairs for these paths, trying keys drawn from a
// generator seeded with `seed` so that equal inputs give equal tables. No paths
// give no pairs. Paths that repeat can never be told apart: nothing.
std::optional<PhfLayout> build_phf(std::span<const std::string> paths, std::uint64_t seed = 0);

}  // namespace tvx::host
