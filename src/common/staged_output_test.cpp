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
using tvx::RunStop;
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
  RunStop stop;
  ASSERT_TRUE(staged->commit(stop));
  EXPECT_EQ(contents(target), "newer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.copc.laz"});
  // A cancel once the output is saved comes too late, and says so.
  EXPECT_FALSE(stop.stop());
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
  RunStop stop;
  ASSERT_TRUE(staged->commit(stop));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

// A run stopped before its commit keeps the output path as it was and
// leaves nothing, however late the stop came.
TEST(StagedOutput, AStoppedRunNeverCommits) {
  TempDir dir;
  const fs::path target = dir / "out.laz";
  std::ofstream(target) << "older";
  auto staged = StagedOutput::create(target);
  ASSERT_TRUE(staged);
  {
    tvx::OutputFile f = staged->take_file();
    write_text(f, "whole, but cancelled");
  }
  RunStop stop;
  EXPECT_TRUE(stop.stop());
  auto committed = staged->commit(stop);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().stopped);
  EXPECT_EQ(contents(target), "older");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.laz"});
}

// The output's folder moved away while the run went on (and, in some cases,
// another folder made at its path): the temporary file is removed from the
// folder it went to, and a commit fails instead of saving the file where the
// run would not say it is. Nothing is left in either folder, and an older
// file keeps its bytes.
TEST(StagedOutput, AMovedFolderKeepsNothingAndCommitsNothing) {
  struct Case {
    const char* name;
    bool new_folder_at_the_path;
    bool commit;
  };
  const Case cases[] = {
      {"moved, dropped", false, false},
      {"moved and replaced, dropped", true, false},
      {"moved, committed", false, true},
      {"moved and replaced, committed", true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path folder = dir / "out";
    const fs::path moved = dir / "moved";
    fs::create_directory(folder);
    std::ofstream(folder / "a.laz") << "older";
    {
      auto staged = StagedOutput::create(folder / "a.laz");
      ASSERT_TRUE(staged) << c.name;
      {
        tvx::OutputFile f = staged->take_file();
        write_text(f, "newer");
      }
      fs::rename(folder, moved);
      if (c.new_folder_at_the_path) fs::create_directory(folder);
      if (c.commit) {
        RunStop stop;
        auto committed = staged->commit(stop);
        ASSERT_FALSE(committed) << c.name;
        EXPECT_FALSE(committed.error().stopped) << c.name;
        EXPECT_EQ(committed.error().text,
                  "the output's folder was moved or replaced during the run")
            << c.name;
        // Nothing saved: a late cancel still reaches the run.
        EXPECT_TRUE(stop.stop()) << c.name;
      }
    }
    EXPECT_EQ(names_in(moved), std::vector<std::string>{"a.laz"}) << c.name;
    EXPECT_EQ(contents(moved / "a.laz"), "older") << c.name;
    if (c.new_folder_at_the_path) {
      EXPECT_TRUE(names_in(folder).empty()) << c.name;
    }
  }
}

// Abandoning removes every live temporary file, also one whose folder has
// moved, and keeps any later create or commit from leaving a file; it answers
// how many outputs were saved before.
TEST(StagedOutput, AbandoningRemovesEveryLiveTemporaryFile) {
  for (const bool saved_one_before : {false, true}) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    // In a child process: abandoning refuses staged outputs for the rest of
    // the process, which only a process about to end can afford.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::uint64_t saved_before = tvx::committed_staged_outputs();
      if (saved_one_before) {
        auto saved = StagedOutput::create(dir / "saved.laz");
        RunStop stop;
        if (!saved || !saved->commit(stop)) ::_exit(3);
      }
      auto a = StagedOutput::create(dir / "a.laz");
      auto b = StagedOutput::create(dir / "sub" / "b.laz");
      if (!a || !b) ::_exit(3);
      fs::rename(dir / "sub", dir / "gone");
      if (tvx::abandon_staged_outputs() != saved_before + (saved_one_before ? 1 : 0)) ::_exit(4);
      RunStop stop;
      auto committed = a->commit(stop);
      if (committed || !committed.error().stopped) ::_exit(5);
      if (StagedOutput::create(dir / "c.laz")) ::_exit(6);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << saved_one_before;
    const std::vector<std::string> left = saved_one_before
                                              ? std::vector<std::string>{"gone", "saved.laz"}
                                              : std::vector<std::string>{"gone"};
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_TRUE(names_in(dir / "gone").empty());
  }
}

}  // namespace
