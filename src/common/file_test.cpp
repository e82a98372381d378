/*
 * Tests the file helpers against the real file system. A written file is read back through a small
 * buffer, open errors must carry the system's text, and a FIFO, a device and a path holding a NUL
 * must be refused without blocking.
 */
#include "common/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "common/test_files.hpp"

namespace tvx {
namespace {

TEST(File, WriteSeekAndReadBackThroughBuffer) {
  const auto path = (std::filesystem::temp_directory_path() / "tvx_file_test.bin").string();
  {
    // The enclosing block ends the OutputFile's life, closing its descriptor, before the file is
    // reopened for reading.
    auto out = OutputFile::create(path);
    ASSERT_TRUE(out) << out.error();
    std::vector<std::uint8_t> data(20000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(out->write(data));
    const std::uint8_t patch[2] = {0xAA, 0xBB};
    // Overwrites bytes 10 and 11 without moving the write position.
    ASSERT_TRUE(out->write_at(10, patch));
  }
  auto in = InputFile::open(path);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->size(), 20000u);
  // With a 64-byte buffer, the 12-byte read fills the buffer from offset 0 and copies out of it.
  BufferedReader r(*in, 64);
  std::vector<std::uint8_t> got(12);
  ASSERT_TRUE(r.read_exact(got));
  EXPECT_EQ(got[10], 0xAA);
  EXPECT_EQ(got[11], 0xBB);
  // 19990 lies outside the window [0, 64), so the next read refills from there; only 10 bytes
  // remain, so the new window is [19990, 20000).
  r.seek(19990);
  std::vector<std::uint8_t> tail(10);
  ASSERT_TRUE(r.read_exact(tail));
  // The expected byte wraps modulo 256, as it did when written.
  EXPECT_EQ(tail[9], static_cast<std::uint8_t>(19999 * 7));
  std::vector<std::uint8_t> past(1);
  // At position 20000 read_some returns 0, which read_exact turns into the error.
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

TEST(File, OpeningForReadingRefusesWhatIsNoRegularFileWithoutWaiting) {
  testing::TempDir dir;
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string plain = (dir / "plain.las").string();
  ASSERT_TRUE(OutputFile::create(plain));
  struct Case {
    std::string path;
    const char* error;
  };
  const std::vector<Case> cases = {
      // A FIFO without a writer: a blocking open would never return.
      {fifo, kNotRegularFile},
      {"/dev/zero", kNotRegularFile},  // would read forever
      // The system would open "plain.las" itself.
      {plain + std::string("\0garbage", 8), kNulInPath},
  };
  for (const Case& c : cases) {
    auto opened = InputFile::open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_TRUE(InputFile::open(plain));
}

}  // namespace
}  // namespace tvx
