#include "common/ascii.hpp"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(Ascii, FoldsOnlyTheAsciiLetters) {
  EXPECT_EQ(ascii_lower("LASF_Projection"), "lasf_projection");
  EXPECT_EQ(ascii_lower("@[`{ 09"), "@[`{ 09");    // the neighbours of A-Z and a-z
  EXPECT_EQ(ascii_lower("\xC9\xDD"), "\xC9\xDD");  // bytes above 0x7F stay as they are
  EXPECT_TRUE(equals_ascii_ignore_case("LASF_PROJECTION", "lasf_projection"));
  EXPECT_TRUE(equals_ascii_ignore_case("", ""));
  EXPECT_FALSE(equals_ascii_ignore_case("lasf_projection ", "lasf_projection"));
  EXPECT_FALSE(equals_ascii_ignore_case("lasf_projectioN", "lasf_projectiom"));
  EXPECT_FALSE(equals_ascii_ignore_case("\xC9", "\xE9"));
}

}  // namespace
}  // namespace tvx
