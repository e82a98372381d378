#include "common/file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace tvx {
namespace {

TEST(File, WriteSeekAndReadBackThroughBuffer) {
  const auto path = (std::filesystem::temp_directory_path() / "tvx_file_test.bin").string();
  {
    auto out = OutputFile::create(path);
    ASSERT_TRUE(out) << out.error();
    std::vector<std::uint8_t> data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(out->write(data));
    const std::uint8_t patch[2] = {0xAA, 0xBB};
    ASSERT_TRUE(out->write_at(10, patch));
  }
  auto in = InputFile::open(path);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->size(), 20000u);
  BufferedReader r(*in, 64);
  std::vector<std::uint8_t> got(12);
  ASSERT_TRUE(r.read_exact(got));
  EXPECT_EQ(got[10], 0xAA);
  EXPECT_EQ(got[11], 0xBB);
  r.seek(19990);
  std::vector<std::uint8_t> tail(10);
  ASSERT_TRUE(r.read_exact(tail));
  EXPECT_EQ(tail[9], static_cast<std::uint8_t>(19999 * 7));
  std::vector<std::uint8_t> past(1);
  auto err = r.read_exact(past);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "failed to fill whole buffer");
  std::filesystem::remove(path);
}

TEST(File, OpenErrorsCarryTheSystemText) {
  auto missing = InputFile::open("/nonexistent/dir/file.las");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto dir = InputFile::open("/tmp");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tvx
