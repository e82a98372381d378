#pragma once
// An output file that appears at its path only when the run that writes it
// has succeeded. The bytes go to a hidden temporary file in the output's own
// folder (so a missing or read-only folder fails at once, and the final
// rename stays on one file system); commit() moves it over the output path.
// A staged output that is dropped without commit() removes its temporary
// file, so a failed or cancelled run leaves nothing behind and leaves an
// existing file at the output path as it was.

#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"

namespace tvx {

class StagedOutput {
 public:
  // Creates the temporary file next to `target`, named
  // ".<name>.tvx-partial-XXXXXX" and never reusing an existing name. The
  // error is the operating system's text (a missing folder gives "No such
  // file or directory ..."); a target that is a directory gives "Is a
  // directory ...".
  static Expected<StagedOutput, std::string> create(const std::filesystem::path& target);

  StagedOutput() = default;
  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&& other) noexcept;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  ~StagedOutput();

  // The temporary file's path; read it back from here before commit().
  const std::filesystem::path& path() const { return temp_; }
  const std::filesystem::path& target() const { return target_; }

  // The temporary file open for writing. Handed out once; whoever takes it
  // closes it. The staged output keeps its own handle for commit().
  OutputFile take_file();

  // Flushes the temporary file to disk and renames it over the target.
  // On failure the temporary file is removed and the target left untouched.
  Expected<void, std::string> commit();

  // Removes the temporary file now (also what the destructor does).
  void discard();

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  int keep_fd_ = -1;   // for fsync at commit
  int write_fd_ = -1;  // until take_file()
  bool live_ = false;
};

// Removes the temporary file of every staged output of the process that is
// neither committed nor discarded, and keeps every later create, commit and
// discard waiting. For a process that is about to end on a signal: call it
// from an ordinary thread (it takes a lock), then end the process.
void abandon_staged_outputs();

}  // namespace tvx
