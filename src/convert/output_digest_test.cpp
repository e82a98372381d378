// The bytes of two small conversions, pinned. The other tests check that one
// input gives one file run after run and whatever the number of cores on this
// machine; these digests make a machine with another compiler, processor or C
// library check that it writes that same file too.
//
// A change meant to alter what a conversion writes updates this table, and
// says so; any other change that trips it has changed the output by accident.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "convert/pipeline.hpp"
#include "convert/test_support.hpp"

namespace tvx::convert {
namespace {

struct Pinned {
  const char* name;
  const char* input;  // under the fixtures
  CrsOptions crs;
  const char* sha256;
};

// 40,000 points of a simulated airborne scan in UTM zone 17N (EPSG 32617),
// point-wise LAZ of format 3: enough for an octree of several levels, decoded
// in blocks on several threads.
const Pinned kPinned[] = {
    {"kept as it is", "laz-pointwise/fmt3-las12-40k.laz", CrsOptions{},
     "27ffd2c82520ccb0d2fc6d9ca766a718bd79fde7f0ac6a1a8321738c30f9d6db"},
    {"reprojected to UTM zone 16N", "laz-pointwise/fmt3-las12-40k.laz",
     testing::crs_codes(std::nullopt, 32616, std::nullopt),
     "2726c100b70f47547c29de2e763a721176f52865b5ad0c038709335b529c72ce"},
};

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OutputDigest, SmallConversionsGiveThePinnedBytes) {
  for (const Pinned& pin : kPinned) {
    SCOPED_TRACE(pin.name);
    testing::TempDir dir;
    const std::filesystem::path input = testing::fixture(pin.input);
    const auto output = dir / "out.copc.laz";
    auto result = convert_to_copc(ConversionJob{std::make_unique<testing::RecordingSink>(), input,
                                                output, input.string(), output.string(), pin.crs});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(sha256_hex(bytes_of(output)), pin.sha256);
  }
}

}  // namespace
}  // namespace tvx::convert
