// SipHash, the perfect-hash construction and Base64 against published
// reference values.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/phf.hpp"
#include "host/sha256.hpp"
#include "host/siphash.hpp"

namespace tvx::host {
namespace {

// Reference key 00 01 .. 0f and messages 00 01 .. (n-1), as in the SipHash
// authors' test vectors.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// counting(3) is {0, 1, 2}; each reference message is a prefix of this sequence.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Reads eight bytes as a little-endian word, the order in which the tags list the bytes of each
// 64-bit half.
std::uint64_t le64(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

// The lengths sit around the 8-byte word boundary. Lengths 0, 8 and 16 leave no tail bytes, 1, 7
// and 15 leave tails of one and seven, and 63 runs seven whole words before a seven-byte tail.
// Together they reach both short and full final blocks.
TEST(AssetSipHash, Reference24With128BitOutput) {
  struct Case {
    std::size_t len;
    std::array<std::uint8_t, 16> tag;
  };
  const Case cases[] = {
      {0,
       {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02,
        0x93}},
      {1,
       {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc,
        0x45}},
      {7,
       {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82,
        0x39}},
      {8,
       {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97,
        0xb4}},
      {15,
       {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3,
        0xd9}},
      {16,
       {0x6e, 0xe2, 0xa4, 0xca, 0x67, 0xb0, 0x54, 0xbb, 0xfd, 0x33, 0x15, 0xbf, 0x85, 0x23, 0x05,
        0x77}},
      {63,
       {0x51, 0x50, 0xd1, 0x77, 0x2f, 0x50, 0x83, 0x4a, 0x50, 0x3e, 0x06, 0x9a, 0x97, 0x3f, 0xbd,
        0x7c}},
  };
  for (const auto& c : cases) {
    const Hash128 h = siphash128<2, 4>(kK0, kK1, counting(c.len));
    // The first eight tag bytes form the low half and the next eight the high half, each read by
    // le64.
    EXPECT_EQ(h.low, le64(c.tag.data())) << "length " << c.len;
    EXPECT_EQ(h.high, le64(c.tag.data() + 8)) << "length " << c.len;
  }
}

// The template arguments give the rounds per message word and the finalization rounds, so the two
// tables check both round settings against their own vectors.
TEST(AssetSipHash, ReferenceRoundCounts) {
  // 2-4 with 64-bit output (the paper's vectors), and 1-3 with 64-bit output
  // (low 32 bits, as published with the Linux kernel's hsiphash on 64-bit).
  const std::pair<std::size_t, std::uint64_t> sip24[] = {{0, 0x726fdb47dd0e0e31ULL},
                                                         {7, 0xab0200f58b01d137ULL},
                                                         {8, 0x93f5f5799a932462ULL},
                                                         {15, 0xa129ca6149be45e5ULL},
                                                         {63, 0x958a324ceb064572ULL}};
  for (const auto& [len, tag] : sip24) {
    EXPECT_EQ((siphash64<2, 4>(kK0, kK1, counting(len))), tag) << "length " << len;
  }
  const std::pair<std::size_t, std::uint32_t> sip13[] = {{0, 0x050fc4dcU},  {1, 0x7d57ca93U},
                                                         {7, 0x9bb11140U},  {8, 0x8d299a8eU},
                                                         {15, 0x2a519956U}, {63, 0xb7bbb3a8U}};
  for (const auto& [len, tag] : sip13) {
    // Only the low 32 bits are compared; the cast drops the high half of the 64-bit result.
    EXPECT_EQ(static_cast<std::uint32_t>((siphash64<1, 3>(kK0, kK1, counting(len)))), tag)
        << "length " << len;
  }
}

// A published table (key 0xd6a93334aeb97f8d, one displacement pair (3, 0))
// places these four paths on slots 0 to 3 in this order.
TEST(AssetPhf, PublishedTablePlacesItsPaths) {
  const std::string paths[] = {"/favicon.ico", "/index.html", "/assets/index-n2EzUzCU.css",
                               "/assets/index-IeTQn8wx.js"};
  const Displacement pairs[] = {{3, 0}};
  // phf_slot gets one displacement pair and 4 slots, and the loop index is the expected slot, so
  // the order of `paths` is part of the check.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(phf_slot(phf_hashes(0xd6a93334aeb97f8dULL, paths[i]), pairs, 4), i) << paths[i];
  }
}

TEST(AssetPhf, BuildGivesEveryPathItsOwnSlot) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("/assets/chunk-" + std::to_string(i) + ".js");
  // The inputs are one path, two, four and 300. The last needs many displacement pairs.
  const std::vector<std::vector<std::string>> inputs = {
      {"/index.html"}, {"/a", "/b"}, {"/favicon.ico", "/index.html", "/x.css", "/x.js"}, many};
  for (const auto& paths : inputs) {
    const auto layout = build_phf(paths);
    ASSERT_TRUE(layout) << paths.size() << " paths";
    // There is one displacement pair per five paths, rounded up: 1, 2 and 4 paths give one pair,
    // and 300 paths give 60.
    EXPECT_EQ(layout->displacements.size(), (paths.size() + 4) / 5);
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::size_t slot =
          phf_slot(phf_hashes(layout->key, paths[i]), layout->displacements, paths.size());
      // The slot recomputed from the key and the pairs must match the one the build recorded for
      // that path.
      EXPECT_EQ(slot, layout->slot_of[i]);
      slots.insert(slot);
    }
    // The set holds as many slots as there are paths, so no two paths share a slot.
    EXPECT_EQ(slots.size(), paths.size());
    // The same input gives the same table, so builds are reproducible.
    EXPECT_EQ(build_phf(paths)->key, layout->key);
  }
}

TEST(AssetPhf, EmptyAndRepeatedInputs) {
  // An empty list still builds, with no pairs to look up.
  const auto empty = build_phf({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->displacements.empty());
  const std::vector<std::string> repeated = {"/a", "/b", "/a"};
  // Equal paths hash alike under any key, so no table can give them separate slots and the build
  // must fail.
  EXPECT_FALSE(build_phf(repeated));
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AssetSha256, Base64AndPolicyText) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  // Inputs of length 1, 2 and 3 cover two padding characters, one and none; the longer inputs
  // repeat that cycle.
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(bytes(in)), out);
  EXPECT_EQ(csp_sha256(bytes("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The 53 characters are 44 of Base64 for the 32-byte digest, 7 for "sha256-" and the two single
  // quotes.
  EXPECT_EQ(csp_sha256(bytes("abc")).size(), 53u);
}

}  // namespace
}  // namespace tvx::host
