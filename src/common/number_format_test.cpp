/*
 * Checks the display and debug texts against fixed strings, including the points where debug
 * switches to exponent form, infinities, NaN, floats and fixed decimals.
 */
#include "common/number_format.hpp"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(NumberFormat, DisplayAndDebugForms) {
  struct Case {
    double value;
    const char* display;
    const char* debug;
  };
  // 0.0001 and 1e15 stay positional in debug, while 0.00001 and 1e16 are the first to switch;
  // display never switches.
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {1e-7, "0.0000001", "1e-7"},
      {0.00001, "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001"},
      {0.000015, "0.000015", "1.5e-5"},
      {1e20, "100000000000000000000", "1e20"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e16, "10000000000000000", "1e16"},
      {123456.789, "123456.789", "123456.789"},
      {0.0, "0", "0.0"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_display(c.value), c.display) << c.value;
    EXPECT_EQ(format_debug(c.value), c.debug) << c.value;
  }
}

TEST(NumberFormat, SpecialValuesAndFloats) {
  EXPECT_EQ(format_display(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_debug(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_display(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // The float 0.1 gives "0.1" because the float overload takes the shortest float digits, not
  // those of the widened double.
  EXPECT_EQ(format_display(0.1f), "0.1");
  EXPECT_EQ(format_debug(3.0f), "3.0");
  EXPECT_EQ(format_fixed(2.345, 1), "2.3");
  EXPECT_EQ(format_fixed(12.0, 0), "12");
}

}  // namespace
}  // namespace tvx
