#pragma once
// An output file that appears at its path only when the run that writes it
// has succeeded. The bytes go to a hidden temporary file in the output's own
// folder (so a missing or read-only folder fails at once, and the final
// rename stays on one file system); commit() moves it over the output path.
// The folder is held open from the start, and the temporary file is made,
// renamed and removed relative to it: it is removed wherever the folder has
// been moved meanwhile. A staged output that is dropped without commit()
// removes its temporary file, so a failed or cancelled run leaves nothing
// behind and leaves an existing file at the output path as it was.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/expected.hpp"
#include "common/file.hpp"
#include "common/run_stop.hpp"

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

  // Why commit() left the output path as it was.
  struct CommitFailure {
    // The run was stopped (cancelled by its user, or given up with the
    // program) before its output could be saved.
    bool stopped = false;
    std::string text;  // otherwise what went wrong
  };

  // Flushes the temporary file to disk and renames it over the target, unless
  // the run was stopped or the program has given its outputs up
  // (abandon_staged_outputs): asked once, in one step with the rename, so that
  // a stop made before the commit always keeps the target as it was. A folder
  // at the output path that is no longer the one the file was made in (moved
  // away, or replaced by another) fails the commit: the output would not be
  // where the run says it saved it. On any failure the temporary file is
  // removed and the target left untouched.
  Expected<void, CommitFailure> commit(RunStop& stop);

  // Removes the temporary file now (also what the destructor does).
  void discard();

 private:
  std::filesystem::path temp_;
  std::filesystem::path target_;
  std::string temp_name_;  // in the folder held open
  int folder_fd_ = -1;     // the output's folder, held from create() on
  int keep_fd_ = -1;       // for fsync at commit
  int write_fd_ = -1;      // until take_file()
  bool live_ = false;
};

// Removes the temporary file of every staged output of the process that is
// neither committed nor discarded, and from now on refuses every create and
// commit: for a process that gives its running jobs up and is about to end.
// Answers how many outputs the process had committed by then, which no giving
// up undoes. Call it from an ordinary thread (it takes a lock), not from a
// signal handler.
std::uint64_t abandon_staged_outputs();

// How many outputs the process has committed so far.
std::uint64_t committed_staged_outputs();

}  // namespace tvx
