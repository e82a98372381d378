/*
 * Tests that Expected holds either a value or an error. A digit parser returns a value for '0' to
 * '9' and an unexpected text otherwise, and a move-only value and the void form are checked the
 * same way.
 */
#include "common/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tvx {
namespace {

Expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(std::string("not a digit: ") + c);
  // '7' minus '0' is 7; the int converts implicitly to the value side.
  return c - '0';
}

TEST(Expected, HoldsValueOrError) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Expected, MoveOnlyValuesAndVoid) {
  Expected<std::unique_ptr<int>, std::string> p = std::make_unique<int>(3);
  // value() on the moved Expected hands over the unique_ptr, which cannot be copied.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 3);
  Expected<void, std::string> fine;
  EXPECT_TRUE(fine);
  Expected<void, std::string> failed = unexpected(std::string("no"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace tvx
