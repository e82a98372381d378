/*
 * Builds and evaluates minimal perfect hash tables with one slot per asset path. phf_hashes splits
 * one keyed SipHash-1-3-128 of a path into three 32-bit words. phf_slot turns those words and the
 * layout's displacement pairs into a slot. build_phf draws candidate keys from splitmix64 until
 * try_key finds a pair for every bucket of about five paths. A lookup has to pass a slot count
 * equal to the number of paths, because try_key reduces modulo n.
 */
#include "host/phf.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "host/siphash.hpp"

namespace tvx::host {

// The key is the second key half and the first is 0; g is the upper half of the low word, f1 its
// lower half, and f2 the lower half of the high word.
PhfHashes phf_hashes(std::uint64_t key, std::string_view path) {
  const Hash128 h = siphash13_128(0, key, path);
  return {static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
          static_cast<std::uint32_t>(h.high)};
}

std::size_t phf_slot(const PhfHashes& h, std::span<const Displacement> displacements,
                     std::size_t slots) {
  // Bucket choice matches try_key, where displacements.size() equals its bucket count.
  const Displacement& d = displacements[h.g % displacements.size()];
  // Unsigned 32-bit arithmetic wraps, which is the intended mod 2^32.
  const std::uint32_t mixed = d.second + h.f1 * d.first + h.f2;
  // Example: pair (3, 7), f1 = 10, f2 = 4 and 5 slots give 7 + 30 + 4 = 41, and 41 % 5 = 1.
  return mixed % slots;
}

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// With n paths there are ceil(n / 5) buckets; 12 paths give 3. For each bucket, fullest first, it
// tries d1 and d2 from 0 to n - 1 and keeps the first pair that puts every member on a slot still
// free and not shared with another member. Empty buckets keep (0, 0). One bucket with no such pair
// fails the whole key.
std::optional<PhfLayout> try_key(std::span<const std::string> paths, std::uint64_t key) {
  const std::size_t n = paths.size();
  constexpr std::size_t kPerBucket = 5;
  const std::size_t buckets = (n + kPerBucket - 1) / kPerBucket;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (const auto& p : paths) hashes.push_back(phf_hashes(key, p));

  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  // Fullest buckets first: they are the hardest to place while slots are free.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members[a].size() > members[b].size();
  });

  PhfLayout layout;
  layout.key = key;
  layout.displacements.assign(buckets, {0, 0});
  layout.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> tried;
  for (std::size_t b : order) {
    bool placed = members[b].empty();
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        // tried collects this candidate's slots, so two members of the same bucket landing
        // together are caught before anything is marked taken.
        tried.clear();
        bool ok = true;
        for (std::size_t i : members[b]) {
          const std::uint32_t mixed = d2 + hashes[i].f1 * d1 + hashes[i].f2;
          const std::size_t slot = mixed % n;
          if (taken[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
            ok = false;
            break;
          }
          tried.push_back(slot);
        }
        if (!ok) continue;
        layout.displacements[b] = {d1, d2};
        for (std::size_t k = 0; k < members[b].size(); ++k) {
          taken[tried[k]] = true;
          layout.slot_of[members[b][k]] = tried[k];
        }
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<PhfLayout> build_phf(std::span<const std::string> paths, std::uint64_t seed) {
  // Duplicates would always share a slot, so they are refused before any search.
  if (std::set<std::string>(paths.begin(), paths.end()).size() != paths.size()) return std::nullopt;
  std::uint64_t state = seed;
  // Still draws a key but has no pairs, and phf_slot needs at least one pair, so an empty table
  // must not be looked up.
  if (paths.empty()) return PhfLayout{splitmix64(state), {}, {}};
  // Keys follow from the seed alone, so the same seed and paths give the same layout or the same
  // failure after 10000 keys.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (auto layout = try_key(paths, splitmix64(state))) return layout;
  }
  return std::nullopt;
}

}  // namespace tvx::host
