#include "common/staged_output.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_files.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::StagedOutput;
using tvx::testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(tvx::OutputFile& f, const std::string& text) {
  ASSERT_TRUE(f.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(StagedOutput, TheOutputAppearsOnlyAtCommitAndReplacesAnOlderFile) {
  TempDir dir;
  const fs::path target = dir / "out.copc.laz";
  std::ofstream(target) << "older";
  auto staged = StagedOutput::create(target);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path().parent_path(), dir.path());
  EXPECT_TRUE(staged->path().filename().string().starts_with(".out.copc.laz.tvx-partial-"));
  {
    tvx::OutputFile f = staged->take_file();
    write_text(f, "newer");
  }
  // Until the commit, the older file is what the output path holds.
  EXPECT_EQ(contents(target), "older");
  EXPECT_EQ(contents(staged->path()), "newer");
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(contents(target), "newer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.copc.laz"});
}

TEST(StagedOutput, DroppedWithoutCommitLeavesNothingAndHarmsNothing) {
  TempDir dir;
  const fs::path kept = dir / "kept.laz";
  std::ofstream(kept) << "older";
  {
    auto staged = StagedOutput::create(kept);
    ASSERT_TRUE(staged);
    tvx::OutputFile f = staged->take_file();
    write_text(f, "half a file");
  }
  {
    // Never written to, never committed.
    auto staged = StagedOutput::create(dir / "fresh.laz");
    ASSERT_TRUE(staged);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"kept.laz"});
  EXPECT_EQ(contents(kept), "older");
}

TEST(StagedOutput, RefusesWhatCannotBecomeTheOutput) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  struct Case {
    fs::path target;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {dir / "missing" / "out.laz", "No such file or directory"},
      {dir / "sub", "Is a directory"},
      {dir.path() / "", "Is a directory"},
  };
  for (const Case& c : cases) {
    auto staged = StagedOutput::create(c.target);
    ASSERT_FALSE(staged) << c.target;
    EXPECT_TRUE(staged.error().starts_with(c.error_start)) << c.target << ": " << staged.error();
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
}

TEST(StagedOutput, ALongNameStillGetsATemporaryFile) {
  TempDir dir;
  const std::string name(240, 'n');
  auto staged = StagedOutput::create(dir / name);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

TEST(StagedOutput, AbandoningRemovesEveryLiveTemporaryFile) {
  TempDir dir;
  // In a child process: abandoning keeps every staged output waiting for
  // good, which only a process about to end can afford.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto a = StagedOutput::create(dir / "a.laz");
    auto b = StagedOutput::create(dir / "b.laz");
    if (!a || !b) ::_exit(3);
    tvx::abandon_staged_outputs();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
